/*
 * Checks the text form in which frames travel: temperatures as base64 of little-endian floats, and
 * the server-sent event that wraps them in JSON. Fixed vectors pin the byte order, and a round
 * trip through encoder and decoder shows that no bit is lost. The event tests then take the text
 * apart again with the same decoder.
 */
#include "http/frame_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace calvendra::service::http {
namespace {

// Comparing bits tells -0.0 from 0.0 and lets a NaN match itself, neither of which == on floats
// does.
std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(FrameCodec, KnownVectorsAreLittleEndianBase64) {
    // 1.0f is 0x3F800000: bytes 00 00 80 3F.
    const float one = 1.0f;
    // One, two and three floats are 4, 8 and 12 bytes, which covers all base64 endings: two
    // padding signs, one and none.
    EXPECT_EQ(encode_temperatures(&one, 1), "AACAPw==");
    const float two[] = {1.0f, -2.5f};  // -2.5f is 0xC0200000
    EXPECT_EQ(encode_temperatures(two, 2), "AACAPwAAIMA=");
    const float three[] = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(encode_temperatures(three, 3), "AAAAAAAAAAAAAAAA");
}

TEST(FrameCodec, RoundTripKeepsEveryBit) {
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 25.9f,
                                 -3.7f,
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    // Ordinary values fill the rest up to a whole frame, rising from -40 in steps of 0.37.
    for (int n = 0; values.size() < core::kPixelCount; ++n) {
        values.push_back(static_cast<float>(n) * 0.37f - 40.0f);
    }
    std::vector<float> back;
    ASSERT_TRUE(decode_temperatures(encode_temperatures(values.data(), core::kPixelCount), back));
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t n = 0; n < values.size(); ++n) {
        EXPECT_EQ(bits_of(back[n]), bits_of(values[n])) << "value " << n;
    }
}

TEST(FrameCodec, DecodeRefusesMalformedText) {
    std::vector<float> out;
    // In turn: a length that is no multiple of four, a stray character after the padding, one
    // outside the alphabet, and valid base64 that holds 3 bytes, too few for a float.
    for (const char *text : {"AACAP", "AACAPw=!", "AA*APw==", "AACA"}) {
        EXPECT_FALSE(decode_temperatures(text, out)) << text;
    }
}

TEST(FrameCodec, EventCarriesSeqSubpageAndTemperatures) {
    core::ThermalFrame frame;
    frame.seq = 42;
    frame.subpage = 1;
    frame.ambient = 31.5f;
    frame.to.fill(20.0f);
    frame.picture.fill(21.0f);
    for (const bool raw : {false, true}) {
        const std::string event = encode_frame_event(frame, raw);
        EXPECT_EQ(
            event.rfind("id: 42\ndata: {\"seq\":42,\"subpage\":1,\"ambient\":31.5,\"to\":\"", 0),
            0u)
            << event.substr(0, 80);
        EXPECT_EQ(event.substr(event.size() - 4), "\"}\n\n");
        // The id line takes the first 7 characters, so the search starts at the data line. The
        // next newline must be the first of the two that end the event.
        EXPECT_EQ(event.find('\n', 7), event.size() - 2) << "the data line must be one line";
        // Which temperatures travel: the cleaned picture, or the library's.
        const std::size_t begin = event.find("\"to\":\"") + 6;
        std::vector<float> to;
        ASSERT_TRUE(decode_temperatures(event.substr(begin, event.size() - 4 - begin), to));
        ASSERT_EQ(to.size(), frame.to.size());
        EXPECT_EQ(to.front(), raw ? 20.0f : 21.0f);
    }
}

// JSON has no way to write NaN or infinity, so a bare number here would make the whole event
// unparsable.
TEST(FrameCodec, NonFiniteAmbientIsJsonNull) {
    core::ThermalFrame frame;
    frame.ambient = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(encode_frame_event(frame, false).find("\"ambient\":null,"), std::string::npos);
    frame.ambient = std::numeric_limits<float>::infinity();
    EXPECT_NE(encode_frame_event(frame, false).find("\"ambient\":null,"), std::string::npos);
}

}  // namespace
}  // namespace calvendra::service::http
