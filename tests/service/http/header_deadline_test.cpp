// The request-header deadline on its own, over a real loopback connection:
// a keep-alive client that asks every half deadline is never cut off, a
// request being answered is not either, and a silent one is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "eventually.h"
#include "http/connection_guard.h"

namespace calvendra::service::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using calvendra::test_support::eventually;

constexpr milliseconds kLimit{400};

// A client socket and the server's end of it.
class LoopbackPair {
  public:
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), size), 0);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        ::close(listener);
    }
    ~LoopbackPair() {
        ::close(client);
        ::close(server);
    }
    // Whether the server's end was shut down: the client reads its end.
    bool cut() const {
        char byte;
        return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
    }

    int client = -1;
    int server = -1;
};

TEST(HeaderDeadline, CountsFromThePreviousAnswerNotFromTheOpening) {
    struct Case {
        const char *name;
        milliseconds asking_every;  // a request begun and answered
        bool answer_pending;        // the last one still being answered
    };
    const Case cases[] = {
        {"asks every half deadline", kLimit / 2, false},
        {"asks every half deadline, then waits on a long answer", kLimit / 2, true},
    };
    for (const Case &c : cases) {
        // The server reports its connections to the table the deadline reads.
        ConnectionTable connections;
        HeaderDeadline deadline(kLimit, connections);
        deadline.start();
        LoopbackPair pair;
        const int token = 0;
        connections.opened(&token, pair.server);
        // Five deadlines of requests, each within half a deadline of the last answer.
        const auto opened = Clock::now();
        while (Clock::now() - opened < 5 * kLimit) {
            const auto asked = Clock::now();
            connections.request_began(&token);
            connections.request_ended(&token);
            ASSERT_FALSE(pair.cut())
                << c.name << ": cut off "
                << std::chrono::duration_cast<milliseconds>(asked - opened).count()
                << " ms after opening";
            std::this_thread::sleep_until(asked + c.asking_every);
        }
        if (c.answer_pending) {
            connections.request_began(&token);
            std::this_thread::sleep_for(3 * kLimit);
            EXPECT_FALSE(pair.cut()) << c.name << ": cut off while its answer was being made";
            EXPECT_EQ(deadline.cut_off(), 0u) << c.name;
            connections.request_ended(&token);
        }
        EXPECT_EQ(deadline.cut_off(), 0u) << c.name;
        // Silent after its last answer: cut off a deadline later.
        EXPECT_TRUE(eventually([&] { return pair.cut(); }, milliseconds(5000)))
            << c.name << ": waited 5 s for a silent connection to be cut off";
        EXPECT_EQ(deadline.cut_off(), 1u) << c.name;
        connections.closed(&token);
        EXPECT_EQ(connections.open(), 0u);
        deadline.stop();
    }
}

}  // namespace
}  // namespace calvendra::service::http
