/*
 * Carries an exception between processes as a kind letter and a message: carried_of classifies a
 * caught one, packed and unpacked turn it into one string and back, and rebuilt makes an exception
 * from it. The letters chosen in carried_of and the cases in rebuilt must stay in step.
 */
#include "ferrosim/sweep/carried_failure.hpp"

#include <new>
#include <stdexcept>

namespace ferrosim {

namespace {

template <class Error>
bool is(const std::exception& error) {
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it
    // accepts derived classes too.
    return dynamic_cast<const Error*>(&error) != nullptr;
}

}  // namespace

CarriedFailure carried_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // In the order in which the binding's translation tries the classes.
        char kind = 'e';
        if (is<std::bad_alloc>(e)) {
            kind = 'm';
        } else if (is<std::domain_error>(e)) {
            kind = 'd';
        } else if (is<std::invalid_argument>(e)) {
            kind = 'i';
        } else if (is<std::length_error>(e)) {
            kind = 'l';
        } else if (is<std::out_of_range>(e)) {
            kind = 'o';
        } else if (is<std::range_error>(e)) {
            kind = 'r';
        } else if (is<std::overflow_error>(e)) {
            kind = 'v';
        }
        return {kind, e.what()};
    } catch (...) {
        return {'e', "unknown exception"};
    }
}

std::exception_ptr rebuilt(const CarriedFailure& failure) {
    const std::string& m = failure.message;
    switch (failure.kind) {
        case 'm': return std::make_exception_ptr(std::bad_alloc());
        case 'd': return std::make_exception_ptr(std::domain_error(m));
        case 'i': return std::make_exception_ptr(std::invalid_argument(m));
        case 'l': return std::make_exception_ptr(std::length_error(m));
        case 'o': return std::make_exception_ptr(std::out_of_range(m));
        case 'r': return std::make_exception_ptr(std::range_error(m));
        case 'v': return std::make_exception_ptr(std::overflow_error(m));
        // 'e' and any letter without a case above still keep their message.
        default: return std::make_exception_ptr(std::runtime_error(m));
    }
}

// Kind 'd' with message "bad T" becomes "dbad T".
std::string packed(const CarriedFailure& failure) { return failure.kind + failure.message; }

CarriedFailure unpacked(const std::string& text) {
    // An empty text has no letter to read, so it gives kind 'e' with an empty message.
    if (text.empty()) return {};
    return {text[0], text.substr(1)};
}

}  // namespace ferrosim
