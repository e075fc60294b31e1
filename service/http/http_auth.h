// Optional access control: a bearer token, HTTP basic auth against a crypt(3)
// password hash (yescrypt, SHA-512, ... as `mkpasswd` makes them), or both.
// Secrets come from the configuration file only, never a command line.
#pragma once

#include <mutex>
#include <string>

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

class Authenticator {
  public:
    enum class Verdict { allowed, missing, refused };

    explicit Authenticator(AuthSettings settings) : settings_(std::move(settings)) {}

    bool enabled() const { return settings_.enabled(); }
    // The Authorization header's value (null when absent) judged.
    Verdict check(const char *authorization);
    // The WWW-Authenticate challenge for a 401.
    std::string challenge() const;

  private:
    bool basic_matches(const std::string &credentials);

    AuthSettings settings_;
    // crypt(3) is slow on purpose: one at a time, so guessing costs at most
    // one core, and the last header that passed is remembered so that a page
    // load or a stream does not pay for it again.
    std::mutex crypt_mutex_;
    std::string accepted_;
};

}  // namespace calvendra::service::http
