// A worker thread that is asked to stop and given a deadline to finish. One
// still busy after it (a bus transfer hung in the kernel, a broker that does
// not answer) is left running rather than holding up the shutdown: only the
// process's end stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace calvendra::service::core {

class StoppableThread {
  public:
    StoppableThread() = default;
    StoppableThread(const StoppableThread &) = delete;
    StoppableThread &operator=(const StoppableThread &) = delete;
    // Leaves a thread still running as stop_within() would after no wait.
    ~StoppableThread() { stop_within(std::chrono::milliseconds(0)); }

    // Runs `body` on a thread of its own; `body` returns soon after
    // stopping() turns true.
    void start(std::function<void()> body);

    // Asks the thread to stop and waits up to `patience` for `body` to
    // return: true when it did (or none ran), false when it was left running.
    bool stop_within(std::chrono::milliseconds patience);

    bool stopping() const { return stopping_; }

  private:
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Shared with the thread, which may outlive this object when left running.
    std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace calvendra::service::core
