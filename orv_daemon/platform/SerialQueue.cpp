#include "platform/SerialQueue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <future>
#include <vector>

namespace orv::platform {

namespace net = boost::asio;

WorkItem::WorkItem(std::function<void()> body) : body(std::move(body)) {}

void WorkItem::cancel() noexcept {
    cancelled.store(true, std::memory_order_release);
    std::function<void()> hook;
    {
        std::lock_guard lock(cancellerMutex);
        hook = std::move(canceller);
        canceller = nullptr;
    }
    if (hook)
        hook();
}

bool WorkItem::isCancelled() const noexcept {
    return cancelled.load(std::memory_order_acquire);
}

bool WorkItem::isPending() const noexcept {
    return !isCancelled() && !started.load(std::memory_order_acquire);
}

void WorkItem::perform() {
    if (isCancelled())
        return;
    started.store(true, std::memory_order_release);
    {
        std::lock_guard lock(cancellerMutex);
        canceller = nullptr;
    }
    if (body)
        body();
}

void WorkItem::setCanceller(std::function<void()> hook) {
    std::lock_guard lock(cancellerMutex);
    canceller = std::move(hook);
}

// Everything the strand's handlers need, shared with them so that a handler still queued when
// the queue is destroyed finds it (and finds it closed). The delayed items wait in a heap
// ordered by (due, sequence) behind one timer armed for the earliest of them.
struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
    struct Timed {
        Clock::time_point due;
        std::uint64_t sequence;
        std::shared_ptr<WorkItem> item;
    };

    explicit State(ServicesLoop::Executor executor)
        : strand(net::make_strand(executor)), timer(strand) {}

    // Later due time (or later sequence for equal times) sorts as "less", so the heap keeps the
    // earliest item at the front.
    static bool runsLater(const Timed& a, const Timed& b) noexcept {
        if (a.due != b.due)
            return a.due > b.due;
        return a.sequence > b.sequence;
    }

    // Strand only: points the timer at the earliest item still pending, or disarms it.
    void arm() {
        while (!timed.empty() && timed.front().item->isCancelled()) {
            std::pop_heap(timed.begin(), timed.end(), runsLater);
            timed.pop_back();
        }
        if (timed.empty()) {
            if (armedFor != Clock::time_point::max()) {
                timer.cancel();
                armedFor = Clock::time_point::max();
            }
            return;
        }
        const auto due = timed.front().due;
        if (due == armedFor)
            return;
        armedFor = due;
        timer.expires_at(due); // cancels a wait for an earlier time
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec)
                self->fire();
        });
    }

    // Strand only: runs the earliest due item. The timer is re-armed before the item runs, so
    // an item that throws leaves the queue working.
    void fire() {
        armedFor = Clock::time_point::max();
        if (closed.load(std::memory_order_acquire))
            return;
        std::shared_ptr<WorkItem> due;
        if (!timed.empty() && timed.front().due <= Clock::now()) {
            std::pop_heap(timed.begin(), timed.end(), runsLater);
            due = std::move(timed.back().item);
            timed.pop_back();
        }
        arm();
        if (due)
            due->perform();
    }

    // Strand only: forgets cancelled items so that none of them keeps the timer armed.
    void purge() {
        std::erase_if(timed, [](const Timed& entry) { return entry.item->isCancelled(); });
        std::make_heap(timed.begin(), timed.end(), runsLater);
        arm();
    }

    Executor strand;
    net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor> timer;
    std::atomic<bool> closed{false};
    // Strand only:
    std::vector<Timed> timed;
    std::uint64_t nextSequence = 0;
    Clock::time_point armedFor = Clock::time_point::max();
};

SerialQueue::SerialQueue(std::string label, ServicesLoop& loop)
    : label_(std::move(label)), loop_(loop), state_(std::make_shared<State>(loop.executor())) {}

SerialQueue::~SerialQueue() {
    state_->closed.store(true, std::memory_order_release);
    auto close = [state = state_] {
        state->timed.clear();
        state->timer.cancel();
    };
    if (isCurrent() || loop_.isCurrent())
        close();
    else
        net::post(state_->strand, std::move(close));
}

void SerialQueue::async(std::function<void()> task) {
    if (state_->closed.load(std::memory_order_acquire))
        return;
    net::post(state_->strand, [state = state_, task = std::move(task)] {
        if (!state->closed.load(std::memory_order_acquire))
            task();
    });
}

void SerialQueue::asyncAfter(Clock::duration delay, std::shared_ptr<WorkItem> item) {
    if (!item || state_->closed.load(std::memory_order_acquire))
        return;
    const auto due = Clock::now() + delay;
    item->setCanceller([weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock())
            net::post(state->strand, [state] { state->purge(); });
    });
    net::post(state_->strand, [state = state_, due, item = std::move(item)]() mutable {
        if (state->closed.load(std::memory_order_acquire) || item->isCancelled())
            return;
        state->timed.push_back(State::Timed{due, state->nextSequence++, std::move(item)});
        std::push_heap(state->timed.begin(), state->timed.end(), State::runsLater);
        state->arm();
    });
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent() || loop_.isCurrent() || loop_.context().stopped()) {
        task();
        return;
    }
    std::promise<void> done;
    net::post(state_->strand, [&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const noexcept {
    return state_->strand.running_in_this_thread();
}

SerialQueue::Executor SerialQueue::executor() const {
    return state_->strand;
}

} // namespace orv::platform
