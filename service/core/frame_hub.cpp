/*
 * Numbers the frames and keeps the newest ones for readers that poll or wait. With cleaning off,
 * publish commits a frame on the caller's thread; with it on, the frame passes through a bounded
 * queue to one worker thread, which fills the picture and then commits. The queue and the history
 * have separate mutexes, and neither is taken while the other is held. set_cleaning swaps the
 * intake without a lock, so it has to come before publishing starts.
 */
#include "core/frame_hub.h"

#include <algorithm>

namespace calvendra::service::core {

// Frames on their way from the sensor thread to the cleaning thread, in
// order; a null entry asks the filter to forget its history first.
struct FrameHub::Intake {
    Intake(const denoise::FilterSettings &settings, denoise::Pattern reading_pattern)
        : filter(settings), pattern(reading_pattern) {}

    denoise::FrameFilter filter;  // the cleaning thread's own
    denoise::Pattern pattern;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::shared_ptr<ThermalFrame>> frames;
    bool stopping = false;
    std::thread thread;

    void push(std::shared_ptr<ThermalFrame> frame) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Bounded like the history: a cleaner that fell this far behind
            // drops the oldest rather than holding the sensor up.
            if (frames.size() >= kHistory) {
                frames.pop_front();
            }
            frames.push_back(std::move(frame));
        }
        arrived.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // clean_frames looks at this before the queue, so frames still waiting at a stop are
            // discarded.
            stopping = true;
        }
        arrived.notify_one();
        // close() and the destructor can both lead here; after the first join the thread is no
        // longer joinable and the second call passes through.
        if (thread.joinable()) {
            thread.join();
        }
    }
};

FrameHub::FrameHub() = default;

FrameHub::~FrameHub() {
    close();
}

void FrameHub::publish(const float *to, int subpage, float ambient) {
    ThermalFrame frame;
    std::copy(to, to + kPixelCount, frame.to.begin());
    frame.subpage = subpage;
    frame.ambient = ambient;
    publish(std::move(frame));
}

void FrameHub::publish(ThermalFrame fresh) {
    auto frame = std::make_shared<ThermalFrame>(std::move(fresh));
    if (intake_) {
        intake_->push(std::move(frame));
        return;
    }
    frame->picture = frame->to;
    commit(std::move(frame));
}

void FrameHub::commit(std::shared_ptr<ThermalFrame> frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        // Numbered under the same lock as the append, so neighbours in the history differ by
        // exactly 1; pick turns a number into an index on that basis.
        frame->seq = ++seq_;
        history_.push_back(std::move(frame));
        if (history_.size() > kHistory) {
            history_.pop_front();
        }
    }
    published_.notify_all();
}

void FrameHub::set_cleaning(const denoise::FilterSettings &settings, denoise::Pattern pattern) {
    if (intake_) {
        intake_->stop();
        intake_.reset();
    }
    if (settings.temporal || settings.motion_aware) {
        intake_ = std::make_unique<Intake>(settings, pattern);
        // Started only once intake_ is set, because clean_frames dereferences it at once.
        intake_->thread = std::thread([this] { clean_frames(); });
    }
}

void FrameHub::clean_frames() {
    Intake &intake = *intake_;
    std::unique_lock<std::mutex> lock(intake.mutex);
    while (true) {
        intake.arrived.wait(lock, [&] { return intake.stopping || !intake.frames.empty(); });
        if (intake.stopping) {
            return;
        }
        std::shared_ptr<ThermalFrame> frame = std::move(intake.frames.front());
        intake.frames.pop_front();
        // The filter and commit run without the queue's lock, so push can add frames during a slow
        // pass.
        lock.unlock();
        if (!frame) {
            intake.filter.reset();
        } else if (frame->subpage == 0 || frame->subpage == 1) {
            intake.filter.update(frame->to.data(), frame->subpage, intake.pattern,
                                 frame->picture.data());
            commit(std::move(frame));
        } else {
            // Any other sub-page number bypasses the filter and leaves its history as it was.
            frame->picture = frame->to;
            commit(std::move(frame));
        }
        lock.lock();
    }
}

// Since seq_ is above `after`, at least one frame was committed and front() exists. With frames 5
// to 20 held, `after` 5 gives index 5 + 1 - 5 = 1, which is frame 6; `after` 3 wants frame 4,
// already gone, and gets frame 20.
std::shared_ptr<const ThermalFrame> FrameHub::pick(std::uint64_t after) const {
    if (closed_ || seq_ <= after) {
        return nullptr;
    }
    const std::uint64_t oldest = history_.front()->seq;
    if (after == 0 || after + 1 < oldest) {
        return history_.back();
    }
    return history_[after + 1 - oldest];
}

std::shared_ptr<const ThermalFrame> FrameHub::wait_next(std::uint64_t after,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping too, so a frame that is already there returns
    // without a wait; on a time-out pick finds nothing newer and gives null.
    published_.wait_for(lock, timeout, [&] { return closed_ || seq_ > after; });
    return pick(after);
}

std::shared_ptr<const ThermalFrame> FrameHub::next_after(std::uint64_t after) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pick(after);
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
    // A new start-up may be a new sensor: no history carries over. The marker
    // goes through the intake so that it falls between the right frames.
    if (intake_) {
        intake_->push(nullptr);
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
    if (intake_) {
        // Called with mutex_ released: the worker may be inside commit, which needs that mutex,
        // and stop waits for the worker to end.
        intake_->stop();
    }
}

bool FrameHub::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace calvendra::service::core
