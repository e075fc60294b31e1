// Measures how many of the frames the sensor produces reach each of N stream
// clients on this machine:
//   calvendra-web-loadgen --port 8640 --clients 10 --seconds 10
// Loopback only; bounded in clients and time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

using namespace calvendra::web;

namespace {

long long status_seq(int port) {
    const auto reply = http_get(port, "/status");
    if (!reply || reply->status != 200) {
        return -1;
    }
    const std::size_t at = reply->body.find("\"seq\":");
    return at == std::string::npos ? -1 : std::atoll(reply->body.c_str() + at + 6);
}

struct ClientResult {
    std::size_t frames = 0;  // frames of the measured window received
    bool refused = false;    // turned away (too many clients)
};

}  // namespace

int main(int argc, char **argv) {
    int port = 8640;
    int clients = 1;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--port") {
            port = value;
        } else if (name == "--clients") {
            clients = std::clamp(value, 1, 256);
        } else if (name == "--seconds") {
            seconds = std::clamp(value, 1, 60);
        }
    }
    std::vector<StreamReader> readers(static_cast<std::size_t>(clients));
    for (std::size_t c = 0; c < readers.size(); ++c) {
        // Each client from a loopback address of its own (127.0.1.1, ...), as
        // separate machines would be: the server limits connections per address.
        const std::string source =
            "127.0." + std::to_string(1 + c / 250) + "." + std::to_string(1 + c % 250);
        if (!readers[c].open(port, 0, source.c_str())) {
            std::fprintf(stderr, "loadgen: cannot connect to 127.0.0.1:%d from %s\n", port,
                         source.c_str());
            return 1;
        }
    }
    // Every client reads throughout; the window is the second to the last but
    // one of that time, as told by the server's frame counter.
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < readers.size(); ++c) {
        threads.emplace_back([&, c] { readers[c].pump(Millis((seconds + 2) * 1000)); });
    }
    std::this_thread::sleep_for(Millis(1000));
    const long long seq_before = status_seq(port);
    std::this_thread::sleep_for(Millis(seconds * 1000));
    const long long seq_after = status_seq(port);
    for (auto &thread : threads) {
        thread.join();
    }
    std::vector<ClientResult> results(readers.size());
    int refused = 0;
    for (std::size_t c = 0; c < readers.size(); ++c) {
        results[c].refused = readers[c].status() != 200;
        refused += results[c].refused;
        for (std::uint64_t seq : readers[c].seqs()) {
            const auto s = static_cast<long long>(seq);
            results[c].frames += s > seq_before && s <= seq_after;
        }
    }
    if (seq_before < 0 || seq_after < 0) {
        std::fprintf(stderr, "loadgen: no status from the server\n");
        return 1;
    }
    const double produced = static_cast<double>(seq_after - seq_before) / seconds;
    const int served = clients - refused;
    if (served == 0) {
        std::printf("clients %d: all refused\n", clients);
        return 1;
    }
    std::size_t least = SIZE_MAX;
    std::size_t total = 0;
    for (const auto &r : results) {
        if (!r.refused) {
            least = std::min(least, r.frames);
            total += r.frames;
        }
    }
    std::printf(
        "clients %d (%d refused), %d s: sensor produced %.1f frames/s; delivered per served "
        "client: mean %.1f/s, lowest %.1f/s (%.1f%% of produced)\n",
        clients, refused, seconds, produced, static_cast<double>(total) / served / seconds,
        static_cast<double>(least) / seconds,
        produced > 0 ? 100.0 * least / seconds / produced : 0.0);
    return 0;
}
