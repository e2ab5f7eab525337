#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace ferrosim {

// How the caller of a run asks it to stop early.
//
// A run polls at points where the lattice is whole (every spin +-1, `energy` exact) and
// the stream stands right after the last attempt or cluster it completed: between blocks
// of Metropolis attempts and between Wolff clusters, never inside one. When a poll answers
// true the run throws RunInterrupted from such a point, before its finish, so the results
// of the previous run stay as they were and a later run continues the same stream.
//
// The poll is a plain function and a context pointer, so the model needs nothing of its
// callers: the Python binding points it at a check of the interpreter's pending signals,
// a sweep at a stop flag that any thread may set.
class RunInterruption {
public:
    using Poll = bool (*)(const void* context);

    constexpr RunInterruption() = default;
    constexpr RunInterruption(Poll poll, const void* context) : poll_(poll), context_(context) {}

    // Stop once `flag` is true. The flag must outlive the run; it is read with relaxed
    // order, as it carries no data.
    static RunInterruption when_set(const std::atomic<bool>& flag) {
        return RunInterruption(
            [](const void* context) {
                return static_cast<const std::atomic<bool>*>(context)->load(
                    std::memory_order_relaxed);
            },
            &flag);
    }

    bool requested() const { return poll_ != nullptr && poll_(context_); }

private:
    Poll poll_ = nullptr;
    const void* context_ = nullptr;
};

// Thrown by a run that stopped because its RunInterruption asked it to.
class RunInterrupted : public std::runtime_error {
public:
    RunInterrupted() : std::runtime_error("run interrupted") {}
};

// Spaces the polls of a run by work done rather than by time: a hot loop pays one
// subtraction per unit of work and one call per `interval` units. The unit is roughly one
// Metropolis attempt or one site of a Wolff cluster (a few nanoseconds), so the default
// interval means a poll every few hundred microseconds at most.
class InterruptionPoints {
public:
    static constexpr std::int64_t default_interval = std::int64_t{1} << 16;

    explicit InterruptionPoints(const RunInterruption& interruption,
                                std::int64_t interval = default_interval)
        : interruption_(interruption), interval_(interval), left_(interval) {}

    // Work that may still be done before the next poll is due (at least 1).
    std::int64_t until_poll() const { return left_ > 0 ? left_ : 1; }

    // Counts `work` units done up to a point where stopping is safe; true when a poll was
    // due and asked the run to stop.
    bool stop_after(std::int64_t work) {
        left_ -= work;
        if (left_ > 0) return false;
        left_ = interval_;
        const bool stop = interruption_.requested();
        if (capture_ != nullptr) capture_(capture_context_, stop);
        return stop;
    }

    // A run that may keep its state names here what makes it: called at every poll with
    // whether the run stops there, before it throws RunInterrupted. It may throw itself.
    using Capture = void (*)(void* context, bool stopping);
    void capture_with(Capture capture, void* context) {
        capture_ = capture;
        capture_context_ = context;
    }

    // Counts `work` units done up to a point where stopping is safe, and throws
    // RunInterrupted there when a poll was due and asked the run to stop.
    void charge(std::int64_t work) {
        if (stop_after(work)) throw RunInterrupted();
    }

    // The update unit of a measured step, charged first with the measurement of the step
    // before: its transforms and passes over the N sites plus a fixed part worth a few
    // hundred attempts. So steps made of one small cluster still poll often.
    template <class UpdateUnit>
    auto measured(std::int64_t N, UpdateUnit unit) {
        return [this, N, unit] {
            charge(N + 256);
            unit();
        };
    }

    // `count` units of work (none if count <= 0) as calls do_chunk(n) between polls; each
    // call must end where stopping is safe. Throws RunInterrupted after the call at which
    // a poll asked the run to stop.
    template <class Chunk>
    void in_chunks(std::int64_t count, Chunk do_chunk) {
        while (count > 0) {
            const std::int64_t n = count < until_poll() ? count : until_poll();
            do_chunk(n);
            count -= n;
            charge(n);
        }
    }

private:
    RunInterruption interruption_;
    std::int64_t interval_;
    std::int64_t left_;
    Capture capture_ = nullptr;
    void* capture_context_ = nullptr;
};

}  // namespace ferrosim
