/*
 * Decides whether a request's Authorization header lets it in, by bearer token or by Basic user
 * and password. Tokens and remembered headers are settled on the caller's thread; other passwords
 * are queued for worker threads, since hashing is slow on purpose. Each address string has a
 * record of its running checks and failures: check_password() raises in_flight, record() lowers it
 * and sets the back-off. mutex_ guards those records and the queue, remembered_mutex_ the accepted
 * headers. check_auth_settings() has to pass the settings first, as the Authenticator does not
 * check them itself.
 */
#include "http/http_auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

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
// bcrypt's cost is an exponent: each step up doubles the work, 10 standing for 1024 rounds.
constexpr unsigned kMaxBcryptCost = 10;
const char *const kHowToFit =
    "; make one that fits with mkpasswd -m yescrypt (its default cost, -R 5, takes 16 MiB; "
    "-R 6, 32 MiB, is the most taken)";

// crypt's own alphabet: '.' is 0 and 'z' is 63, unlike the base64 in frame_codec.cpp. The test of
// c keeps strchr from matching the terminating NUL, so the end of the hash reads as -1.
int base64_value(char c) {
    static const char alphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const char *found = c ? std::strchr(alphabet, c) : nullptr;
    return found ? static_cast<int>(found - alphabet) : -1;
}

// yescrypt's variable-length numbers in its parameter field; false when
// the text is not one.
bool decode_yescrypt_number(const char *&text, std::uint64_t minimum, std::uint64_t &value) {
    // The first character tells how many follow. Up to 47 it is the whole number; 48 to 55 start a
    // two-character one, 56 to 59 a three-character one, and so on. Each longer form begins where
    // the shorter one ends: "j" is 47, and "k." adds 48 for the numbers passed over, then 0 and 0,
    // so 48. `minimum` is added on top.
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
    // A '$' here ends the parameters; otherwise `have` is a bit set of the optional ones that
    // follow: 1 for p, 2 for t, 3 for both, in that order.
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
    // The parameters "j9T" read as n_log2 12 and r 32: 128 * 32 * 4096 is 16 MiB. Each unit of t
    // adds that much again to the count.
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
    // Starts at 1 for unequal lengths, as missing bytes read as 0: "ab" and "ab" plus a NUL would
    // otherwise be equal.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    // No early exit, so the number of steps depends on the longer length, not on where the strings
    // differ.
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
    // basic_matches() splits at the first ':', so such a user could never log in.
    if (settings.basic_user.find(':') != std::string::npos) {
        error = "the basic auth user name must not contain ':'";
        return false;
    }
    if (!settings.password_hash.empty()) {
        const int verdict = crypt_checksalt(settings.password_hash.c_str());
        // hash_cost_fits() tells the methods apart by their '$' prefix, so a hash without one
        // stops here.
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

Authenticator::Authenticator(AuthSettings settings) : settings_(std::move(settings)) {
    // Only passwords go through the queue, so without Basic no thread is needed.
    if (settings_.basic()) {
        for (std::size_t i = 0; i < kWorkers; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }
}

Authenticator::~Authenticator() {
    {
        // Set under the lock: a worker between its test of stopping_ and its sleep would otherwise
        // miss the notification, and join() would never return.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &worker : workers_) {
        worker.join();
    }
}

bool Authenticator::basic_matches(const std::string &credentials) const {
    std::vector<std::uint8_t> bytes;
    if (credentials.size() > 1024 || !decode_base64(credentials, bytes)) {
        return false;
    }
    const std::string pair(bytes.begin(), bytes.end());
    const std::size_t colon = pair.find(':');
    // A NUL would end the password early where crypt(3) reads it.
    if (colon == std::string::npos || pair.find('\0') != std::string::npos) {
        return false;
    }
    const std::string user = pair.substr(0, colon);
    const std::string password = pair.substr(colon + 1);
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    // The stored hash serves as the setting: crypt_r takes method, cost and salt from it, so the
    // right password gives the same string back.
    const char *hash = crypt_r(password.c_str(), settings_.password_hash.c_str(), data.get());
    // crypt_r gives a string starting with '*' on failure, never the hash.
    const bool password_ok =
        hash != nullptr && hash[0] != '*' && constant_time_equal(hash, settings_.password_hash);
    // Compared whatever the password gave, and after the hashing, so a wrong user is not answered
    // sooner than a wrong password.
    const bool user_ok = constant_time_equal(user, settings_.basic_user);
    return password_ok && user_ok;
}

bool Authenticator::remembered(const std::string &header) const {
    std::lock_guard<std::mutex> lock(remembered_mutex_);
    bool found = false;
    for (const std::string &known : remembered_) {
        // The comparison stands first so that || cannot skip it once a match is found; the length
        // of the scan does not show which entry matched.
        found = constant_time_equal(header, known) || found;
    }
    return found;
}

void Authenticator::remember(const std::string &header) {
    std::lock_guard<std::mutex> lock(remembered_mutex_);
    for (const std::string &known : remembered_) {
        if (known == header) {
            return;
        }
    }
    // Drops the one stored first, however lately used; its next use is hashed again.
    if (remembered_.size() >= kRememberedHeaders) {
        remembered_.pop_front();
    }
    remembered_.push_back(header);
}

void Authenticator::work() {
    for (;;) {
        std::unique_ptr<Job> job;
        std::deque<std::unique_ptr<Job>> left;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                // The first worker to see stopping_ takes the whole queue and fails each job in
                // it, so that waiting callers get an answer; the others find it empty.
                left.swap(jobs_);
            } else {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        // From here on mutex_ is free: done() calls record(), which locks it, and hashing under it
        // would hold up every other password check.
        if (!job) {
            for (auto &unchecked : left) {
                unchecked->done(false);
            }
            return;
        }
        job->done(basic_matches(job->credentials));
    }
}

void Authenticator::record(const std::string &address, bool success) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = failures_.find(address);
    if (found == failures_.end()) {
        return;
    }
    Failures &f = found->second;
    --f.in_flight;
    if (success) {
        f.count = 0;
        f.wait_until = {};
    } else if (++f.count >= kFailuresBeforeBackOff) {
        // At the threshold the wait is 1 s, then 2, 4 and so on; six doublings, 64 s, is the most
        // computed, and kLongestBackOff caps the result.
        const unsigned doublings = std::min(f.count - kFailuresBeforeBackOff, 6u);
        const auto wait =
            std::min<Clock::duration>(std::chrono::seconds(1 << doublings), kLongestBackOff);
        f.wait_until = Clock::now() + wait;
    }
    f.last = Clock::now();
    // A success while another check runs keeps the entry, as that check still has to lower
    // in_flight in it.
    if (f.count == 0 && f.in_flight == 0) {
        failures_.erase(found);
    }
}

// Either returns a verdict at once and never calls `done`, or returns nullopt and leaves the call
// to a worker.
std::optional<Authenticator::Verdict> Authenticator::check_password(const std::string &header,
                                                                    const std::string &address,
                                                                    Done done) {
    auto job = std::make_unique<Job>();
    job->credentials = header.substr(6);
    // Copies header and address, as the job outlives this call. Runs on a worker; the failure
    // count and the remembered header are up to date before the caller hears the verdict.
    job->done = [this, header, address, done = std::move(done)](bool matched) {
        record(address, matched);
        if (matched) {
            remember(header);
        }
        done(matched ? Verdict::allowed : Verdict::refused);
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        auto found = failures_.find(address);
        // These tests and the ++in_flight below share one lock, so requests arriving together
        // cannot slip past a limit.
        if (found != failures_.end() && now < found->second.wait_until) {
            return Verdict::throttled;
        }
        if (found != failures_.end() && found->second.in_flight >= kPerAddressInFlight) {
            return Verdict::busy;
        }
        if (jobs_.size() >= kQueued) {
            return Verdict::busy;
        }
        if (found == failures_.end()) {
            if (failures_.size() >= kTrackedAddresses) {
                // Forget the address idle longest; one without checks running.
                auto oldest = failures_.end();
                for (auto i = failures_.begin(); i != failures_.end(); ++i) {
                    if (i->second.in_flight == 0 &&
                        (oldest == failures_.end() || i->second.last < oldest->second.last)) {
                        oldest = i;
                    }
                }
                // Every tracked address has a check running; dropping one would lose its count, so
                // the newcomer is turned away.
                if (oldest == failures_.end()) {
                    return Verdict::busy;
                }
                failures_.erase(oldest);
            }
            found = failures_.emplace(address, Failures{}).first;
        }
        ++found->second.in_flight;
        found->second.last = now;
        jobs_.push_back(std::move(job));
    }
    work_ready_.notify_one();
    return std::nullopt;
}

std::chrono::seconds Authenticator::retry_after(const std::string &address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = failures_.find(address);
    if (found == failures_.end()) {
        return std::chrono::seconds(1);
    }
    const auto left = found->second.wait_until - Clock::now();
    // Rounded up, as 1.2 s left must read 2, and at least 1, since the wait may be over already.
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
}

Authenticator::Verdict Authenticator::check(const char *authorization, const std::string &address) {
    std::promise<Verdict> later;
    std::future<Verdict> result = later.get_future();
    const auto now = check_async(authorization, address,
                                 [&later](Verdict verdict) { later.set_value(verdict); });
    // If the verdict came at once, the promise is never set and get() would wait for ever.
    return now ? *now : result.get();
}

std::optional<Authenticator::Verdict> Authenticator::check_async(const char *authorization,
                                                                 const std::string &address,
                                                                 Done done) {
    if (!settings_.enabled()) {
        return Verdict::allowed;
    }
    if (authorization == nullptr || authorization[0] == '\0') {
        return Verdict::missing;
    }
    // Scheme names are case-insensitive; one or more spaces follow.
    const char *space = std::strchr(authorization, ' ');
    // Without a space the scheme stays empty, matches nothing, and the header is refused at the
    // end.
    const std::string scheme(authorization, space ? space : authorization);
    const char *value = space ? space + std::strspn(space, " ") : "";
    if (!settings_.bearer_token.empty() && strcasecmp(scheme.c_str(), "Bearer") == 0) {
        return constant_time_equal(value, settings_.bearer_token) ? Verdict::allowed
                                                                  : Verdict::refused;
    }
    if (settings_.basic() && strcasecmp(scheme.c_str(), "Basic") == 0) {
        // Remembered under its canonical form, so that "basic  x" is "Basic x".
        const std::string header = std::string("Basic ") + value;
        // Looked up before the back-off, so a header that passed once is let in even while its
        // address is throttled.
        if (remembered(header)) {
            return Verdict::allowed;
        }
        return check_password(header, address, std::move(done));
    }
    return Verdict::refused;
}

std::string address_key(const struct sockaddr *address) {
    if (address == nullptr) {
        return "";
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family != AF_INET6) {
        return "";
    }
    in6_addr v6 = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    // An IPv4 client met through an IPv6 socket gets the same key as through an IPv4 one: its
    // address is the last four bytes.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    // One subscriber commonly holds a whole /64 and can change the low 64 bits at will, so
    // addresses that differ only there share a key.
    std::memset(&v6.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

std::string Authenticator::challenge() const {
    // With both set only Basic is announced, though check_async() takes the token as well.
    if (settings_.basic()) {
        return "Basic realm=\"calvendra\", charset=\"UTF-8\"";
    }
    return "Bearer realm=\"calvendra\"";
}

}  // namespace calvendra::service::http
