// Ends the test program when a call that must return does not, so that a
// hang shows as a failure with a name instead of stopping the whole run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

class Watchdog {
public:
    Watchdog(int milliseconds, const char *what)
        : Thread([this, milliseconds, what] {
              std::unique_lock<std::mutex> guard(Lock);
              if (!Changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return Done; })) {
                  std::fprintf(stderr, "watchdog: %s did not return within %d ms\n", what, milliseconds);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Done = true;
        }
        Changed.notify_all();
        Thread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    std::thread Thread;
};
