#pragma once

// The threads of this process, from /proc/self/task.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

inline int threads_of_this_process() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The threads of this process once the ones a runtime starts beside the first thread of a
// program are there: ThreadSanitizer starts its background thread at the first
// pthread_create, which would otherwise be counted as a thread of the code under test.
// The first thread itself may still be listed a little after its join, so the count waits
// until it is gone.
inline int threads_after_a_first_thread() {
    long first = 0;
    std::thread([&first] { first = syscall(SYS_gettid); }).join();
    const std::filesystem::path listed = "/proc/self/task/" + std::to_string(first);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists(listed) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threads_of_this_process();
}

// Whether the process is back to `count` threads within a few seconds. The kernel lists a
// thread until its exit is complete, which may be a little after the join has returned.
inline bool threads_return_to(int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threads_of_this_process() > count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threads_of_this_process() == count;
}
