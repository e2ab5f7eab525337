/*
 * Writes a lattice as one flat byte sequence and rebuilds it from there. The fields carry no names
 * in the calls, so the loader must read them in exactly the order the writer puts them; a change
 * to one side needs the same change in the other. The loader reads and checks the whole payload
 * before it constructs a model.
 */
#include "ferrosim/model/lattice_state.hpp"

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_state_codec.hpp"
#include "ferrosim/model/state_file.hpp"

namespace ferrosim {

void save_lattice_state(const Ising2D& model, const std::string& path) {
    ByteWriter out;
    out.i32(model.L);
    out.i8s(model.spins);
    out.f64(model.energy);
    out.u64(model.rng.state);
    out.u64(model.rng.inc);
    // Only the flag is stored, as the table follows from L.
    out.u8(model.neighbors_built() ? 1 : 0);
    out.f64s(model.boltzmann_weights);
    write_run_results(out, model.results);
    const PathInFolder file(path);
    write_state_file(file.folder_fd, file.name, path, StateFileKind::lattice, out.bytes);
}

std::unique_ptr<Ising2D> load_lattice_state(const std::string& path) {
    const PathInFolder file(path);
    std::optional<std::vector<unsigned char>> payload;
    try {
        payload = read_state_file(file.folder_fd, file.name, StateFileKind::lattice);
    } catch (const StateFileDamaged& damaged) {
        // Rethrown with the path in front, so that the message names the file.
        throw StateFileDamaged(path +
                               " is not a lattice state that can be loaded: " + damaged.what());
    }
    if (!payload) throw std::runtime_error("no lattice state at " + path);
    try {
        ByteReader in(*payload);
        const int L = in.i32();
        // Checked before the side is squared or used to build a lattice; a negative one would turn
        // into a huge size_t below.
        if (L < 1 || L > max_lattice_side) throw StateFileDamaged("it holds a side out of range");
        std::vector<std::int8_t> spins = in.i8s();
        if (spins.size() != static_cast<std::size_t>(L) * static_cast<std::size_t>(L))
            throw StateFileDamaged("its spins do not fill the lattice");
        for (const std::int8_t s : spins)
            if (s != 1 && s != -1) throw StateFileDamaged("a spin is not +-1");
        const double energy = in.f64();
        const std::uint64_t state = in.u64();
        const std::uint64_t inc = in.u64();
        const bool built = in.u8() != 0;
        std::vector<double> weights = in.f64s();
        RunResults results = read_run_results(in);
        // Leftover bytes mean that the contents do not match this field order.
        if (!in.at_end()) throw StateFileDamaged("it has bytes beyond its contents");
        // The seed is a placeholder: state and inc are both overwritten below.
        auto model = std::make_unique<Ising2D>(L, 0u);
        if (built) model->compute_neighbors();
        model->spins = std::move(spins);
        // Taken from the file, not recomputed: the neighbour table may not have been built.
        model->energy = energy;
        model->rng.state = state;
        model->rng.inc = inc;
        model->boltzmann_weights = std::move(weights);
        model->results = std::move(results);
        return model;
    } catch (const StateFileDamaged& damaged) {
        throw StateFileDamaged(path +
                               " is not a lattice state that can be loaded: " + damaged.what());
    }
}

}  // namespace ferrosim
