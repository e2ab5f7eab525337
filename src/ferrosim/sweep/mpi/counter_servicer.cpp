#include "ferrosim/sweep/mpi/counter_servicer.hpp"

#include <chrono>
#include <system_error>

#include "ferrosim/progress/console_progress_bar.hpp"
#include "ferrosim/sweep/mpi/mpi_call_lock.hpp"
#include "ferrosim/sweep/mpi/progress_counter.hpp"
#include "ferrosim/sweep/mpi/temperature_queue.hpp"

namespace ferrosim {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(1);

}  // namespace

CounterServicer::CounterServicer(ProgressCounter& counter, ConsoleProgressBar& bar,
                                 TemperatureQueue* queue)
    : counter_(counter), bar_(bar), queue_(queue) {
    if (counter_.rank() != 0 || counter_.kind() == CounterKind::local) return;
    try {
        thread_ = std::thread(&CounterServicer::run, this);
    } catch (const std::system_error&) {
        // Still correct without the thread: remote reports then wait for process 0's own,
        // and stop() receives the messages itself.
    }
}

CounterServicer::~CounterServicer() { stop(); }

void CounterServicer::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (counter_.kind() == CounterKind::messages && counter_.rank() != 0) {
        // After every report of this process, which MPI keeps in order on the way to
        // process 0, since they come from one process on one communicator.
        const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
        int nothing = 0;
        MPI_Send(&nothing, 1, MPI_INT, 0, ProgressCounter::tag_no_more, counter_.channel());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Without a thread, or if it ended early, what is left is received here.
    if (counter_.kind() == CounterKind::messages && counter_.rank() == 0) {
        while (!all_received()) {
            bool took = false;
            {
                const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
                took = take_arrived_message();
            }
            if (!took) std::this_thread::sleep_for(poll_interval);
        }
    }
}

void CounterServicer::run() {
    // An exception must not end the process from a thread of its own; stop() finishes
    // the receiving if this thread could not.
    try {
        const bool messages = counter_.kind() == CounterKind::messages;
        for (;;) {
            bool took = false;
            {
                const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
                if (messages) {
                    took = take_arrived_message();
                } else {
                    counter_.read();
                }
            }
            if (messages && all_received()) return;
            std::unique_lock<std::mutex> lock(mutex_);
            // A message counter ends only when every report is in, not on request.
            if (!messages && stopping_) return;
            if (!took) {
                wake_.wait_for(lock, poll_interval, [&] { return !messages && stopping_; });
            }
        }
    } catch (...) {
    }
}

bool CounterServicer::take_arrived_message() {
    if (pending_ == MPI_REQUEST_NULL) {
        if (all_received()) return false;
        MPI_Irecv(&incoming_, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, counter_.channel(),
                  &pending_);
    }
    int arrived = 0;
    MPI_Status status;
    MPI_Test(&pending_, &arrived, &status);
    if (!arrived) return false;
    if (status.MPI_TAG == ProgressCounter::tag_no_more) {
        ++senders_done_;
        return true;
    }
    if (status.MPI_TAG == ProgressCounter::tag_take) {
        // A queue's requests come only in a sweep that has one; the asker waits for the
        // answer, which is small enough to be sent eagerly.
        std::int64_t index = queue_ != nullptr ? queue_->hand_out() : 0;
        MPI_Send(&index, 1, MPI_INT64_T, status.MPI_SOURCE, incoming_, counter_.channel());
        return true;
    }
    counter_.add_received(incoming_);
    try {
        bar_.set_progress(static_cast<std::uint64_t>(counter_.read()));
    } catch (...) {
        // A drawing that failed is only a line not drawn; the count stays right and the
        // driver's final drawing reports its own failure.
    }
    return true;
}

bool CounterServicer::all_received() const { return senders_done_ == counter_.size() - 1; }

}  // namespace ferrosim
