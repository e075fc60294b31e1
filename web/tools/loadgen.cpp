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
    std::size_t frames = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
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
    for (auto &reader : readers) {
        if (!reader.open(port)) {
            std::fprintf(stderr, "loadgen: cannot connect to 127.0.0.1:%d\n", port);
            return 1;
        }
    }
    // Let every stream deliver its first frame before counting.
    for (auto &reader : readers) {
        reader.pump(Millis(300));
    }
    const long long seq_before = status_seq(port);
    std::vector<ClientResult> results(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < readers.size(); ++c) {
        threads.emplace_back([&, c] {
            const std::size_t skip = readers[c].seqs().size();
            readers[c].pump(Millis(seconds * 1000));
            const auto &seqs = readers[c].seqs();
            results[c].frames = seqs.size() - skip;
            if (results[c].frames > 0) {
                results[c].first = seqs[skip];
                results[c].last = seqs.back();
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    const long long seq_after = status_seq(port);
    const double produced = static_cast<double>(seq_after - seq_before) / seconds;
    std::size_t least = SIZE_MAX;
    std::size_t total = 0;
    for (const auto &r : results) {
        least = std::min(least, r.frames);
        total += r.frames;
    }
    std::printf(
        "clients %d, %d s: sensor produced %.1f frames/s; delivered per client: "
        "mean %.1f/s, lowest %.1f/s (%.1f%% of produced)\n",
        clients, seconds, produced, static_cast<double>(total) / clients / seconds,
        static_cast<double>(least) / seconds,
        produced > 0 ? 100.0 * least / seconds / produced : 0.0);
    return 0;
}
