// The ordered middleware chain.
//
// A middleware sees every request on its way to the router and every answer on its way back:
//
//     class MyMiddleware : public orv::http::Middleware {
//     public:
//         Task<Response> respond(Request& request, Next next) override {
//             if (!allowed(request)) co_return Response::json(Status::unauthorized, ...);
//             co_return co_await next(request);   // the rest of the chain, then the router
//         }
//     };
//     app.middleware().use<MyMiddleware>();
//
// The chain and the handlers are coroutines run on the I/O thread that read the request (see
// Async.hpp): a middleware never blocks; what takes time (a key derivation) is awaited. Errors
// travel as exceptions (see HttpError.hpp): a middleware may throw, catch what `next` throws,
// or let it pass outward. Middleware runs concurrently for different requests on different
// I/O threads and must be safe for that. The chain is fixed before the server starts: `use`
// fails afterwards.
//
// A request that announces its body with "Expect: 100-continue" may be refused before the
// client sends the body: a middleware that would refuse some requests without looking at the
// body (a password guard) says so through `checksBeforeBody` and gives its refusal from
// `checkBeforeBody`. The server asks the chain before it sends "100 Continue"; when no answer
// comes back, the request later runs through the chain as usual with
// `Request::checkedBeforeBody()` true, so such a middleware need not check it twice.
//
// A new Application's chain already holds the framework's request logger and error handler,
// in that order; middleware added with `use` comes after them, in the order added.
#pragma once

#include "http/Async.hpp"
#include "http/Request.hpp"
#include "http/Response.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orv::http {

class MiddlewareChain;

// The terminal responder at the end of the chain (the router).
using Responder = std::function<Task<Response>(Request&)>;

// Calls the rest of the chain after the current middleware.
class Next {
public:
    Task<Response> operator()(Request& request) const;

private:
    friend class MiddlewareChain;
    Next(const MiddlewareChain& chain, std::size_t index, const Responder& terminal)
        : chain_(&chain), index_(index), terminal_(&terminal) {}

    const MiddlewareChain* chain_;
    std::size_t index_;
    const Responder* terminal_;
};

class Middleware {
public:
    virtual ~Middleware() = default;
    virtual Task<Response> respond(Request& request, Next next) = 0;

    // True when this middleware would only hand the request on (a password guard for a public
    // path): the chain then calls the next one directly, without a coroutine of this one. Called
    // on an I/O thread for every request; quick and side-effect free.
    virtual bool passesOn(const Request& request) const {
        (void)request;
        return false;
    }

    // Whether checkBeforeBody may refuse this request (called on an I/O thread; quick).
    virtual bool checksBeforeBody(const Request& request) const {
        (void)request;
        return false;
    }
    // The refusal of a request whose body has not been sent yet (its body() is empty), or no
    // value to let the body come.
    virtual Task<std::optional<Response>> checkBeforeBody(Request& request) {
        (void)request;
        co_return std::nullopt;
    }
};

class MiddlewareChain {
public:
    // Appends a middleware at the end of the chain (just before the router).
    void use(std::shared_ptr<Middleware> middleware);
    template <class M, class... Args> void use(Args&&... args) {
        use(std::make_shared<M>(std::forward<Args>(args)...));
    }

    std::size_t size() const { return entries_.size(); }

    // Runs the request through every middleware and then `terminal`.
    Task<Response> respond(Request& request, const Responder& terminal) const;

    // True when some middleware checks this request before its body (see above).
    bool checksBeforeBody(const Request& request) const;
    // The first refusal of the middleware in chain order, if any.
    Task<std::optional<Response>> checkBeforeBody(Request& request) const;

    // Refuses further changes (called when the server starts).
    void freeze() { frozen_ = true; }

private:
    friend class Next;
    std::vector<std::shared_ptr<Middleware>> entries_;
    bool frozen_ = false;
};

} // namespace orv::http
