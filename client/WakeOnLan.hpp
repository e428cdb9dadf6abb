// Wake-on-LAN for orvane: the shared implementation (OrvaneShared/WakeOnLan.hpp) under the
// client's names.
#pragma once

#include <OrvaneShared/WakeOnLan.hpp>

namespace orv::client {

using orv::broadcastAddresses;
using orv::LocalIPv4;
using orv::localIPv4Addresses;
using orv::magicPacket;
using orv::MagicPacket;
using orv::sendMagicPackets;
using orv::wakeOnLanPort;
using orv::WakeReport;

} // namespace orv::client
