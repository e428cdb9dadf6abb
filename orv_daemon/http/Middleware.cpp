#include "http/Middleware.hpp"

#include <stdexcept>

namespace orv::http {

Response Next::operator()(Request& request) const {
    if (index_ >= chain_->entries_.size())
        return (*terminal_)(request);
    return chain_->entries_[index_]->respond(request, Next(*chain_, index_ + 1, *terminal_));
}

void MiddlewareChain::use(std::shared_ptr<Middleware> middleware) {
    if (frozen_)
        throw std::logic_error("middleware cannot be added after the server started");
    if (!middleware)
        throw std::invalid_argument("middleware must not be null");
    entries_.push_back(std::move(middleware));
}

Response MiddlewareChain::respond(Request& request, const Responder& terminal) const {
    return Next(*this, 0, terminal)(request);
}

bool MiddlewareChain::mayBlock(const Request& request) const {
    for (const auto& entry : entries_)
        if (entry->mayBlock(request))
            return true;
    return false;
}

bool MiddlewareChain::checksBeforeBody(const Request& request) const {
    for (const auto& entry : entries_)
        if (entry->checksBeforeBody(request))
            return true;
    return false;
}

std::optional<Response> MiddlewareChain::checkBeforeBody(Request& request) const {
    for (const auto& entry : entries_)
        if (entry->checksBeforeBody(request))
            if (auto refusal = entry->checkBeforeBody(request))
                return refusal;
    return std::nullopt;
}

} // namespace orv::http
