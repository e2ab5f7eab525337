#include "ferrosim/sweep/thread_team.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "ferrosim/sweep/sweep_name.hpp"

namespace ferrosim {

namespace {

// The largest team started from this thread so far: the OpenMP runtime keeps its threads
// for the next parallel region of the same thread.
thread_local int largest_team_started = 1;

// OMP_STACKSIZE (or GOMP_STACKSIZE) as the runtime reads it: a size with an optional unit
// B, K, M or G, kilobytes when none; 0 when unset or unreadable (the default stack then).
std::size_t requested_stack_size() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* text = std::getenv(name);
        if (text == nullptr) continue;
        char* end = nullptr;
        const unsigned long long number = std::strtoull(text, &end, 10);
        if (end == text) return 0;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        unsigned long long unit = 1024;
        switch (std::toupper(static_cast<unsigned char>(*end))) {
            case 'B': unit = 1; break;
            case 'K': unit = 1024; break;
            case 'M': unit = 1024 * 1024; break;
            case 'G': unit = 1024ULL * 1024 * 1024; break;
            case '\0': break;
            default: return 0;
        }
        return static_cast<std::size_t>(number * unit);
    }
    return 0;
}

// The trial threads wait here until all exist, so that they hold their stacks together.
struct Gate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t opened = PTHREAD_COND_INITIALIZER;
    bool open = false;
};

extern "C" void* wait_at_gate(void* argument) {
    Gate& gate = *static_cast<Gate*>(argument);
    pthread_mutex_lock(&gate.mutex);
    while (!gate.open) pthread_cond_wait(&gate.opened, &gate.mutex);
    pthread_mutex_unlock(&gate.mutex);
    return nullptr;
}

int threads_allowed() { return std::min(omp_get_max_threads(), omp_get_thread_limit()); }

}  // namespace

int team_size_for(int temperatures) {
    return std::max(std::min(threads_allowed(), temperatures), 1);
}

int threads_beyond_team(int team) { return std::max(threads_allowed() - team, 0); }

void check_team_can_start(int threads) {
    if (threads <= largest_team_started) return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    const std::size_t stack = requested_stack_size();
    if (stack > 0) pthread_attr_setstacksize(&attributes, stack);
    Gate gate;
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(threads - 1));
    int error = 0;
    for (int k = 1; k < threads && error == 0; ++k) {
        pthread_t thread;
        error = pthread_create(&thread, &attributes, wait_at_gate, &gate);
        if (error == 0) started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    pthread_mutex_lock(&gate.mutex);
    gate.open = true;
    pthread_cond_broadcast(&gate.opened);
    pthread_mutex_unlock(&gate.mutex);
    for (const pthread_t thread : started) pthread_join(thread, nullptr);
    if (error != 0) {
        throw std::runtime_error(
            sweep_message_start() + "this process could not start the " + std::to_string(threads) +
            " threads of its sweep (OMP_NUM_THREADS, or one per CPU, " +
            "and no more than its temperatures): thread " + std::to_string(started.size() + 1) +
            " failed: " + std::strerror(error) +
            ". Set OMP_NUM_THREADS lower, or give the process more memory");
    }
    largest_team_started = threads;
}

}  // namespace ferrosim
