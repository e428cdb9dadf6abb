#include "http/Middleware.hpp"

#include <stdexcept>

namespace orv::http {

Task<Response> Next::operator()(Request& request) const {
    std::size_t index = index_;
    const auto& entries = chain_->entries_;
    while (index < entries.size() && entries[index]->passesOn(request))
        ++index;
    if (index >= entries.size())
        return (*terminal_)(request);
    return entries[index]->respond(request, Next(*chain_, index + 1, *terminal_));
}

void MiddlewareChain::use(std::shared_ptr<Middleware> middleware) {
    if (frozen_)
        throw std::logic_error("middleware cannot be added after the server started");
    if (!middleware)
        throw std::invalid_argument("middleware must not be null");
    entries_.push_back(std::move(middleware));
}

Task<Response> MiddlewareChain::respond(Request& request, const Responder& terminal) const {
    return Next(*this, 0, terminal)(request);
}

bool MiddlewareChain::checksBeforeBody(const Request& request) const {
    for (const auto& entry : entries_)
        if (entry->checksBeforeBody(request))
            return true;
    return false;
}

Task<std::optional<Response>> MiddlewareChain::checkBeforeBody(Request& request) const {
    for (const auto& entry : entries_)
        if (entry->checksBeforeBody(request))
            if (auto refusal = co_await entry->checkBeforeBody(request))
                co_return refusal;
    co_return std::nullopt;
}

} // namespace orv::http
