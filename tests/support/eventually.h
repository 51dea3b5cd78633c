// Waiting for what the code under test does on its own time: a child that starts or ends, a write
// on another thread, an event sent after the store write a test has already seen. A test waits for
// the thing itself, never for a guess at how long it takes; the bound only says how long a failing
// test waits, so it is generous against a slow or busy machine and stays below ctest's per-test
// time-out.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kPatience{120};

// Polls condition every few milliseconds until it holds or limit has passed; whether it held.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
