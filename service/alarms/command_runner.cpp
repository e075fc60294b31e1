/*
 * Starts commands as child processes and keeps a list of them until they are collected. No thread
 * watches them: ended children are collected and overdue ones killed only when reap() runs, which
 * run() does before each start. mutex_ guards the list and the skip count, so calls may come from
 * different threads.
 */
#include "alarms/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

extern char **environ;

namespace calvendra::service::alarms {

CommandRunner::~CommandRunner() {
    reap();
}

// Called with mutex_ held, so the log function must not call back into this runner.
void CommandRunner::say(const std::string &line) const {
    if (log_) {
        log_(line);
    }
}

bool CommandRunner::run(const std::vector<std::string> &argv,
                        const std::vector<std::string> &extra) {
    // Comes before the lock, as reap() takes the same non-recursive mutex; it also frees the slots
    // of commands that have ended.
    reap();
    std::lock_guard<std::mutex> lock(mutex_);
    if (argv.empty()) {
        return false;
    }
    // With 4 still running, a fifth command is dropped and counted, not queued.
    if (children_.size() >= kMaxInFlight) {
        ++skipped_;
        say("alarm command " + argv.front() + " not run: " + std::to_string(kMaxInFlight) +
            " are still running");
        return false;
    }
    // The pointers borrow the strings of argv and extra, which outlive the posix_spawn call; both
    // lists must end with a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; e && *e; ++e) {
        env.push_back(*e);
    }
    for (const std::string &e : extra) {
        env.push_back(const_cast<char *>(e.c_str()));
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // Only standard input, output and error: every other descriptor is
    // close-on-exec already, and this closes any a library opened without.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // Its own process group, so a SIGINT at the terminal does not reach it
    // before the service has finished.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals are inherited across exec; the empty mask and the default
    // actions let SIGTERM, SIGINT and SIGPIPE act on the command as usual.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &files, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
        ++skipped_;
        say("alarm command " + argv.front() + " could not start: " + std::strerror(error));
        return false;
    }
    children_.push_back({pid, std::chrono::steady_clock::now(), argv.front()});
    return true;
}

void CommandRunner::reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto c = children_.begin(); c != children_.end();) {
        int status = 0;
        // WNOHANG makes waitpid return 0 at once for a child that still runs, so reap() does not
        // wait for it.
        if (::waitpid(c->pid, &status, WNOHANG) == c->pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                say("alarm command " + c->program + " exited with status " +
                    std::to_string(WEXITSTATUS(status)));
            }
            c = children_.erase(c);
            continue;
        }
        // A killed child stays in the list and holds its slot until a later reap() collects it.
        if (now - c->started > kTimeLimit) {
            say("alarm command " + c->program + " ran too long; killed");
            ::kill(c->pid, SIGKILL);
        }
        ++c;
    }
}

std::size_t CommandRunner::in_flight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size();
}

std::uint64_t CommandRunner::skipped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

}  // namespace calvendra::service::alarms
