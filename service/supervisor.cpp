/*
 * Reports the service's state to systemd through sd_notify and feeds its watchdog from one
 * background thread. The constructor asks for the interval, ready() starts the thread if there is
 * one, and stopping() or the destructor ends it through a shared flag. Both callbacks run on that
 * thread, so what they use must outlive it.
 */
#include "supervisor.h"

#include <systemd/sd-daemon.h>

namespace calvendra::service {

Supervisor::Supervisor(std::function<bool(std::chrono::milliseconds)> delivering,
                       std::function<std::string()> status)
    : delivering_(std::move(delivering)), status_(std::move(status)) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) {
        interval_ = std::chrono::microseconds(usec);
    }
}

Supervisor::~Supervisor() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Supervisor::ready() {
    sd_notify(0, "READY=1");
    // Without a watchdog there is no thread, hence no STATUS lines; a repeated call starts no
    // second thread.
    if (interval_.count() > 0 && !thread_.joinable()) {
        thread_ = std::thread([this] { feed_loop(); });
    }
}

void Supervisor::stopping() {
    sd_notify(0, "STOPPING=1");
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Supervisor::feed_loop() {
    // Fed at half the interval, and only when a sub-page came within that
    // half: one missed feed is already a second sign of a silent sensor.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval_ / 2);
    // Bounds how late a stop is noticed: a 10 s interval means feeding every 5 s, but the flag is
    // read about every 20 ms.
    const auto step = std::chrono::milliseconds(20);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            if (delivering_(half)) {
                sd_notify(0, "WATCHDOG=1");
            }
            const std::string status = "STATUS=" + status_();
            sd_notify(0, status.c_str());
            next = now + half;
        }
        std::this_thread::sleep_for(step);
    }
}

}  // namespace calvendra::service
