// The HTTP server's TCP socket: Asio's stream socket plus one read that keeps track of whether
// the socket has been drained.
//
// Asio's event loop reads speculatively: every read is first tried at once and only waits for
// epoll when that finds nothing. It stops trying at once only after a read saw the end of the
// stream, so on a kept-alive connection, whose client sends the next request only after it
// has the answer, the read that follows an answer nearly always finds nothing: a wasted
// receive call for every request, the most frequent system call after the receive and the
// send themselves.
//
// `asyncReadSome` reads like `async_read_some`, but a read that fills less than the buffer
// tells the event loop that the socket is drained (as Asio does for a write that the kernel
// did not take whole), so the next read waits for epoll's word instead of trying at once.
// The event loop records this under the socket's lock, in the same step as the read, so data
// that comes later is never missed: its epoll event arrives after the read and lets the next
// read try again. What is read and every outcome are those of `async_read_some`.
//
// Built on the event loop's internals (Boost 1.81's epoll reactor, Debian 12); with any other
// reactor it is plain `async_read_some`.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) &&                                    \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ORV_HTTP_DRAINING_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

#include <cstddef>
#include <utility>

namespace orv::http {

#ifdef ORV_HTTP_DRAINING_READ
namespace draining {

namespace detail = boost::asio::detail;

// A receive into one buffer whose outcome also says whether it drained the socket.
template <class Handler, class IoExecutor> class ReceiveOp : public detail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

    ReceiveOp(detail::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler,
              const IoExecutor& ioExecutor)
        : reactor_op(boost::system::error_code(), &ReceiveOp::perform, &ReceiveOp::complete),
          socket_(socket), buffer_(buffer), handler_(std::move(handler)),
          work_(handler_, ioExecutor) {}

    // Called by the event loop under the socket's lock, at once or when epoll says readable.
    static status perform(reactor_op* base) {
        auto* op = static_cast<ReceiveOp*>(base);
        if (!detail::socket_ops::non_blocking_recv1(op->socket_, op->buffer_.data(),
                                                    op->buffer_.size(), 0, true, op->ec_,
                                                    op->bytes_transferred_))
            return not_done; // nothing there yet: wait for epoll
        // Less than asked for (or the end of the stream): nothing more is there now.
        return op->bytes_transferred_ < op->buffer_.size() ? done_and_exhausted : done;
    }

    static void complete(void* owner, detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
        auto* op = static_cast<ReceiveOp*>(base);
        ptr p = {std::addressof(op->handler_), op, op};
        detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
        // The handler is moved out so that the operation's memory is freed before the upcall.
        detail::binder2<Handler, boost::system::error_code, std::size_t> handler(
            op->handler_, op->ec_, op->bytes_transferred_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            detail::fenced_block block(detail::fenced_block::half);
            work.complete(handler, handler.handler_);
        }
    }

private:
    detail::socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    Handler handler_;
    detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the receive when the awaiting coroutine is cancelled (as Asio's own reads do).
class Cancellation {
public:
    Cancellation(detail::epoll_reactor& reactor, detail::epoll_reactor::per_descriptor_data& data,
                 int descriptor)
        : reactor_(&reactor), data_(&data), descriptor_(descriptor) {}

    void operator()(boost::asio::cancellation_type_t type) {
        using boost::asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial |
                       cancellation_type::total)))
            reactor_->cancel_ops_by_key(descriptor_, *data_, detail::epoll_reactor::read_op, this);
    }

private:
    detail::epoll_reactor* reactor_;
    detail::epoll_reactor::per_descriptor_data* data_;
    int descriptor_;
};

} // namespace draining
#endif

template <class Executor>
class BasicStreamSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor> {
    using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

public:
    using Base::Base;
    explicit BasicStreamSocket(Base&& socket) : Base(std::move(socket)) {}

    // Reads what is there, up to the buffer's size, like async_read_some (see above).
    template <class Token> auto asyncReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer into) {
                startRead(std::move(handler), into);
            },
            token, buffer);
    }

private:
    template <class Handler> void startRead(Handler handler, boost::asio::mutable_buffer buffer) {
#ifdef ORV_HTTP_DRAINING_READ
        namespace detail = boost::asio::detail;
        auto& impl = this->impl_.get_implementation();
        // Asio's own read for the cases it treats specially: an empty buffer (done at once),
        // a socket that is closed or not yet non-blocking.
        if (buffer.size() != 0 && impl.reactor_data_ &&
            (impl.state_ & detail::socket_ops::non_blocking)) {
            using Op = draining::ReceiveOp<Handler, Executor>;
            const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto& reactor = boost::asio::use_service<detail::epoll_reactor>(
                boost::asio::query(this->get_executor(), boost::asio::execution::context));
            typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
            p.p = new (p.v) Op(impl.socket_, buffer, handler, this->get_executor());
            if (slot.is_connected())
                p.p->cancellation_key_ = &slot.template emplace<draining::Cancellation>(
                    reactor, impl.reactor_data_, impl.socket_);
            reactor.start_op(detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                             continuation, true);
            p.v = p.p = nullptr;
            return;
        }
#endif
        this->async_read_some(buffer, std::move(handler));
    }
};

} // namespace orv::http
