#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrosim/model/pcg32.hpp"

namespace ferrosim {

// Generates the outputs of a Pcg32 ahead, in blocks, so that a hot loop reads its random
// numbers from memory instead of waiting on the generator's serial multiply chain.
//
// Sixteen lanes hold the states of sixteen consecutive stream positions and each steps
// by sixteen positions at once (x -> A16 * x + C16, the affine step composed sixteen
// times), so the multiplications of a round are independent of each other; with AVX2
// they run as four vector multiplies. The buffer holds exactly the outputs the generator
// would give, in order.
//
// Hot loops keep the read position in a local pointer (stores through int8_t spins may
// alias any member, which would force reloads), hand it to refill() when fewer than the
// outputs they need are left, and to set_position() before anything that may throw.
// The destructor sets the generator to the first output not read, so the stream stands
// exactly where drawing one number at a time would have left it.
class StreamAhead {
public:
    static constexpr std::size_t block = 2048;      // outputs generated per refill
    static constexpr std::size_t max_margin = 256;  // most outputs a caller may ask to see

    explicit StreamAhead(Pcg32& rng);
    ~StreamAhead();
    StreamAhead(const StreamAhead&) = delete;
    StreamAhead& operator=(const StreamAhead&) = delete;

    const std::uint32_t* begin() const { return position_; }
    const std::uint32_t* end() const { return end_; }

    // Keeps the outputs from p on, appends a new block, returns the new read position.
    // At least max_margin outputs follow it.
    const std::uint32_t* refill(const std::uint32_t* p);
    void set_position(const std::uint32_t* p) { position_ = p; }
    // The generator's state at the position last set: what it would hold if the stream
    // were given back now.
    std::uint64_t state_at_position() const;

    static constexpr int lanes = 16;

    // Writes lanes * rounds outputs from the lane states (advancing them by `mult` and
    // `plus`, the step composed `lanes` times), portable version and AVX2 version;
    // public for the tests that hold them to Pcg32::next().
    static void generate_portable(std::uint64_t* states, std::uint64_t mult, std::uint64_t plus,
                                  std::uint32_t* out, std::size_t rounds);
    static void generate_avx2(std::uint64_t* states, std::uint64_t mult, std::uint64_t plus,
                              std::uint32_t* out, std::size_t rounds);

    static bool avx2_available();

    // Turns the run-time choice of vector code off (or back on), for all objects; the
    // tests use it to hold the portable paths to the same results.
    static void set_vector_code_enabled(bool enabled);

private:
    void give_back();

    Pcg32& rng_;
    std::uint64_t start_state_;
    std::uint64_t buffer_start_ = 0;  // stream index (from start_state_) of buffer_[0]
    std::uint64_t lanes_[lanes];      // states of the next positions to generate
    std::uint64_t mult_ = 1, plus_ = 0;
    bool use_avx2_;
    const std::uint32_t* position_;
    const std::uint32_t* end_;
    alignas(64) std::uint32_t buffer_[block + max_margin];
};

}  // namespace ferrosim
