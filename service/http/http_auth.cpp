#include "http/http_auth.h"

#include <crypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// Each check of a wrong password costs what the hash asks for, and anyone
// can ask for checks: a cost far above the default would let one client
// hold the service's memory and cores. The limits are about 100 ms on the
// board, double the defaults of mkpasswd.
constexpr std::uint64_t kMaxYescryptBytes = 32ull << 20;  // mkpasswd -m yescrypt -R 6
constexpr unsigned long kMaxShaRounds = 100000;
constexpr unsigned kMaxBcryptCost = 10;
const char *const kHowToFit =
    "; make one that fits with mkpasswd -m yescrypt (its default cost, -R 5, takes 16 MiB; "
    "-R 6, 32 MiB, is the most taken)";

int base64_value(char c) {
    static const char alphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const char *found = c ? std::strchr(alphabet, c) : nullptr;
    return found ? static_cast<int>(found - alphabet) : -1;
}

// yescrypt's variable-length numbers in its parameter field; false when
// the text is not one.
bool decode_yescrypt_number(const char *&text, std::uint64_t minimum, std::uint64_t &value) {
    std::uint64_t start = 0, end = 47, chars = 1, bits = 0;
    int c = base64_value(*text++);
    if (c < 0) {
        return false;
    }
    value = minimum;
    while (static_cast<std::uint64_t>(c) > end) {
        value += (end + 1 - start) << bits;
        start = end + 1;
        end = start + (62 - end) / 2;
        ++chars;
        bits += 6;
    }
    value += (static_cast<std::uint64_t>(c) - start) << bits;
    while (--chars) {
        c = base64_value(*text++);
        if (c < 0 || bits < 6) {
            return false;
        }
        bits -= 6;
        value += static_cast<std::uint64_t>(c) << bits;
    }
    return true;
}

// The memory one yescrypt check takes, times its extra time factor.
bool yescrypt_cost(const char *params, std::uint64_t &bytes) {
    std::uint64_t flavour = 0, n_log2 = 0, r = 0, have = 0, p = 1, t = 0;
    if (!decode_yescrypt_number(params, 0, flavour) || !decode_yescrypt_number(params, 1, n_log2) ||
        n_log2 > 40 || !decode_yescrypt_number(params, 1, r) || r > (1u << 20)) {
        return false;
    }
    if (*params != '$') {
        if (!decode_yescrypt_number(params, 1, have)) {
            return false;
        }
        if ((have & 1) && !decode_yescrypt_number(params, 2, p)) {
            return false;
        }
        if ((have & 2) && !decode_yescrypt_number(params, 1, t)) {
            return false;
        }
        if (have & ~std::uint64_t{3}) {
            return false;  // a ROM or an upgrade: not what mkpasswd makes
        }
    }
    if (t > 1000 || p > 1000) {
        return false;
    }
    bytes = 128 * r * (std::uint64_t{1} << n_log2) * (t + 1);
    return true;
}

std::string mebibytes(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

// Whether one check of `hash` costs about what the limits allow.
bool hash_cost_fits(const std::string &hash, std::string &error) {
    const char *text = hash.c_str();
    if (starts_with(text, "$y$") || starts_with(text, "$gy$")) {
        std::uint64_t bytes = 0;
        if (!yescrypt_cost(text + (text[1] == 'y' ? 3 : 4), bytes)) {
            error = std::string("the yescrypt hash has parameters this service does not take") +
                    kHowToFit;
            return false;
        }
        if (bytes > kMaxYescryptBytes) {
            error = "the password hash costs " + mebibytes(bytes) +
                    " for every login, wrong ones too; the most taken is " +
                    mebibytes(kMaxYescryptBytes) + kHowToFit;
            return false;
        }
        return true;
    }
    if (starts_with(text, "$5$") || starts_with(text, "$6$")) {
        unsigned long rounds = 5000;
        if (starts_with(text + 3, "rounds=")) {
            rounds = std::strtoul(text + 10, nullptr, 10);
        }
        if (rounds > kMaxShaRounds) {
            error = "the password hash asks for " + std::to_string(rounds) +
                    " rounds for every login, wrong ones too; the most taken is " +
                    std::to_string(kMaxShaRounds) + kHowToFit;
            return false;
        }
        return true;
    }
    if (starts_with(text, "$2b$") || starts_with(text, "$2y$") || starts_with(text, "$2a$")) {
        const unsigned cost = static_cast<unsigned>(std::strtoul(text + 4, nullptr, 10));
        if (cost > kMaxBcryptCost) {
            error = "the bcrypt hash has cost " + std::to_string(cost) + "; the most taken is " +
                    std::to_string(kMaxBcryptCost) + kHowToFit;
            return false;
        }
        return true;
    }
    error = std::string(
                "the password hash is of a kind whose cost this service cannot tell "
                "(it takes yescrypt, SHA-512, SHA-256 and bcrypt)") +
            kHowToFit;
    return false;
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
        if (!hash_cost_fits(settings.password_hash, error)) {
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
