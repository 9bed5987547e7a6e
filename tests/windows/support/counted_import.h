#pragma once
// Counting the calls that code under test makes of one imported function.

#include "tests/windows/support/import_hook.h"

#include <windows.h>

#include <atomic>

// Counts the calls of one imported function and passes them on. N tells the counters apart.
template <int N, typename R, typename... Args>
struct Counted {
    static inline ImportHook* hook = nullptr;
    static inline std::atomic<int> calls{0};
    static R WINAPI call(Args... args) {
        ++calls;
        return hook->original<R(WINAPI*)(Args...)>()(args...);
    }
};

// Counts Counter's calls for as long as it lives.
template <typename Counter>
class CountedImport {
  public:
    CountedImport(const char* dll, const char* function)
        : hook_(dll, function, reinterpret_cast<void*>(&Counter::call)) {
        Counter::hook = &hook_;
        Counter::calls = 0;
    }
    int calls() const { return Counter::calls; }

  private:
    ImportHook hook_;
};
