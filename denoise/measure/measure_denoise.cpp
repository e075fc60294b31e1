// Measures the service's picture cleaning against the simulated sensor's
// truth: the RMS error of the raw full frames and of the cleaned ones, each
// against the scene at the time of the newest sub-page, on a still noisy
// scene, on the moving default scene, and after a step; and the cost of one
// update. Prints a Markdown table (docs/denoise.md has the figures).
//
//   calvendra-denoise-measure [NOISE_COUNTS]     (default 12, about 1 K)
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "calvendra_sim/calibration.h"
#include "calvendra_sim/physics_source.h"
#include "calvendra_sim/scene.h"
#include "calvendra_sim/sim_bus.h"
#include "denoise/frame_filter.h"
#include "sensor/session.h"

namespace {

using namespace calvendra;
using Frame = std::array<float, denoise::kPixels>;

// Uniform, with a step of `rise` kelvin at `at` seconds.
class StepScene : public sim::Scene {
  public:
    StepScene(double base, double rise, double at) : base_(base), rise_(rise), at_(at) {}
    double temperature(int, int, double t) const override {
        return t >= at_ ? base_ + rise_ : base_;
    }

  private:
    double base_, rise_, at_;
};

// A hot bar, four columns wide, sweeping across the array at `speed`
// columns a second, as a hand waved past the camera.
class SweepScene : public sim::Scene {
  public:
    explicit SweepScene(double speed) : speed_(speed) {}
    double temperature(int, int column, double t) const override {
        const double left = std::fmod(t * speed_, 48.0) - 8.0;
        return column >= left && column < left + 4 ? 34.0 : 22.0;
    }

  private:
    double speed_;
};

struct Errors {
    double raw = 0, cleaned = 0;
    int frames = 0;
    void add(double r, double c) {
        raw += r * r;
        cleaned += c * c;
        ++frames;
    }
    double raw_rms() const { return std::sqrt(raw / frames); }
    double cleaned_rms() const { return std::sqrt(cleaned / frames); }
};

double rms(const Frame &a, const Frame &truth) {
    double sum = 0;
    for (int p = 0; p < denoise::kPixels; ++p) {
        sum += double(a[p] - truth[p]) * (a[p] - truth[p]);
    }
    return std::sqrt(sum / denoise::kPixels);
}

// Reads sub-pages from the simulated sensor through the service's session and
// cleans them; `visit` sees the raw and cleaned frames and the truth.
class Bench {
  public:
    Bench(std::shared_ptr<const sim::Scene> scene, double noise, denoise::FilterSettings settings)
        : scene_(scene), filter_(settings) {
        sim::SimConfig config;
        config.bus_hz = 0;  // transfers take no time: the clock is the measurement's
        config.environment.noise = noise;
        sim::bus::configure(
            std::make_shared<sim::PhysicsSource>(sim::make_calibration(config.calibration), scene,
                                                 config.environment),
            config);
        session_.start();
        to_.fill(0.0f);
    }

    template <typename Visit>
    void run(int sub_pages, Visit visit) {
        for (int i = 0; i < sub_pages; ++i) {
            const recording::SubPageRecord record = session_.read();
            if (record.status < 0) {
                continue;
            }
            session_.temperatures(record, to_.data());
            const double t = sim::bus::clock().now() * 1e-9;
            for (int p = 0; p < denoise::kPixels; ++p) {
                truth_[p] = static_cast<float>(
                    scene_->temperature(p / denoise::kColumns, p % denoise::kColumns, t));
            }
            const auto begin = std::chrono::steady_clock::now();
            filter_.update(to_.data(), record.status, denoise::Pattern::chess, out_.data());
            update_seconds_ +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            ++updates_;
            visit(i, to_, out_, truth_);
        }
    }

    double microseconds_per_update() const { return 1e6 * update_seconds_ / updates_; }
    float noise_kelvin() const { return filter_.noise_kelvin(); }

  private:
    std::shared_ptr<const sim::Scene> scene_;
    denoise::FrameFilter filter_;
    sensor::Session session_;
    Frame to_{}, out_{}, truth_{};
    double update_seconds_ = 0;
    long updates_ = 0;
};

// Errors after a warm-up of two seconds, over `seconds` more.
Errors measure(std::shared_ptr<const sim::Scene> scene, double noise,
               denoise::FilterSettings settings, double seconds, double *cost = nullptr) {
    Bench bench(scene, noise, settings);
    Errors errors;
    bench.run(static_cast<int>((2 + seconds) * 64),
              [&](int i, const Frame &raw, const Frame &out, const Frame &truth) {
                  if (i >= 128) {
                      errors.add(rms(raw, truth), rms(out, truth));
                  }
              });
    if (cost) {
        *cost = bench.microseconds_per_update();
    }
    return errors;
}

// Full frames after the step until the cleaned picture is as close to the new
// truth as it was to the old one before the step (within 10 %).
void step_response(double noise) {
    constexpr double kStepAt = 4.0;
    auto scene = std::make_shared<StepScene>(25.0, 10.0, kStepAt);
    Bench bench(scene, noise, denoise::FilterSettings());
    double settled_error = 0;
    int before = 0;
    std::printf("\nStep of 10 K (noise %.0f counts): RMS error of each full frame after it\n\n",
                noise);
    std::printf("| full frame after the step | raw (K) | cleaned (K) |\n|---|---|---|\n");
    int after = 0;
    bench.run(static_cast<int>((kStepAt + 0.2) * 64), [&](int i, const Frame &raw, const Frame &out,
                                                          const Frame &truth) {
        const double t = i / 64.0;
        if (t > 2.0 && truth[0] < 30.0f) {
            settled_error += rms(out, truth);
            ++before;
        }
        if (truth[0] > 30.0f && (i & 1) && after < 6) {
            std::printf("| %d | %.3f | %.3f |\n", ++after, rms(raw, truth), rms(out, truth));
        }
    });
    std::printf("\nCleaned error on the still scene before the step: %.3f K\n",
                settled_error / before);
}

}  // namespace

int main(int argc, char **argv) {
    const double noise = argc > 1 ? std::atof(argv[1]) : 12.0;
    denoise::FilterSettings both;
    denoise::FilterSettings temporal_only;
    temporal_only.motion_aware = false;
    denoise::FilterSettings aware_only;
    aware_only.temporal = false;

    std::shared_ptr<const sim::Scene> still(sim::parse_scene("gradient:35:15"));
    std::shared_ptr<const sim::Scene> lively(sim::parse_scene("lively"));
    double cost = 0;
    const Errors s = measure(still, noise, both, 20, &cost);
    std::printf("Noise %.0f counts; RMS error against the truth at the newest sub-page's time\n\n",
                noise);
    std::printf("| scene | cleaning | raw (K) | cleaned (K) | ratio |\n|---|---|---|---|---|\n");
    std::printf("| still gradient | temporal + motion-aware | %.3f | %.3f | %.1f |\n", s.raw_rms(),
                s.cleaned_rms(), s.raw_rms() / s.cleaned_rms());
    struct Row {
        const char *name;
        denoise::FilterSettings settings;
        double noise;
    };
    for (const Row &row :
         {Row{"temporal + motion-aware", both, noise}, Row{"temporal only", temporal_only, noise},
          Row{"motion-aware only", aware_only, noise},
          Row{"motion-aware only, no noise", aware_only, 0.0}}) {
        const Errors e = measure(lively, row.noise, row.settings, 24);
        std::printf("| lively (moving) | %s | %.3f | %.3f | %.1f |\n", row.name, e.raw_rms(),
                    e.cleaned_rms(), e.raw_rms() / e.cleaned_rms());
    }
    for (const double speed : {16.0, 64.0}) {
        auto sweep = std::make_shared<SweepScene>(speed);
        for (const Row &row : {Row{"temporal only", temporal_only, noise},
                               Row{"temporal + motion-aware", both, noise},
                               Row{"motion-aware only, no noise", aware_only, 0.0}}) {
            const Errors e = measure(sweep, row.noise, row.settings, 12);
            std::printf("| bar sweeping at %.0f columns/s | %s | %.3f | %.3f | %.1f |\n", speed,
                        row.name, e.raw_rms(), e.cleaned_rms(), e.raw_rms() / e.cleaned_rms());
        }
    }
    step_response(noise);
    std::printf("\nCost: %.1f us per sub-page update (a sub-page lasts 15625 us)\n", cost);
    return 0;
}
