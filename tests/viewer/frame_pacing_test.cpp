/*
 * Checks how the viewer waits out a frame. The first two tests pin down the arithmetic: the delay
 * that remains after some elapsed time, and the elapsed time between two timespecs. The
 * SleepResuming tests then follow sleep_resuming through interruptions, mostly with
 * scripted_nanosleep in place of the system call. That fake shares the globals script and requests
 * with the tests, so a test sets the one and clears the other before it sleeps. The last test uses
 * the real call and a real signal.
 */
#include "viewer/frame_pacing.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The delay is 16475 minus the elapsed microseconds, never below zero: 16475 - 10000 = 6475, while
// 16476 gives 0 rather than -1.
TEST(FramePacing, DelayMakesUpTheFrameTime) {
    struct {
        std::int64_t elapsed;
        std::int64_t delay;
    } const cases[] = {
        {10000, 6475}, {0, 16475}, {16474, 1}, {16475, 0}, {16476, 0}, {1000000, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pacing_delay_microseconds(c.elapsed), c.delay) << "elapsed " << c.elapsed;
    }
}

// Nanoseconds may run backwards across a second: from 5 s 999999999 ns to 6 s 999 ns is 1000 ns,
// hence 1 microsecond.
TEST(FramePacing, ElapsedTruncatesToWholeMicroseconds) {
    struct {
        timespec start;
        timespec end;
        std::int64_t microseconds;
    } const cases[] = {
        {{7, 0}, {7, 16474500}, 16474},  // half a microsecond short still sleeps 1
        {{7, 100}, {7, 10000100}, 10000},
        {{5, 999999000}, {6, 9999000}, 10000},  // across a second boundary
        {{5, 999999999}, {6, 999}, 1},
        {{3, 0}, {5, 0}, 2000000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(elapsed_microseconds(c.start, c.end), c.microseconds)
            << c.start.tv_sec << "." << c.start.tv_nsec << " to " << c.end.tv_sec << "."
            << c.end.tv_nsec;
    }
}

// A scripted nanosleep: each call is recorded and answers from the script.
struct scripted_sleep_step {
    int result;
    int error;
    timespec remaining;
};
std::vector<scripted_sleep_step> script;
std::vector<timespec> requests;

int scripted_nanosleep(const timespec *request, timespec *remaining) {
    // Recorded before the script is consulted, so the index of this call is the new size less one.
    // Calls past the end of the script succeed and leave remaining untouched.
    requests.push_back(*request);
    const std::size_t call = requests.size() - 1;
    if (call >= script.size()) {
        return 0;
    }
    *remaining = script[call].remaining;
    errno = script[call].error;
    return script[call].result;
}

::testing::AssertionResult same_time(const timespec &a, const timespec &b) {
    if (a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a.tv_sec << " s " << a.tv_nsec << " ns vs " << b.tv_sec
                                         << " s " << b.tv_nsec << " ns";
}

TEST(SleepResuming, InterruptedSleepAsksForTheRemainder) {
    script = {{-1, EINTR, {0, 4000000}}, {-1, EINTR, {0, 1500}}};
    requests.clear();
    EXPECT_EQ(sleep_resuming(6475, scripted_nanosleep), 0);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(same_time(requests[0], {0, 6475000}));
    EXPECT_TRUE(same_time(requests[1], {0, 4000000}));
    EXPECT_TRUE(same_time(requests[2], {0, 1500}));
}

TEST(SleepResuming, OtherFailureEndsTheSleep) {
    script = {{-1, EINVAL, {0, 0}}};
    requests.clear();
    EXPECT_EQ(sleep_resuming(6475, scripted_nanosleep), -1);
    EXPECT_EQ(requests.size(), 1u);
}

TEST(SleepResuming, SplitsSecondsAndNanoseconds) {
    script.clear();
    requests.clear();
    // 2500001 microseconds split into 2 s and 500001 microseconds, which is 500001000 ns; tv_nsec
    // has to stay below one second.
    EXPECT_EQ(sleep_resuming(2500001, scripted_nanosleep), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(same_time(requests[0], {2, 500001000}));
}

std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen++;
}

// A real signal from another thread interrupts the real nanosleep; the sleep
// must still last the whole time asked for.
TEST(SleepResuming, RealSignalDuringSleepStillSleepsTheWholeTime) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // The handler has to be in place before the sender starts, because the default action of
    // SIGUSR1 ends the process.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    signals_seen = 0;
    // Taken on the test's own thread, so that pthread_kill interrupts the thread that sleeps and
    // not the sender.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> sleeping_done{false};
    std::thread sender([&] {
        // Three signals 20 ms apart fall early in the 300 ms sleep; the flag ends the loop if the
        // sleep returns first.
        for (int i = 0; i < 3 && !sleeping_done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!sleeping_done) {
                pthread_kill(sleeper, SIGUSR1);
            }
        }
    });
    constexpr std::int64_t sleep_us = 300000;
    const timespec before = monotonic_now();
    const int result = sleep_resuming(sleep_us);
    const timespec after = monotonic_now();
    sleeping_done = true;
    const int seen_while_sleeping = signals_seen;
    // Joined before the old action is restored, since a signal sent late would otherwise meet that
    // action instead of count_signal.
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, 0);
    EXPECT_GE(seen_while_sleeping, 1) << "no signal reached the sleep";
    EXPECT_GE(elapsed_microseconds(before, after), sleep_us);
}

}  // namespace
