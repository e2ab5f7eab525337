/*
 * Turns a stop seen on the calling thread, from the check or from another process's notice, into
 * one flag that the workers read. The asking is done in ask_check(), which the constructor,
 * check_now(), poll() and both waits reach. The waits share one mutex and condition variable for
 * their two counters.
 */
#include "ferrosim/sweep/interrupt_watch.hpp"

#include "ferrosim/sweep/mpi/stop_notices.hpp"

namespace ferrosim {

InterruptWatch::InterruptWatch(const InterruptCheck& check)
    : check_(check),
      calling_thread_(std::this_thread::get_id()),
      last_asked_(std::chrono::steady_clock::now()) {
    // A signal that came just before the sweep counts from its start.
    ask_check();
}

void InterruptWatch::check_now() noexcept { ask_check(); }

void InterruptWatch::attach(StopNotices& notices) noexcept {
    notices_ = &notices;
    // Covers a stop found before there were notices, such as one from the constructor's check;
    // ask_check() will not send it later, as it returns early once interrupted_here_ is set.
    if (interrupted_here_) notices_->send_to_all();
}

void InterruptWatch::ask_check() noexcept {
    last_asked_ = std::chrono::steady_clock::now();
    // Leaves interrupted_here_ false, so a stop learned from a notice is not sent out again.
    if (notices_ != nullptr && notices_->received()) stop_.store(true, std::memory_order_relaxed);
    // Asked even after another process's notice, so that a signal that reached this
    // process too is raised here as well.
    if (!check_ || interrupted_here_) return;
    bool stop = false;
    try {
        stop = check_();
    } catch (...) {
        error_ = std::current_exception();
        stop = true;
    }
    if (stop) {
        interrupted_here_ = true;
        stop_.store(true, std::memory_order_relaxed);
        if (notices_ != nullptr) notices_->send_to_all();
    }
}

bool InterruptWatch::poll() noexcept {
    // The thread test comes first so that workers never read last_asked_, which the calling thread
    // writes without a lock.
    if (std::this_thread::get_id() == calling_thread_ &&
        std::chrono::steady_clock::now() - last_asked_ >= poll_period) {
        ask_check();
    }
    return stop_requested();
}

void InterruptWatch::count(int& counter) noexcept {
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        ++counter;
    }
    done_changed_.notify_all();
}

void InterruptWatch::wait_until(const int& counter, int total) noexcept {
    std::unique_lock<std::mutex> lock(done_mutex_);
    while (counter < total) {
        const auto next_ask = last_asked_ + poll_period;
        // Last asked at 0 ms, this sleeps until 10 ms at most; a time already past gives an
        // immediate ask.
        if (done_changed_.wait_until(lock, next_ask, [&] { return counter >= total; })) break;
        // Released so that workers can go on counting while the check runs.
        lock.unlock();
        ask_check();
        lock.lock();
    }
}

void InterruptWatch::count_done() noexcept { count(done_); }

void InterruptWatch::wait_until_done(int total) noexcept { wait_until(done_, total); }

void InterruptWatch::count_thread_left() noexcept { count(threads_left_); }

void InterruptWatch::wait_until_threads_left(int threads) noexcept {
    wait_until(threads_left_, threads);
}

}  // namespace ferrosim
