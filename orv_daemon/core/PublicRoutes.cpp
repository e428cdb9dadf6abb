#include "core/PublicRoutes.hpp"

#include "advertising/MdnsNetworkMetadata.hpp"
#include "core/BrowserGuardMiddleware.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/Utf8.hpp>

#include <boost/json/serialize.hpp>

#include <string>
#include <utility>

namespace orv {
namespace {

// These two records are written straight to text rather than through a boost::json tree: the
// status probe is the daemon's most frequent request, and building, walking and freeing a tree
// for one field cost more than the rest of its answer. The output is the same as serialising
// the record's toJSON().
std::string statusBody(const StatusResponse& record) {
    std::string body = "{\"status\":";
    body += record.status ? "true" : "false";
    body += '}';
    return body;
}

std::string versionBody(const VersionResponse& record) {
    std::string body = "{\"version\":";
    body += boost::json::serialize(boost::json::string_view(record.version)); // quoted, escaped
    body += '}';
    return body;
}

} // namespace

void registerPublicRoutes(http::Application& app) {
    // Both answers are built from constants, at once.
    app.get("/info/status", [](http::Request&) {
        http::Response response(http::Status::ok);
        response.setBody(statusBody(StatusResponse(true)));
        return response;
    });
    app.get("/info/version", [](http::Request&) {
        http::Response response(http::Status::ok);
        response.setBody(versionBody(VersionResponse(std::string(AppConstants::version))));
        return response;
    });
}

ServerFacts systemServerFacts(bool dryRun) {
    return {
        .computerName = [] { return MdnsNetworkMetadata::computerName(); },
        .localName = [] { return thisMachineLocalName(); },
        .dryRun = dryRun,
    };
}

void registerServerInfoRoute(http::Application& app, ServerFacts facts) {
    app.get("/info/server", [facts = std::move(facts)](http::Request&) {
        std::optional<std::string> localName = facts.localName();
        if (localName)
            localName = utf8::replacingInvalid(*localName);
        return http::Response::json(http::Status::ok,
                                    ServerInfoResponse(utf8::replacingInvalid(facts.computerName()),
                                                       std::move(localName), facts.dryRun,
                                                       std::string(AppConstants::version)));
    });
}

} // namespace orv
