#include "core/DerivationPool.hpp"

#include "http/Processors.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace orv {

namespace {

unsigned defaultThreads() {
    return std::max(1u, http::availableProcessors() / 2);
}

constexpr std::size_t defaultMaxQueued = 4096;

// Resumes the coroutine that awaits `handler` on its own executor with a value, from any thread,
// once. The loop's work guard is let go only after the value is posted, so the loop cannot end
// (and its owner destroy it) while another thread still touches it.
template <class T, class Handler> std::function<void(T)> resumer(Handler handler) {
    struct Held {
        explicit Held(Handler&& h) : work(boost::asio::make_work_guard(h)), handler(std::move(h)) {}
        decltype(boost::asio::make_work_guard(std::declval<Handler&>())) work;
        Handler handler;
    };
    auto held = std::make_shared<Held>(std::move(handler));
    return [held](T value) {
        const auto executor = held->work.get_executor();
        boost::asio::post(executor, [held, value] { std::move(held->handler)(value); });
    };
}

} // namespace

struct DerivationPool::Queue {
    // A check waiting for a thread.
    struct Job {
        unsigned rank = 0;
        std::uint64_t order = 0; // arrival
        Clock::time_point deadline;
        std::function<void(Outcome)> finish; // resumes the check
        std::function<Outcome()> run;        // the derivation, on a pool thread
    };
    // Heap order: std::push_heap keeps the greatest on top, so "greater" means "goes later".
    static bool goesLater(const Job& a, const Job& b) {
        return std::tie(a.rank, a.order) > std::tie(b.rank, b.order);
    }
    // A check waiting for its client's turn.
    struct Waiter {
        Clock::time_point deadline;
        std::function<void(bool)> grant; // resumes it: true, the turn is its own
    };
    using Turns = std::unordered_map<http::ClientGroup, std::deque<Waiter>, http::ClientGroupHash>;

    // Passes the client's turn to its next waiter that still has time; the others are told no.
    void release(const http::ClientGroup& client) {
        std::vector<std::function<void(bool)>> late;
        std::function<void(bool)> next;
        {
            std::lock_guard lock(mutex);
            const auto it = turns.find(client);
            if (it == turns.end())
                return;
            const auto now = Clock::now();
            auto& waiting = it->second;
            while (!waiting.empty() && !next) {
                auto waiter = std::move(waiting.front());
                waiting.pop_front();
                if (now >= waiter.deadline)
                    late.push_back(std::move(waiter.grant));
                else
                    next = std::move(waiter.grant);
            }
            if (!next)
                turns.erase(it);
        }
        for (auto& grant : late)
            grant(false);
        if (next)
            next(true);
    }

    std::mutex mutex;
    bool stopped = false;
    std::uint64_t arrivals = 0;
    std::vector<Job> ready; // a heap (goesLater)
    Turns turns;            // a client with an entry has a check in progress
};

// A client's turn, held by the check that has it; the next check of that client gets it when
// this one is over.
class DerivationPool::Turn {
public:
    Turn(std::shared_ptr<Queue> queue, const http::ClientGroup& client)
        : queue_(std::move(queue)), client_(client) {}
    ~Turn() { queue_->release(client_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::shared_ptr<Queue> queue_;
    http::ClientGroup client_;
};

DerivationPool::DerivationPool(unsigned threads, std::size_t maxQueued,
                               std::chrono::milliseconds maxWait)
    : threads_(threads ? threads : defaultThreads()),
      maxQueued_(maxQueued ? maxQueued : defaultMaxQueued), maxWait_(maxWait),
      queue_(std::make_shared<Queue>()),
      pool_(
          http::ThreadPool::Options{.name = "derivation", .maxThreads = threads_, .niceness = 10}) {
}

DerivationPool::~DerivationPool() {
    stop();
}

void DerivationPool::stop() {
    // Destroyed outside the lock: their coroutines go with them, and a check that holds its
    // client's turn gives it back on the way.
    std::vector<Queue::Job> dropped;
    Queue::Turns waiting;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopped = true;
        dropped.swap(queue_->ready);
        waiting.swap(queue_->turns);
    }
    pool_.stop();
}

DerivationPool::Outcome DerivationPool::deriveHere(const ApiAuthConfigStore& store,
                                                   const std::string& password) {
    ++derivations_;
    return store.verify(password) ? Outcome::match : Outcome::mismatch;
}

boost::asio::awaitable<DerivationPool::Outcome>
DerivationPool::verify(std::shared_ptr<const ApiAuthConfigStore> store, std::string password,
                       Check check) {
    bool stopped = false;
    {
        std::lock_guard lock(queue_->mutex);
        stopped = queue_->stopped;
    }
    if (stopped) {
        const auto outcome = deriveHere(*store, password);
        if (outcome == Outcome::match && check.proven)
            check.proven();
        co_return outcome;
    }

    const auto deadline = Clock::now() + maxWait_;
    std::optional<Turn> turn;
    if (check.client) {
        auto taking = takeTurn(*check.client, deadline);
        const bool granted = co_await std::move(taking);
        if (!granted)
            co_return Outcome::busy;
        turn.emplace(queue_, *check.client);
        if (check.abandoned && check.abandoned())
            co_return Outcome::abandoned;
        if (check.settled && check.settled())
            co_return Outcome::match;
    }
    if (Clock::now() >= deadline)
        co_return Outcome::busy;
    const unsigned rank = check.rank ? check.rank() : 0;
    auto deriving =
        derive(std::move(store), std::move(password), rank, deadline, std::move(check.abandoned));
    const auto outcome = co_await std::move(deriving);
    // Still holding the turn: the client's next check must find what this one proved.
    if (outcome == Outcome::match && check.proven)
        check.proven();
    co_return outcome;
}

boost::asio::awaitable<bool> DerivationPool::takeTurn(const http::ClientGroup& client,
                                                      Clock::time_point deadline) {
    bool free = false;
    {
        std::lock_guard lock(queue_->mutex);
        free = queue_->turns.try_emplace(client).second;
    }
    if (free)
        co_return true;
    auto waiting = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [&](auto handler) {
            auto grant = resumer<bool>(std::move(handler));
            {
                std::lock_guard lock(queue_->mutex);
                const auto [it, fresh] = queue_->turns.try_emplace(client);
                if (!fresh && !queue_->stopped) {
                    it->second.push_back(Queue::Waiter{deadline, std::move(grant)});
                    return;
                }
            }
            grant(true); // given back in the meantime (or stopped: derived at once)
        },
        boost::asio::use_awaitable);
    co_return co_await std::move(waiting);
}

boost::asio::awaitable<DerivationPool::Outcome>
DerivationPool::derive(std::shared_ptr<const ApiAuthConfigStore> store, std::string password,
                       unsigned rank, Clock::time_point deadline, std::function<bool()> abandoned) {
    auto deriving =
        boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
            [&](auto handler) {
                auto finish = resumer<Outcome>(std::move(handler));
                auto run = [this, store = std::move(store), password = std::move(password),
                            abandoned = std::move(abandoned)] {
                    return abandoned && abandoned() ? Outcome::abandoned
                                                    : deriveHere(*store, password);
                };
                std::uint64_t order = 0;
                {
                    std::lock_guard lock(queue_->mutex);
                    if (!queue_->stopped && queue_->ready.size() < maxQueued_) {
                        order = ++queue_->arrivals;
                        queue_->ready.push_back(
                            Queue::Job{rank, order, deadline, finish, std::move(run)});
                        std::push_heap(queue_->ready.begin(), queue_->ready.end(),
                                       Queue::goesLater);
                    }
                }
                if (order == 0)
                    return finish(Outcome::busy);
                if (pool_.post([this] { runNext(); }))
                    return;
                // No thread can take it: given up, unless a thread has taken it meanwhile.
                std::function<void(Outcome)> giveUp;
                {
                    std::lock_guard lock(queue_->mutex);
                    auto& ready = queue_->ready;
                    const auto it =
                        std::find_if(ready.begin(), ready.end(),
                                     [order](const Queue::Job& job) { return job.order == order; });
                    if (it != ready.end()) {
                        giveUp = std::move(it->finish);
                        ready.erase(it);
                        std::make_heap(ready.begin(), ready.end(), Queue::goesLater);
                    }
                }
                if (giveUp)
                    giveUp(Outcome::busy);
            },
            boost::asio::use_awaitable);
    co_return co_await std::move(deriving);
}

void DerivationPool::runNext() {
    std::vector<std::function<void(Outcome)>> late;
    std::optional<Queue::Job> job;
    {
        std::lock_guard lock(queue_->mutex);
        auto& ready = queue_->ready;
        // Checks past their time are given up wherever they are in the queue, so that a low
        // rank does not make a check wait beyond its bound.
        const auto now = Clock::now();
        const auto kept = std::partition(ready.begin(), ready.end(),
                                         [now](const Queue::Job& j) { return now < j.deadline; });
        if (kept != ready.end()) {
            for (auto it = kept; it != ready.end(); ++it)
                late.push_back(std::move(it->finish));
            ready.erase(kept, ready.end());
            std::make_heap(ready.begin(), ready.end(), Queue::goesLater);
        }
        if (!ready.empty()) {
            std::pop_heap(ready.begin(), ready.end(), Queue::goesLater);
            job = std::move(ready.back());
            ready.pop_back();
        }
    }
    for (auto& finish : late)
        finish(Outcome::busy);
    if (job)
        job->finish(job->run());
}

} // namespace orv
