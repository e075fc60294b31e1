// A stand-in for the sensor behind the loop's seam: it answers set-up and
// reads from a script, at a pace the test chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/sensor_loop.h"

namespace calvendra::service::core {

class ScriptedSensor : public ThermalSensor {
  public:
    // Results of the first set-ups and reads; once used up, set-up gives 0 and
    // reads alternate sub-pages 0 and 1.
    std::deque<int> set_up_results;
    std::deque<int> read_results;
    std::chrono::microseconds read_time{0};  // each read takes this long
    float scene = 20.0f;                     // temperature of every pixel read
    std::atomic<bool> stalled{false};        // data-ready stays low: reads time out

    // Each set-up that works reads the EEPROM anew: a header of its own,
    // whose first EEPROM word counts the set-ups.
    int set_up() override {
        ++set_ups;
        const int result = next(set_up_results, 0);
        if (result >= 0) {
            auto header = std::make_shared<recording::Header>();
            header->eeprom[0] = static_cast<std::uint16_t>(set_ups.load());
            std::lock_guard<std::mutex> lock(mutex_);
            header_ = header;
        }
        return result;
    }

    std::shared_ptr<const recording::Header> header() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return header_;
    }

    SubPageRead read_subpage(std::chrono::milliseconds timeout, float *to) override {
        SubPageRead read;
        if (stalled) {
            std::this_thread::sleep_for(timeout);
            read.timed_out = true;
            return read;
        }
        if (read_time.count() > 0) {
            std::this_thread::sleep_for(read_time);
        }
        const int status = next(read_results, reads % 2);
        ++reads;
        read.record.status = status;
        read.record.sequence = static_cast<std::uint32_t>(reads.load());
        if (status >= 0) {
            for (int n = 0; n < kPixelCount; ++n) {
                if (((n / 32 + n % 32) % 2) == status) {
                    to[n] = scene + static_cast<float>(reads);
                }
            }
            read.ambient = 30.0f;
            read.vdd = 3.3f;
        }
        return read;
    }

    std::atomic<int> set_ups{0};
    std::atomic<int> reads{0};

  private:
    int next(std::deque<int> &script, int otherwise) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (script.empty()) {
            return otherwise;
        }
        const int result = script.front();
        script.pop_front();
        return result;
    }
    mutable std::mutex mutex_;
    std::shared_ptr<const recording::Header> header_ = std::make_shared<recording::Header>();
};

}  // namespace calvendra::service::core
