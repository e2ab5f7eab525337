#pragma once

#include <memory>
#include <string>

namespace ferrosim {

class Ising2D;

// A lattice between runs, kept in a file of its own: its side, spins, stream, energy,
// neighbour table (built or not), Boltzmann weights and the results of its last run. A
// lattice loaded from it continues exactly as the saved one would have: the same stream,
// the same next run, the same results() until then. Settings (snapshot folder, second
// thread) are not state and are not kept.
void save_lattice_state(const Ising2D& model, const std::string& path);
// Throws StateFileDamaged (a std::runtime_error) for a file that is not a whole lattice
// state of this format, std::runtime_error when it cannot be read or there is none.
std::unique_ptr<Ising2D> load_lattice_state(const std::string& path);

}  // namespace ferrosim
