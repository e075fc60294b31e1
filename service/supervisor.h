// Talks to systemd when it runs the service (Type=notify): ready once the
// server listens, stopping at shutdown, and the watchdog fed only while
// sub-pages keep arriving, so a sensor that stops raising data-ready gets the
// service restarted. Does nothing outside systemd.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace calvendra::service {

class Supervisor {
  public:
    // `delivering(within)`: whether a sub-page arrived within that time.
    // `status()`: a line for `systemctl status`.
    Supervisor(std::function<bool(std::chrono::milliseconds)> delivering,
               std::function<std::string()> status);
    ~Supervisor();

    void ready();
    void stopping();

    // The watchdog interval systemd asked for; zero when none.
    std::chrono::microseconds watchdog_interval() const { return interval_; }

  private:
    void feed_loop();

    std::function<bool(std::chrono::milliseconds)> delivering_;
    std::function<std::string()> status_;
    std::chrono::microseconds interval_{0};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace calvendra::service
