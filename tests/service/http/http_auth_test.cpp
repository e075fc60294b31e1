// The authenticator's pool: remembered credentials are answered at once while
// every worker and queue place is taken by wrong passwords, and a check that
// finds no place is answered "busy" at once rather than held.
#include "http/http_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http_request.h"

namespace calvendra::service::http {
namespace {

// "correct horse", hashed by mkpasswd (yescrypt).
constexpr const char kHash[] =
    "$y$j9T$JOn7S1Z6frtsX/Gls53mD0$/PGQTQSmEA09w0dUD2.2sCN7mrBf8qcodMBKZV/xe0.";

TEST(Authenticator, RememberedCredentialsNeverWaitBehindWrongPasswords) {
    AuthSettings settings;
    settings.basic_user = "viewer";
    settings.password_hash = kHash;
    std::string error;
    ASSERT_TRUE(check_auth_settings(settings, error)) << error;
    std::atomic<int> answered{0}, refused{0};
    {
        Authenticator auth(settings);
        const std::string right = basic_credentials("viewer:correct horse");
        ASSERT_EQ(auth.check(right.c_str(), "10.0.0.1"), Authenticator::Verdict::allowed);

        // Wrong passwords from many addresses, faster than any check ends.
        const std::string wrong = basic_credentials("viewer:wrong horse");
        int queued = 0, busy = 0;
        for (int i = 0; i < 40; ++i) {
            const auto now = auth.check_async(wrong.c_str(), "10.1.0." + std::to_string(i),
                                              [&](Authenticator::Verdict v) {
                                                  refused += v == Authenticator::Verdict::refused;
                                                  ++answered;
                                              });
            if (!now) {
                ++queued;
            } else {
                ASSERT_EQ(*now, Authenticator::Verdict::busy) << i;
                ++busy;
            }
        }
        EXPECT_LE(queued, static_cast<int>(Authenticator::kWorkers + Authenticator::kQueued));
        EXPECT_GE(busy, 1) << "every wrong password was queued";
        // Meanwhile the user who logged in is answered at once.
        const auto known = auth.check_async(right.c_str(), "10.0.0.1", [](auto) {});
        ASSERT_TRUE(known) << "remembered credentials waited for a worker";
        EXPECT_EQ(*known, Authenticator::Verdict::allowed);
        // Two at a time from one address: a third finds no place.
        Authenticator fresh(settings);
        int from_one = 0;
        for (int i = 0; i < 3; ++i) {
            from_one += !fresh.check_async(wrong.c_str(), "10.2.0.1", [](auto) {});
        }
        EXPECT_EQ(from_one, static_cast<int>(Authenticator::kPerAddressInFlight));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered < queued && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(answered.load(), queued) << "queued checks unanswered after 30 s";
    }
    // Every queued check was answered once, wrong.
    EXPECT_EQ(refused.load(), answered.load());
}

}  // namespace
}  // namespace calvendra::service::http
