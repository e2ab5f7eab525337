#include "ferrosim/model/measurement_thread.hpp"

#include <chrono>
#include <cstring>

namespace ferrosim {

namespace {

// How long a side polls before it sleeps: about a measured step at L = 256, since each
// side usually waits less than a step for the other. A thread that slept between steps
// made the two-thread Wolff step at L = 256 and T_c 1.22 to 1.42 times its longer half in
// four runs of the overlap benchmark, polling 1.10 to 1.21 in four (16 slots, on a virtual
// machine where a woken thread starts about 10 us late, and 30 us at worst in a hundred).
// After the first few microseconds the poll yields the core between looks: on a machine
// with more threads than cores it gives way to them, and on the spare core it was started
// for it keeps the core.
constexpr std::chrono::microseconds poll_before_sleep{500};
// Pauses before the poll starts yielding, a few microseconds.
constexpr int pauses_before_yielding = 500;

inline void relax() { __builtin_ia32_pause(); }

}  // namespace

std::size_t MeasurementThread::slot_count_for(std::size_t sites) {
    const std::size_t beyond_two = sites == 0 ? most_slots : slot_bytes_beyond_two / sites;
    return 2 + (beyond_two < most_slots - 2 ? beyond_two : most_slots - 2);
}

MeasurementThread::MeasurementThread(std::size_t sites, StepWork work)
    : work_(work),
      sites_(sites),
      slots_(slot_count_for(sites)),
      slot_count_(static_cast<std::int64_t>(slots_.size())) {
    for (Slot& slot : slots_) slot.spins.reset(new std::int8_t[sites]);
    thread_ = std::thread([this] { serve(); });
}

MeasurementThread::~MeasurementThread() { stop_and_join(); }

template <class Ready>
void MeasurementThread::wait_until(std::condition_variable& wake, Ready ready) {
    for (int i = 0; i < pauses_before_yielding; ++i) {
        if (ready()) return;
        relax();
    }
    const auto sleep_at = std::chrono::steady_clock::now() + poll_before_sleep;
    do {
        if (ready()) return;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < sleep_at);
    std::unique_lock<std::mutex> lock(mutex_);
    wake.wait(lock, ready);
}

// The change that wake's waiter tests is made before this call. Taking the mutex orders
// it against a waiter that has just tested under the mutex and is about to sleep.
void MeasurementThread::notify(std::condition_variable& wake) {
    { const std::lock_guard<std::mutex> lock(mutex_); }
    wake.notify_one();
}

void MeasurementThread::stop_and_join() noexcept {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    notify(to_thread_);
    thread_.join();
}

void MeasurementThread::serve() noexcept {
    for (std::int64_t step = 0;; ++step) {
        wait_until(to_thread_, [&] {
            return stop_.load(std::memory_order_acquire) ||
                   handed_.load(std::memory_order_acquire) > step;
        });
        if (stop_.load(std::memory_order_acquire)) return;
        // The run writes this slot again only once loaded_ has passed `step`.
        const Slot& slot = slots_[static_cast<std::size_t>(step % slot_count_)];
        try {
            work_.load(work_.context, slot.spins.get(), slot.energy);
            loaded_.store(step + 1, std::memory_order_release);
            notify(to_run_);
            work_.transform(work_.context);
            measured_.store(step + 1, std::memory_order_release);
            notify(to_run_);
        } catch (...) {
            failure_ = std::current_exception();
            failed_.store(true, std::memory_order_release);
            notify(to_run_);
            return;
        }
    }
}

void MeasurementThread::hand_over(const std::int8_t* spins, double energy) {
    const std::int64_t step = handed_.load(std::memory_order_relaxed);  // written here only
    wait_until(to_run_, [&] {
        return failed_.load(std::memory_order_acquire) ||
               step - loaded_.load(std::memory_order_acquire) < slot_count_;
    });
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
    Slot& slot = slots_[static_cast<std::size_t>(step % slot_count_)];
    std::memcpy(slot.spins.get(), spins, sites_);
    slot.energy = energy;
    handed_.store(step + 1, std::memory_order_release);
    notify(to_thread_);
}

void MeasurementThread::finish() {
    const std::int64_t steps = handed_.load(std::memory_order_relaxed);
    wait_until(to_run_, [&] {
        return failed_.load(std::memory_order_acquire) ||
               measured_.load(std::memory_order_acquire) == steps;
    });
    stop_and_join();
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

void MeasurementThread::drain() {
    const std::int64_t steps = handed_.load(std::memory_order_relaxed);
    wait_until(to_run_, [&] {
        return failed_.load(std::memory_order_acquire) ||
               measured_.load(std::memory_order_acquire) == steps;
    });
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

}  // namespace ferrosim
