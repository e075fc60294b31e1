#include "frame_assembler.h"

#include "sensor/temperatures.h"

namespace calvendra::tools {
namespace {

constexpr int kSubPageWord = recording::kFrameWords - 1;

}  // namespace

FrameAssembler::FrameAssembler(const std::array<std::uint16_t, recording::kEepromWords> &eeprom,
                               recording::Pattern pattern)
    : params_(std::make_unique<paramsMLX90640>()),
      extraction_status_(MLX90640_ExtractParameters(eeprom.data(), params_.get())),
      pattern_(pattern) {}

FrameAssembler::Result FrameAssembler::add(
    const std::array<std::uint16_t, recording::kFrameWords> &frame, int status) {
    // A failed read leaves a mix of old and new words, and -8 marks readings
    // the sensor itself flagged; neither belongs in an exported frame.
    const int sub_page = frame[kSubPageWord];
    if ((status != 0 && status != 1) || sub_page != status) {
        return Result::skipped;
    }
    sensor::TemperatureSettings as_the_viewer;  // emissivity 1, reflected = ambient
    as_the_viewer.pattern = pattern_;
    ambient_ =
        sensor::temperatures(frame.data(), *params_, as_the_viewer, temperatures_.data()).ambient_c;
    updated_[sub_page] = true;
    if (updated_[0] && updated_[1]) {
        updated_[0] = updated_[1] = false;
        return Result::complete;
    }
    return Result::partial;
}

}  // namespace calvendra::tools
