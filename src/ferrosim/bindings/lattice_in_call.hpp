#pragma once

#include <Python.h>

namespace ferrosim {
class Ising2D;
}

namespace ferrosim::bindings {

// Marks a lattice as in a call of one of its methods, from the moment the call accepts its
// self argument, through the conversion of its other arguments (which may run Python code
// that releases the interpreter lock: a T whose __float__ sleeps) and its run with the lock
// released, to its return. Calls on one lattice therefore follow one another: a call from
// another thread waits, with the interpreter lock released, until the marked call has
// returned, and on the main thread that wait is stopped by a signal whose handler raises.
//
// A call on the thread that holds the mark (a signal handler run inside the run's poll, or
// an argument's conversion) raises RuntimeError instead of waiting for itself. So does any
// call on a lattice that another thread held when this process was forked: that thread
// does not exist in the child, its call never ends there, and it left the lattice half
// changed.
//
// Made and destroyed with the interpreter lock held.
class LatticeInCall {
public:
    // `instance` is the Python object whose native lattice is `lattice`; the call holds a
    // reference to it for its whole length.
    LatticeInCall(const Ising2D* lattice, PyObject* instance);
    ~LatticeInCall();
    LatticeInCall(const LatticeInCall&) = delete;
    LatticeInCall& operator=(const LatticeInCall&) = delete;

private:
    const Ising2D* lattice_;
};

// Has a child made by os.fork() refuse the lattices that were in a call of another thread
// of its parent, as above. Called once, when the module is made.
void refuse_lattices_of_unfinished_calls_after_fork();

}  // namespace ferrosim::bindings
