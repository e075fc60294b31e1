// Reads a fuzzer's bytes as the little-endian words and values a target
// needs; past the end every read gives zeros, so any input length is usable.
#ifndef CALVENDRA_FUZZ_INPUT_H
#define CALVENDRA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace calvendra::fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }

    uint16_t Word() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }

    void Words(uint16_t *out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = Word();
        }
    }

    // Any bit pattern, NaNs and infinities included.
    float Float() {
        uint32_t bits = Word();
        bits |= static_cast<uint32_t>(Word()) << 16;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    bool Empty() const { return position_ >= size_; }

  private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace calvendra::fuzz

#endif
