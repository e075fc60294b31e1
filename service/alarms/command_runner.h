// Runs alarm commands: the program and its arguments exactly as configured,
// started with posix_spawn (no shell, so no outside text is ever parsed as a
// command), the alarm's values in environment variables, standard input from
// /dev/null. At most kMaxInFlight run at once; one that runs longer than
// kTimeLimit is killed. Never called from the sensor thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace calvendra::service::alarms {

class CommandRunner {
  public:
    static constexpr std::size_t kMaxInFlight = 4;
    static constexpr std::chrono::seconds kTimeLimit{60};

    using Log = std::function<void(const std::string &)>;
    explicit CommandRunner(Log log = nullptr) : log_(std::move(log)) {}
    ~CommandRunner();  // reaps what has ended; the rest run on by themselves

    // Starts `argv` with the process environment plus `extra` ("NAME=value").
    // False (and a log line) when too many are running or it cannot start.
    bool run(const std::vector<std::string> &argv, const std::vector<std::string> &extra);

    // Reaps ended commands and kills overdue ones; call it now and then.
    void reap();
    std::size_t in_flight() const;
    std::uint64_t skipped() const;

  private:
    struct Child {
        pid_t pid;
        std::chrono::steady_clock::time_point started;
        std::string program;
    };
    void say(const std::string &line) const;

    Log log_;
    mutable std::mutex mutex_;
    std::vector<Child> children_;
    std::uint64_t skipped_ = 0;
};

}  // namespace calvendra::service::alarms
