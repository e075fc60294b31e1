#include "core/frame_hub.h"

#include <algorithm>

namespace calvendra::service::core {

void FrameHub::publish(const float *to, int subpage, float ambient) {
    ThermalFrame frame;
    std::copy(to, to + kPixelCount, frame.to.begin());
    frame.subpage = subpage;
    frame.ambient = ambient;
    publish(std::move(frame));
}

void FrameHub::publish(ThermalFrame fresh) {
    // Build and run the publish step outside the lock: clients only ever wait on a pointer swap.
    auto frame = std::make_shared<ThermalFrame>(std::move(fresh));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        frame->seq = seq_ + 1;
    }
    // Only the sensor thread publishes, so seq_ cannot move in between.
    clean(*frame);
    if (const PublishStep step = publish_step_.load()) {
        step(*frame);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seq_ = frame->seq;
        history_.push_back(std::move(frame));
        if (history_.size() > kHistory) {
            history_.pop_front();
        }
    }
    published_.notify_all();
}

void FrameHub::set_cleaning(const denoise::FilterSettings &settings, denoise::Pattern pattern) {
    cleaning_.reset();
    if (settings.temporal || settings.motion_aware) {
        cleaning_ = std::make_unique<denoise::FrameFilter>(settings);
    }
    pattern_ = pattern;
}

void FrameHub::clean(ThermalFrame &frame) {
    if (cleaning_ && (frame.subpage == 0 || frame.subpage == 1)) {
        cleaning_->update(frame.to.data(), frame.subpage, pattern_, frame.picture.data());
    } else {
        frame.picture = frame.to;
    }
}

std::shared_ptr<const ThermalFrame> FrameHub::wait_next(std::uint64_t after,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    published_.wait_for(lock, timeout, [&] { return closed_ || seq_ > after; });
    if (closed_ || seq_ <= after) {
        return nullptr;
    }
    const std::uint64_t oldest = history_.front()->seq;
    if (after == 0 || after + 1 < oldest) {
        return history_.back();
    }
    return history_[after + 1 - oldest];
}

std::shared_ptr<const ThermalFrame> FrameHub::latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.empty() ? nullptr : history_.back();
}

std::uint64_t FrameHub::latest_seq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

void FrameHub::set_header(std::shared_ptr<const recording::Header> header) {
    // A new start-up may be a new sensor: no history carries over. The
    // publishing thread sets the header, so the filter is its own here.
    if (cleaning_) {
        cleaning_->reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    header_ = std::move(header);
}

std::shared_ptr<const recording::Header> FrameHub::header() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return header_;
}

void FrameHub::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    published_.notify_all();
}

bool FrameHub::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace calvendra::service::core
