#pragma once

// The number of threads of this process, from /proc/self/task.

#include <filesystem>

inline int threads_of_this_process() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}
