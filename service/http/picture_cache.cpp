/*
 * Encodes frames as PNG or JPEG and shares each result between the requests for the same frame and
 * options. The first to ask adds an unfinished entry under the mutex and encodes with the mutex
 * released; later ones find the entry and wait for it. A failure is kept like a result, so they
 * get its error without a new attempt.
 */
#include "http/picture_cache.h"

#include <algorithm>

namespace calvendra::service::http {

std::string PictureCache::key_of(PictureFormat format, const PictureRequest &request) {
    // MJPEG parts are the same JPEG bytes as a snapshot: one key for both.
    const std::string source = request.raw ? " raw" : "";
    // The quality is left out because it does not affect a PNG, so requests differing only in it
    // share an entry.
    if (format == PictureFormat::png) {
        return "png " + imaging::describe(request.picture) + source;
    }
    return "jpeg q" + std::to_string(request.quality) + " " + imaging::describe(request.picture) +
           source;
}

// Call with mutex_ held. Finished entries go oldest first until both limits are met: with a limit
// of 100 bytes and entries of 60, 30 and 50, dropping the 60 leaves 80.
void PictureCache::trim() {
    std::size_t bytes = 0;
    for (const auto &entry : entries_) {
        bytes += entry->bytes ? entry->bytes->size() : 0;
    }
    auto it = entries_.begin();
    while ((entries_.size() > kMaxEntries || bytes > kMaxBytes) && it != entries_.end()) {
        // One being encoded stays: its waiters hold it, and it is bounded by
        // the connections that can ask.
        if (!(*it)->done) {
            ++it;
            continue;
        }
        bytes -= (*it)->bytes ? (*it)->bytes->size() : 0;
        it = entries_.erase(it);
    }
}

EncodedPicture PictureCache::get(const core::ThermalFrame &frame, PictureFormat format,
                                 const PictureRequest &request, std::string &error) {
    const std::string key = key_of(format, request);
    std::shared_ptr<Entry> entry;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto &e) {
            return e->seq == frame.seq && e->key == key;
        });
        if (found != entries_.end()) {
            entry = *found;
            finished_.wait(lock, [&] { return entry->done; });
            error = entry->error;
            return entry->bytes;
        }
        entry = std::make_shared<Entry>();
        entry->seq = frame.seq;
        entry->key = key;
        entries_.push_back(entry);
    }
    const imaging::Picture picture =
        imaging::render(core::temperatures_of(frame, request.raw).data(), request.picture);
    std::string failure;
    std::vector<std::uint8_t> bytes;
    if (format == PictureFormat::png) {
        bytes = imaging::encode_png(picture, failure);
        ++png_encodes_;
    } else {
        bytes = imaging::encode_jpeg(picture, request.quality, failure);
        ++jpeg_encodes_;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->done = true;
        entry->error = failure;
        if (!bytes.empty()) {
            entry->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        }
        trim();
    }
    finished_.notify_all();
    error = failure;
    // Our own reference keeps the entry alive even if trim has just dropped it, and a finished
    // entry no longer changes, so no lock is needed.
    return entry->bytes;
}

}  // namespace calvendra::service::http
