#include "http/http_auth.h"

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "http/frame_codec.h"

namespace calvendra::service::http {
namespace {

constexpr std::size_t kMinTokenLength = 16;

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool constant_time_equal(const std::string &a, const std::string &b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

bool check_auth_settings(const AuthSettings &settings, std::string &error) {
    if (!settings.bearer_token.empty() && settings.bearer_token.size() < kMinTokenLength) {
        error = "the bearer token must be at least " + std::to_string(kMinTokenLength) +
                " characters long";
        return false;
    }
    for (const char c : settings.bearer_token) {
        if (c <= ' ' || c == 0x7F) {
            error = "the bearer token must not contain spaces or control characters";
            return false;
        }
    }
    if (settings.basic_user.empty() != settings.password_hash.empty()) {
        error = "basic auth needs both a user and a password hash";
        return false;
    }
    if (settings.basic_user.find(':') != std::string::npos) {
        error = "the basic auth user name must not contain ':'";
        return false;
    }
    if (!settings.password_hash.empty()) {
        const int verdict = crypt_checksalt(settings.password_hash.c_str());
        if (verdict != CRYPT_SALT_OK || settings.password_hash[0] != '$') {
            error = "the password hash is not one crypt(3) accepts (make one with mkpasswd)";
            return false;
        }
    }
    return true;
}

bool Authenticator::basic_matches(const std::string &credentials) {
    std::vector<std::uint8_t> bytes;
    if (credentials.size() > 1024 || !decode_base64(credentials, bytes)) {
        return false;
    }
    const std::string pair(bytes.begin(), bytes.end());
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string user = pair.substr(0, colon);
    const std::string password = pair.substr(colon + 1);
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *hash = crypt_r(password.c_str(), settings_.password_hash.c_str(), data.get());
    // crypt_r gives a string starting with '*' on failure, never the hash.
    const bool password_ok =
        hash != nullptr && hash[0] != '*' && constant_time_equal(hash, settings_.password_hash);
    const bool user_ok = constant_time_equal(user, settings_.basic_user);
    return password_ok && user_ok;
}

Authenticator::Verdict Authenticator::check(const char *authorization) {
    if (!settings_.enabled()) {
        return Verdict::allowed;
    }
    if (authorization == nullptr || authorization[0] == '\0') {
        return Verdict::missing;
    }
    if (!settings_.bearer_token.empty() && starts_with(authorization, "Bearer ")) {
        return constant_time_equal(authorization + 7, settings_.bearer_token) ? Verdict::allowed
                                                                              : Verdict::refused;
    }
    if (settings_.basic() && starts_with(authorization, "Basic ")) {
        const std::string header = authorization;
        std::lock_guard<std::mutex> lock(crypt_mutex_);
        if (!accepted_.empty() && constant_time_equal(header, accepted_)) {
            return Verdict::allowed;
        }
        if (!basic_matches(header.substr(6))) {
            return Verdict::refused;
        }
        accepted_ = header;
        return Verdict::allowed;
    }
    return Verdict::refused;
}

std::string Authenticator::challenge() const {
    if (settings_.basic()) {
        return "Basic realm=\"calvendra\", charset=\"UTF-8\"";
    }
    return "Bearer realm=\"calvendra\"";
}

}  // namespace calvendra::service::http
