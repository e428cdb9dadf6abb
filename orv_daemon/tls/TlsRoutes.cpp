#include "tls/TlsRoutes.hpp"

#include "http/Application.hpp"
#include "tls/CertificateNames.hpp"

#include <boost/json/object.hpp>

namespace orv::tls {

namespace {

// The file name a browser saves the CA under: the host's first label (letters, digits and
// hyphens only) and what it is.
std::string authorityFileName() {
    const auto names = machineHostNames(currentHostName());
    const std::string label = names.size() > 1 ? names.front().substr(0, names.front().find('.'))
                                               : std::string("this-machine");
    return label + "-orvane-ca.crt";
}

} // namespace

void registerTlsRoutes(http::Application& app, TlsMode mode,
                       std::shared_ptr<const CurrentIdentity> identity) {
    app.get("/ca.crt", [identity](http::Request&) {
        const auto current = identity ? identity->get() : nullptr;
        if (!current || current->authorityDer.empty())
            return http::Response(http::Status::not_found); // the not-found answer
        http::Response response(http::Status::ok);
        auto& headers = response.headers();
        headers.set(boost::beast::http::field::content_disposition,
                    "attachment; filename=\"" + authorityFileName() + "\"");
        headers.set(boost::beast::http::field::cache_control, "no-cache");
        headers.set("X-Content-Type-Options", "nosniff");
        response.setBody(std::string(current->authorityDer.begin(), current->authorityDer.end()),
                         "application/x-x509-ca-cert");
        return response;
    });
    app.get("/info/tls", [mode, identity](http::Request&) {
        boost::json::object body;
        body["mode"] = modeName(mode);
        if (const auto current = identity ? identity->get() : nullptr) {
            body["tlsfp"] = current->pin.text();
            body["code"] = current->pin.shortCode();
            body["source"] = sourceName(current->source);
            body["expiresAt"] = isoTime(current->certificateExpiry);
        }
        return http::Response::json(http::Status::ok, body);
    });
}

} // namespace orv::tls
