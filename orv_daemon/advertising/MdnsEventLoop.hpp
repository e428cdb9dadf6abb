// The advertiser's event loop: Avahi's simple poll, run by one thread, with one-shot timers,
// watches of readable descriptors, and a wake-up that any thread may call. The Avahi client
// library runs on it through api().
//
// Everything except wake() belongs to the thread that runs the loop (the loop may be built on
// another thread before that one starts).
#pragma once

#include <avahi-common/watch.h>

#include <chrono>
#include <functional>
#include <memory>

struct AvahiSimplePoll;

namespace orv {

class MdnsEventLoop {
public:
    // A pending one-shot timer; destroying it cancels it (also from inside its own callback).
    class Timer {
    public:
        ~Timer();
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        // Not fired and not cancelled yet.
        bool isPending() const { return pending; }

    private:
        friend class MdnsEventLoop;
        Timer() = default;
        static void fire(AvahiTimeout* timeout, void* userdata);

        const AvahiPoll* api = nullptr;
        AvahiTimeout* timeout = nullptr;
        std::function<void()> callback;
        bool pending = true;
    };

    // A watch of a descriptor for reading; destroying it ends the watch.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class MdnsEventLoop;
        Watch() = default;
        static void ready(AvahiWatch* watch, int fd, AvahiWatchEvent events, void* userdata);

        const AvahiPoll* api = nullptr;
        AvahiWatch* watch = nullptr;
        std::function<void()> callback;
    };

    // Throws std::system_error when the poll or its wake-up descriptor cannot be created.
    MdnsEventLoop();
    ~MdnsEventLoop();

    MdnsEventLoop(const MdnsEventLoop&) = delete;
    MdnsEventLoop& operator=(const MdnsEventLoop&) = delete;

    const AvahiPoll* api() const;

    // Calls `callback` once on the loop after `delay` (at once on the next turn when zero).
    std::unique_ptr<Timer> addTimer(std::chrono::duration<double> delay,
                                    std::function<void()> callback);
    // Calls `callback` on the loop whenever `fd` is readable. The caller owns `fd`.
    std::unique_ptr<Watch> watchReadable(int fd, std::function<void()> callback);

    // Waits at most `limit` for a timer, a watch or wake(), and runs one callback that became
    // due; call it in a loop.
    void runFor(std::chrono::milliseconds limit);
    // Ends the current or next wait of runFor early. Safe from any thread.
    void wake();

private:
    AvahiSimplePoll* poll = nullptr;
    int wakeFd = -1;
    std::unique_ptr<Watch> wakeWatch;
};

} // namespace orv
