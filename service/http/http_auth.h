// Optional access control: a bearer token, HTTP basic auth against a crypt(3)
// password hash (yescrypt, SHA-512, ... as `mkpasswd` makes them), or both.
// Secrets come from the configuration file only, never a command line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sockaddr;

namespace calvendra::service::http {

struct AuthSettings {
    std::string bearer_token;   // empty: no token accepted
    std::string basic_user;     // basic auth when this and the hash are set
    std::string password_hash;  // crypt(3) hash of the user's password

    bool enabled() const { return !bearer_token.empty() || basic(); }
    bool basic() const { return !basic_user.empty() && !password_hash.empty(); }
};

// Whether the settings can work: a token long enough to resist guessing, a
// hash crypt(3) accepts; `error` says what is wrong.
bool check_auth_settings(const AuthSettings &settings, std::string &error);

// Equal contents, in time that depends on the lengths only.
bool constant_time_equal(const std::string &a, const std::string &b);

// Judges Authorization headers so that password checks cost the attacker,
// not the users:
// - headers that passed once are remembered and answered at once, never
//   behind a crypt(3) check of someone else's wrong password;
// - crypt(3) runs on a small pool of workers with a short queue, at most
//   kPerAddressInFlight at a time for one client address; beyond that the
//   request is answered "busy" rather than held;
// - an address that failed kFailuresBeforeBackOff times in a row waits,
//   doubling from one second to a minute, before its next check; a success
//   ends its wait.
class Authenticator {
  public:
    enum class Verdict {
        allowed,
        missing,    // no credentials: 401
        refused,    // wrong ones: 401
        throttled,  // the address is backing off: 429
        busy,       // every worker and queue place is taken: 503
    };
    static constexpr std::size_t kWorkers = 2;
    static constexpr std::size_t kQueued = 8;
    static constexpr std::size_t kPerAddressInFlight = 2;
    static constexpr unsigned kFailuresBeforeBackOff = 5;
    static constexpr std::chrono::seconds kLongestBackOff{60};
    static constexpr std::size_t kRememberedHeaders = 16;
    static constexpr std::size_t kTrackedAddresses = 4096;

    explicit Authenticator(AuthSettings settings);
    ~Authenticator();
    Authenticator(const Authenticator &) = delete;
    Authenticator &operator=(const Authenticator &) = delete;

    bool enabled() const { return settings_.enabled(); }
    // The Authorization header's value (null when absent) judged for a
    // client at `address` (see address_key); waits for a worker when a
    // password must be checked.
    Verdict check(const char *authorization, const std::string &address = "");
    // The same without waiting, for a server that suspends the request: the
    // verdict when it is known at once; otherwise nothing, and `done` gets it
    // later, once, on a worker thread (refused if the authenticator ends first).
    using Done = std::function<void(Verdict)>;
    std::optional<Verdict> check_async(const char *authorization, const std::string &address,
                                       Done done);
    // The seconds an address that got `throttled` should wait.
    std::chrono::seconds retry_after(const std::string &address) const;
    // The WWW-Authenticate challenge for a 401.
    std::string challenge() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Failures {
        unsigned count = 0;
        Clock::time_point wait_until{};
        Clock::time_point last{};
        std::size_t in_flight = 0;
    };
    struct Job {
        std::string credentials;
        std::function<void(bool)> done;  // with whether the password matched
    };

    bool basic_matches(const std::string &credentials) const;
    bool remembered(const std::string &header) const;
    void remember(const std::string &header);
    std::optional<Verdict> check_password(const std::string &header, const std::string &address,
                                          Done done);
    void record(const std::string &address, bool success);
    void work();

    const AuthSettings settings_;
    mutable std::mutex remembered_mutex_;  // never held during crypt(3)
    std::deque<std::string> remembered_;   // newest last

    mutable std::mutex mutex_;  // below
    std::condition_variable work_ready_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::map<std::string, Failures> failures_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The key an address backs off under: an IPv4 address (also when mapped into
// IPv6), or the /64 an IPv6 address is in, which one client usually holds
// whole. `address` is a sockaddr_in or sockaddr_in6; "" for anything else.
std::string address_key(const struct sockaddr *address);

}  // namespace calvendra::service::http
