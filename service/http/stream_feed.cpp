#include "http/stream_feed.h"

#include <microhttpd.h>

namespace calvendra::service::http {

void StreamFeed::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            return;
        }
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void StreamFeed::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    resume_all();
}

bool StreamFeed::park(MHD_Connection *connection) {
    // Suspended under the lock, so a wake-up never resumes a connection that
    // is not suspended yet.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return false;
    }
    MHD_suspend_connection(connection);
    parked_.push_back(connection);
    return true;
}

std::size_t StreamFeed::parked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
}

void StreamFeed::resume_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MHD_Connection *connection : parked_) {
        MHD_resume_connection(connection);
    }
    parked_.clear();
}

void StreamFeed::run() {
    std::uint64_t seen = hub_.latest_seq();
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        // Waking on a frame or on the tick; a closed hub returns at once, so
        // the tick paces the loop then.
        const auto frame = hub_.wait_next(seen, kTick);
        if (frame) {
            seen = hub_.latest_seq();
        } else if (hub_.closed()) {
            std::this_thread::sleep_for(kTick);
        }
        resume_all();
    }
}

}  // namespace calvendra::service::http
