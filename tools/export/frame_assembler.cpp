#include "frame_assembler.h"

namespace calvendra::tools {
namespace {

constexpr float kEmissivity = 1.0f;
constexpr int kSubPageWord = recording::kFrameWords - 1;

}  // namespace

FrameAssembler::FrameAssembler(const std::array<std::uint16_t, recording::kEepromWords> &eeprom,
                               recording::Pattern pattern)
    : params_(std::make_unique<paramsMLX90640>()),
      extraction_status_(MLX90640_ExtractParameters(eeprom.data(), params_.get())),
      mode_(pattern == recording::Pattern::chess ? 1 : 0) {}

FrameAssembler::Result FrameAssembler::add(
    const std::array<std::uint16_t, recording::kFrameWords> &frame, int status) {
    // A failed read leaves a mix of old and new words, and -8 marks readings
    // the sensor itself flagged; neither belongs in an exported frame.
    const int sub_page = frame[kSubPageWord];
    if ((status != 0 && status != 1) || sub_page != status) {
        return Result::skipped;
    }
    ambient_ = MLX90640_GetTa(frame.data(), params_.get());
    MLX90640_CalculateTo(frame.data(), params_.get(), kEmissivity, ambient_, temperatures_.data());
    MLX90640_BadPixelsCorrection(params_->brokenPixels, temperatures_.data(), mode_, params_.get());
    MLX90640_BadPixelsCorrection(params_->outlierPixels, temperatures_.data(), mode_,
                                 params_.get());
    updated_[sub_page] = true;
    if (updated_[0] && updated_[1]) {
        updated_[0] = updated_[1] = false;
        return Result::complete;
    }
    return Result::partial;
}

}  // namespace calvendra::tools
