#pragma once

#include <string>

namespace ferrosim {

// The name by which Python calls the sweep: the binding defines the function under it, and
// every message of the sweep begins with it.
constexpr const char* sweep_function_name = "run_parallel_metropolis";

// The start of every message of the sweep: "run_parallel_metropolis: ".
inline const std::string& sweep_message_start() {
    static const std::string start = std::string(sweep_function_name) + ": ";
    return start;
}

}  // namespace ferrosim
