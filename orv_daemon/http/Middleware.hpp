// The ordered middleware chain.
//
// A middleware sees every request on its way to the router and every answer on its way back:
//
//     class MyMiddleware : public orv::http::Middleware {
//     public:
//         Response respond(Request& request, Next next) override {
//             if (!allowed(request)) return Response::json(Status::unauthorized, ...);
//             return next(request);               // the rest of the chain, then the router
//         }
//     };
//     app.middleware().use<MyMiddleware>();
//
// Errors travel as exceptions (see HttpError.hpp): a middleware may throw, catch what `next`
// throws, or let it pass outward. Middleware runs concurrently for different requests and must
// be safe for that. The chain is fixed before the server starts: `use` fails afterwards.
//
// Where the chain runs. As a rule it runs on the server's worker pool, so a middleware or
// handler may block (a child process, a key derivation) without holding up other connections.
// A request whose route is registered with `RouteOptions{.nonBlocking = true}` (or that
// matches no route) runs instead on the I/O thread that read it, when every middleware says
// through `mayBlock` that it will not block for that request: a cheap answer then costs no
// hand-over between threads. A middleware that can block for some requests (an authentication
// guard deriving a key, a logger writing a line) must return true for those; the default is
// true, so a middleware that says nothing always sends its requests to the worker pool.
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

#include "http/Request.hpp"
#include "http/Response.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orv::http {

class MiddlewareChain;

// The terminal responder at the end of the chain (the router).
using Responder = std::function<Response(Request&)>;

// Calls the rest of the chain after the current middleware.
class Next {
public:
    Response operator()(Request& request) const;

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
    virtual Response respond(Request& request, Next next) = 0;

    // Whether `respond` may block or wait for this request (I/O, a child process, a key
    // derivation, a lock held for long), apart from what `next` does. Called on an I/O thread
    // before the chain runs; must itself be quick and must not block.
    virtual bool mayBlock(const Request& request) const {
        (void)request;
        return true;
    }

    // Whether checkBeforeBody may refuse this request (called on an I/O thread; quick).
    virtual bool checksBeforeBody(const Request& request) const {
        (void)request;
        return false;
    }
    // The refusal of a request whose body has not been sent yet (its body() is empty), or no
    // value to let the body come. Runs where the chain would run (see mayBlock).
    virtual std::optional<Response> checkBeforeBody(Request& request) {
        (void)request;
        return std::nullopt;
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
    Response respond(Request& request, const Responder& terminal) const;

    // True when some middleware may block for this request (see Middleware::mayBlock).
    bool mayBlock(const Request& request) const;

    // True when some middleware checks this request before its body (see above).
    bool checksBeforeBody(const Request& request) const;
    // The first refusal of the middleware in chain order, if any.
    std::optional<Response> checkBeforeBody(Request& request) const;

    // Refuses further changes (called when the server starts).
    void freeze() { frozen_ = true; }

private:
    friend class Next;
    std::vector<std::shared_ptr<Middleware>> entries_;
    bool frozen_ = false;
};

} // namespace orv::http
