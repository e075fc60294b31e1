// Waiting in tests: polls a condition until it holds or a bound has passed,
// so a test that waits never waits for good.
#pragma once

#include <chrono>
#include <thread>

namespace calvendra::test_support {

// Whether `done` came true within `limit`, asking every `poll`.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace calvendra::test_support
