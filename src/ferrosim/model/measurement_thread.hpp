#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrosim {

// A second thread that measures the steps of one run while the run's own thread goes on
// with the next update. The run hands over each measured configuration, a copy of its
// spins and its energy, into the next of a ring of slots; the thread measures the steps
// one at a time in the order they were handed over, so every sum is formed in the same
// order as on one thread and the results are the same to the bit.
//
// The ring is deeper than two where the spins are small, because a Wolff step costs
// anything from a microsecond (about a third of the clusters at T_c are a few sites) to
// twice its mean, and small and large clusters come in stretches: with few slots a
// stretch of small clusters fills them and stops the run, and the large clusters after it
// leave the thread idle. With 16 slots at L = 256 and T_c the run still waited 5 to 190 us
// per step for a free slot (averages of 400-step runs); with 64, 0.1 us in five runs of
// nine, while in the other four the thread itself had fallen behind.
//
// Owned by the run (RunMeasurement) and joined by its finish or its destructor, so the
// thread never outlives the run. It touches no Python object, takes no lock of the module
// and never polls for an interruption; when the run is left early (interrupted, or by an
// exception), the destructor lets the thread end the step it is measuring, drops the
// steps not begun, and joins.
class MeasurementThread {
public:
    // One step in two parts: `load` reads the handed-over spins, after which their slot
    // takes the next step; `transform` finishes the step without them.
    struct StepWork {
        void (*load)(void* context, const std::int8_t* spins, double energy);
        void (*transform)(void* context);
        void* context;
    };

    // The most slots, and the memory that slots beyond the first two may take together.
    static constexpr std::size_t most_slots = 64;
    static constexpr std::size_t slot_bytes_beyond_two = std::size_t{4} << 20;
    // Slots for a lattice of `sites` spins: as many as the limits above allow, at least 2.
    static std::size_t slot_count_for(std::size_t sites);

    // Allocates slot_count_for(sites) slots and starts the thread; throws std::bad_alloc or
    // std::system_error, with no thread left running.
    MeasurementThread(std::size_t sites, StepWork work);
    ~MeasurementThread();
    MeasurementThread(const MeasurementThread&) = delete;
    MeasurementThread& operator=(const MeasurementThread&) = delete;

    // Copies the spins into the next slot, waiting while it still holds a step whose spins
    // the thread has not read yet. Rethrows what a step's work threw.
    void hand_over(const std::int8_t* spins, double energy);
    // Waits until every step handed over is measured, then ends the thread. Rethrows what
    // a step's work threw.
    void finish();
    // Waits until every step handed over is measured; the thread goes on serving. Until
    // the next hand-over the run's thread may read and change what the steps wrote.
    // Rethrows what a step's work threw.
    void drain();

private:
    struct Slot {
        // Not written before a step is handed over into it, so that its pages are not
        // touched before then: a short run pays only for the slots it fills.
        std::unique_ptr<std::int8_t[]> spins;
        double energy = 0.0;
    };

    void serve() noexcept;
    void stop_and_join() noexcept;
    // Waits until ready() holds: polling first, since the other side usually gets there
    // within a step, then asleep on `wake`.
    template <class Ready>
    void wait_until(std::condition_variable& wake, Ready ready);
    void notify(std::condition_variable& wake);

    StepWork work_;
    std::size_t sites_;
    std::vector<Slot> slots_;  // step i in slot i % slot_count_
    std::int64_t slot_count_;
    // Counts of steps: handed over by the run; whose spins the thread has read (their
    // slots free again); measured. measured_ <= loaded_ <= handed_. Each is written by
    // one side only, with release order, so that a slot's contents travel with it.
    std::atomic<std::int64_t> handed_{0};
    std::atomic<std::int64_t> loaded_{0};
    std::atomic<std::int64_t> measured_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};  // set after failure_ is written
    std::exception_ptr failure_;
    std::mutex mutex_;                   // only for sleeping on the two below
    std::condition_variable to_thread_;  // a step handed over, or stop
    std::condition_variable to_run_;     // a slot read, a step measured, or a failure
    std::thread thread_;                 // last: started once everything it uses exists
};

}  // namespace ferrosim
