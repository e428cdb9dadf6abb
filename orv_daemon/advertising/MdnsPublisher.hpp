// What the advertiser needs of a DNS-SD publisher: put one service instance on the network,
// replace it by another, change its TXT record in place, take it away; and be told when the
// publication is up, when it failed, and when the local mDNS responder comes and goes.
//
// A publisher lives on the advertiser's event loop: it is created, called and destroyed on the
// loop's thread, and reports to its delegate there, never from inside one of its own calls.
#pragma once

#include "advertising/MdnsNetworkMetadata.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orv {

class MdnsEventLoop;

struct MdnsServiceDescription {
    std::string name;
    // Without a trailing dot: "_orv._tcp".
    std::string type;
    // Without a trailing dot: "local".
    std::string domain;
    std::uint16_t port = 0;
    MdnsNetworkMetadata::TxtRecord txt;

    bool operator==(const MdnsServiceDescription&) const = default;
};

class MdnsPublisher {
public:
    // The error code of a name collision, whatever the publisher's own code for it.
    static constexpr int nameCollision = -72001;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The current publication is on the network under `name`.
        virtual void netServiceDidPublish(const std::string& name) = 0;
        // The current publication failed with `code` (nameCollision for a name conflict) and is
        // off the network; the publisher tries nothing more for it.
        virtual void netServiceDidNotPublish(int code) = 0;
        // The local responder went away (false) or is back (true). While it is away the
        // publisher keeps the current service and registers it again once the responder is
        // back, without being asked.
        virtual void responderAvailabilityChanged(bool available) = 0;
    };

    virtual ~MdnsPublisher() = default;

    // Withdraws the current publication, if any, and publishes `service` instead (as soon as
    // the responder is there).
    virtual void publish(const MdnsServiceDescription& service) = 0;
    // Gives the current service this TXT record, in place where it is on the network already.
    // 0, or the publisher's error code when the record on the network could not be changed (the
    // new record is still used for every later registration).
    virtual int updateTxtRecord(const MdnsNetworkMetadata::TxtRecord& txt) = 0;
    // Takes the current publication off the network; nothing is published afterwards until the
    // next publish().
    virtual void withdraw() = 0;
};

using MdnsPublisherFactory = std::function<std::unique_ptr<MdnsPublisher>(
    MdnsEventLoop& loop, MdnsPublisher::Delegate& delegate)>;

// The publisher on the Avahi daemon of the running system.
std::unique_ptr<MdnsPublisher> makeAvahiPublisher(MdnsEventLoop& loop,
                                                  MdnsPublisher::Delegate& delegate);

} // namespace orv
