#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrosim {

class StopNotices;

// Asked on the sweep's calling thread whether the caller wants the sweep stopped (for a
// Python caller: whether a signal such as SIGINT arrived). Asked every few milliseconds
// from the start of the sweep to its last agreement, so it must be cheap and must not
// block on anything another thread may hold for long (for Python: it takes the interpreter
// lock only once a signal has arrived). An exception counts as a stop and is raised by this
// process at the end of the sweep.
using InterruptCheck = std::function<bool()>;

// Carries a stop request from the calling thread to the workers of one sweep, and between
// processes through the stop notices once they are attached. Only the thread that made the
// watch asks `check` and looks for notices, at most once per poll_period: in its own runs,
// while it waits for its threads and while it waits for the other processes.
class InterruptWatch {
public:
    static constexpr std::chrono::milliseconds poll_period{10};

    explicit InterruptWatch(const InterruptCheck& check);
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Any thread: whether the workers should stop. Cheap enough for every update unit.
    bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }
    // Any thread: on the calling thread, asks the check when a period has passed since the
    // last time; returns stop_requested().
    bool poll() noexcept;
    // Calling thread: asks the check now, whatever the time since the last.
    void check_now() noexcept;
    // Calling thread: from now on a stop here is told to the other processes, and theirs
    // are looked for; a stop seen before is told at once.
    void attach(StopNotices& notices) noexcept;

    // A worker is done with one temperature (finished, failed or skipped after a stop).
    void count_done() noexcept;
    // Calling thread: returns once `total` temperatures are done, asking the check every
    // period meanwhile.
    void wait_until_done(int total) noexcept;
    // A worker thread is through with the queue of a sweep whose share of each process is
    // not known in advance.
    void count_thread_left() noexcept;
    // Calling thread: returns once `threads` threads have left, asking the check every
    // period meanwhile.
    void wait_until_threads_left(int threads) noexcept;

    // The check of this process asked for the stop (or threw, see error()); its notices
    // have then been sent. A stop from another process's notice does not count.
    bool interrupted_here() const noexcept { return interrupted_here_; }
    std::exception_ptr error() const { return error_; }

private:
    void ask_check() noexcept;
    void count(int& counter) noexcept;
    void wait_until(const int& counter, int total) noexcept;

    const InterruptCheck& check_;
    StopNotices* notices_ = nullptr;
    const std::thread::id calling_thread_;
    std::chrono::steady_clock::time_point last_asked_;
    std::atomic<bool> stop_{false};
    bool interrupted_here_ = false;  // calling thread only
    std::exception_ptr error_;       // calling thread only

    std::mutex done_mutex_;
    std::condition_variable done_changed_;
    int done_ = 0;
    int threads_left_ = 0;
};

}  // namespace ferrosim
