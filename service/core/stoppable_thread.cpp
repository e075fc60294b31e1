/*
 * Polls a finish flag up to the deadline, because std::thread has no timed join, and then either
 * joins or detaches.
 */
#include "core/stoppable_thread.h"

#include <utility>

namespace calvendra::service::core {

void StoppableThread::start(std::function<void()> body) {
    stopping_ = false;
    // A fresh flag for each start, so that a thread left running earlier sets its own flag and not
    // the new run's.
    finished_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([body = std::move(body), finished = finished_] {
        body();
        *finished = true;
    });
}

bool StoppableThread::stop_within(std::chrono::milliseconds patience) {
    if (!thread_.joinable()) {
        return true;
    }
    stopping_ = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!*finished_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!*finished_) {
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

}  // namespace calvendra::service::core
