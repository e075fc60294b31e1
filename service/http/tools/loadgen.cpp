// Measures how many of the frames the sensor produces reach each of N stream
// clients on this machine:
//   calvendra-web-loadgen --port 8640 --clients 10 --seconds 10
//   calvendra-web-loadgen --port 8640 --clients 10 --seconds 10 --mjpeg
// (--mjpeg: clients of /stream.mjpg, counting its parts, instead of /stream)
// Loopback only; bounded in clients and time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

using namespace calvendra::service::http;

namespace {

// The server's frame counter, or -1 when the request fails, the status is not 200 or the body has
// no such field.
long long status_seq(int port) {
    const auto reply = http_get(port, "/status");
    if (!reply || reply->status != 200) {
        return -1;
    }
    const std::size_t at = reply->body.find("\"seq\":");
    // Skips the six characters of "seq": with its quotes and colon; atoll then stops at the first
    // character that is not a digit.
    return at == std::string::npos ? -1 : std::atoll(reply->body.c_str() + at + 6);
}

// Parts of /stream.mjpg received by one client from `from` to `to`.
std::size_t count_mjpeg_parts(int port, const std::string &source,
                              std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to, bool &refused) {
    LoopbackConnection connection;
    // Assumed refused until a 200 arrives, so a failed connection or an answer without complete
    // headers counts as refused too.
    refused = true;
    if (!connection.connect(port, 0, source.c_str()) ||
        !connection.send_all("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        return 0;
    }
    const std::string boundary = "--calvendraframe\r\n";
    std::string raw;
    std::size_t parts = 0;
    std::size_t scanned = 0;
    while (std::chrono::steady_clock::now() < to) {
        // The short wait lets the loop notice the deadline even when the stream is silent.
        if (!connection.receive(raw, Millis(20))) {
            break;
        }
        // The status is judged only after the blank line that ends the headers has arrived; the 12
        // characters compared cover the protocol and the code.
        if (refused && raw.find("\r\n\r\n") != std::string::npos) {
            refused = raw.compare(0, 12, "HTTP/1.1 200") != 0;
        }
        // Parts that arrive before the window are still searched, to move the scan position on,
        // but add nothing to the count.
        const bool counting = std::chrono::steady_clock::now() >= from;
        for (std::size_t at = raw.find(boundary, scanned); at != std::string::npos;
             at = raw.find(boundary, at + 1)) {
            parts += counting;
            scanned = at + 1;
        }
        // Keep only a tail that could hold the start of a boundary.
        if (raw.size() > 1 << 20) {
            raw.erase(0, raw.size() - boundary.size());
            scanned = 0;
        }
    }
    return parts;
}

struct ClientResult {
    std::size_t frames = 0;  // frames of the measured window received
    bool refused = false;    // turned away (too many clients)
};

std::string source_of(std::size_t c) {
    return "127.0." + std::to_string(1 + c / 250) + "." + std::to_string(1 + c % 250);
}

// Every client reads from the start, but counting begins a second later, so connection set-up
// stays out of the result. The server's counter is read at both ends of the same window.
int measure_mjpeg(int port, int clients, int seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto from = start + Millis(1000);
    const auto to = from + Millis(seconds * 1000);
    std::vector<std::size_t> parts(static_cast<std::size_t>(clients));
    // Chars rather than bools: vector<bool> packs its elements into shared words, and threads
    // writing neighbouring ones would race.
    std::vector<char> refused(parts.size());
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < parts.size(); ++c) {
        // The index is captured by value because the loop goes on changing it. The rest is by
        // reference, which holds because the threads are joined before these locals go away.
        threads.emplace_back([&, c] {
            bool r = false;
            parts[c] = count_mjpeg_parts(port, source_of(c), from, to, r);
            refused[c] = r;
        });
    }
    std::this_thread::sleep_until(from);
    const long long seq_before = status_seq(port);
    std::this_thread::sleep_until(to);
    const long long seq_after = status_seq(port);
    for (auto &thread : threads) {
        thread.join();
    }
    const double produced = static_cast<double>(seq_after - seq_before) / seconds;
    // Starts at the largest value so that the first served client replaces it; the return for no
    // served clients keeps it out of the printed figures.
    std::size_t least = SIZE_MAX;
    std::size_t total = 0;
    int served = 0;
    for (std::size_t c = 0; c < parts.size(); ++c) {
        if (!refused[c]) {
            ++served;
            least = std::min(least, parts[c]);
            total += parts[c];
        }
    }
    if (served == 0) {
        std::printf("mjpeg clients %d: all refused\n", clients);
        return 1;
    }
    // With 320 frames produced in 10 s the rate is 32.0/s; a slowest client with 304 parts gets
    // 30.4/s, which is 95.0%.
    std::printf(
        "mjpeg clients %d (%d refused), %d s: sensor produced %.1f frames/s; parts per served "
        "client: mean %.1f/s, lowest %.1f/s (%.1f%% of produced)\n",
        clients, clients - served, seconds, produced, static_cast<double>(total) / served / seconds,
        static_cast<double>(least) / seconds,
        produced > 0 ? 100.0 * least / seconds / produced : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 8640;
    int clients = 1;
    int seconds = 10;
    bool mjpeg = false;
    // A separate pass, because the loop below stops one short of the end to have a value for each
    // name and would miss a final --mjpeg.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--mjpeg") {
            mjpeg = true;
        }
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--mjpeg") {
            // Stepping back one turns the loop's stride of two into one, as this flag has no value
            // after it.
            --i;
            continue;
        }
        // atoi gives 0 for text that is not a number, which the clamps below raise to 1 for
        // clients and seconds.
        const int value = std::atoi(argv[i + 1]);
        if (name == "--port") {
            port = value;
        } else if (name == "--clients") {
            clients = std::clamp(value, 1, 256);
        } else if (name == "--seconds") {
            seconds = std::clamp(value, 1, 60);
        }
    }
    if (mjpeg) {
        return measure_mjpeg(port, clients, seconds);
    }
    std::vector<StreamReader> readers(static_cast<std::size_t>(clients));
    for (std::size_t c = 0; c < readers.size(); ++c) {
        // Each client from a loopback address of its own (127.0.1.1, ...), as
        // separate machines would be: the server limits connections per address.
        const std::string source = source_of(c);
        // All connections are opened before any reading starts, and a single failure ends the run.
        // A server that answers with another status is handled later, as a refusal.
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
        // Two seconds longer than the window, leaving about one second of reading on each side of
        // it.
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
        // Read only after the joins, when no thread is still using the reader.
        results[c].refused = readers[c].status() != 200;
        refused += results[c].refused;
        for (std::uint64_t seq : readers[c].seqs()) {
            const auto s = static_cast<long long>(seq);
            // Includes the last number but not the first, matching the subtraction used for
            // produced: from 100 to 420 both give 320 frames. Selecting by sequence number makes
            // arrival time irrelevant.
            results[c].frames += s > seq_before && s <= seq_after;
        }
    }
    // Placed after the joins because returning with a joinable std::thread would terminate the
    // program.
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
