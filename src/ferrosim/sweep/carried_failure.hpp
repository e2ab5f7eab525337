#pragma once

#include <exception>
#include <string>

namespace ferrosim {

// A worker's exception as text, to be raised by another process: the process whose block
// holds a failed temperature raises it as the process that ran it caught it. `kind` names
// the standard class, of those the binding maps to distinct Python exceptions, that the
// exception is or derives from; `message` is its what().
struct CarriedFailure {
    char kind = 'e';
    std::string message;
};

CarriedFailure carried_of(const std::exception_ptr& error);

// An exception of the carried kind with the carried message (a std::bad_alloc keeps its
// own message, as it takes none).
std::exception_ptr rebuilt(const CarriedFailure& failure);

// As one string and back: the kind, then the message.
std::string packed(const CarriedFailure& failure);
CarriedFailure unpacked(const std::string& text);

}  // namespace ferrosim
