// Frame acquisition and validation against the scripted fake sensor.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "MLX90640_Internal.h"
#include "fake_bus.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace {

using calvendra::fakebus::FakeSensor;
using calvendra::fakebus::Read;
using calvendra::fakebus::Write;

// Passed to each driver call in these tests as the sensor's bus address.
constexpr uint8_t kSlave = 0x33;
constexpr uint16_t kStatus = FakeSensor::kStatusRegister;
constexpr uint16_t kControl = FakeSensor::kControlRegister1;
// An arbitrary control word that differs from kOld, so frame[832] shows whether control register 1
// was copied into the record.
constexpr uint16_t kControlValue = 0x1981;
constexpr uint16_t kInvalid = 0x7FFF;
constexpr uint16_t kOld = 0xEEEE;  // what the caller's record held before the call

using Frame = std::array<uint16_t, MLX90640_FRAME_WORDS>;

// Gives every pixel its own value, 0x1000 to 0x12FF for words 0 to 767. None of them equals
// kInvalid or kOld, so a comparison can tell new, old and marked words apart.
uint16_t PixelValue(int n) {
    return static_cast<uint16_t>(0x1000 + n);
}
// Yields 0xA000 to 0xA03F for the 64 auxiliary words, a range apart from the pixels, so a block
// copied to the wrong place in the record does not match.
uint16_t AuxValue(int k) {
    return static_cast<uint16_t>(0xA000 + k);
}

// Loads the fake sensor with recognisable readings and the caller's record with kOld, so a test
// can tell for each part of the record whether the driver wrote it. The record holds pixels in
// words 0 to 767, auxiliary words in 768 to 831, control register 1 in 832 and the sub-page in
// 833.
class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
            sensor.Word(static_cast<uint16_t>(0x0400 + n)) = PixelValue(n);
        }
        for (int k = 0; k < MLX90640_AUX_WORDS; ++k) {
            sensor.Word(static_cast<uint16_t>(0x0700 + k)) = AuxValue(k);
        }
        sensor.Word(kControl) = kControlValue;
        frame.fill(kOld);
    }

    // Demands the whole pattern, so it returns false as soon as a single word is stale or carries
    // the invalid marker.
    bool PixelsAreNew() const {
        for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
            if (frame[n] != PixelValue(n)) {
                return false;
            }
        }
        return true;
    }
    bool AuxIsNew() const {
        for (int k = 0; k < MLX90640_AUX_WORDS; ++k) {
            if (frame[768 + k] != AuxValue(k)) {
                return false;
            }
        }
        return true;
    }
    // Not the negation of AuxIsNew: a partly copied set fails both, which is how a test can show
    // that the 64 words are kept or replaced as a whole.
    bool AuxIsOld() const {
        for (int k = 0; k < MLX90640_AUX_WORDS; ++k) {
            if (frame[768 + k] != kOld) {
                return false;
            }
        }
        return true;
    }

    FakeSensor sensor;
    Frame frame;
};

TEST_F(FrameTest, WaitsClearsAndReadsTheWholeMeasurement) {
    for (int subPage : {0, 1}) {
        // Both steps keep the second round independent: the log must hold only its own transfers,
        // and values left by the first round must not pass for new ones.
        sensor.ClearLog();
        frame.fill(kOld);
        // Two polls find no data and the third does, hence the three status reads expected below.
        sensor.DataReadyAfter(2, subPage);
        EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), subPage);
        EXPECT_TRUE(sensor.LogMatches({Read(kStatus, 1), Read(kStatus, 1), Read(kStatus, 1),
                                       Write(kStatus, 0x0030), Read(0x0400, 768), Read(0x0700, 64),
                                       Read(kControl, 1)}))
            << sensor.Describe();
        EXPECT_TRUE(PixelsAreNew());
        EXPECT_TRUE(AuxIsNew());
        EXPECT_EQ(frame[832], kControlValue);
        EXPECT_EQ(frame[833], subPage);
        EXPECT_EQ(MLX90640_GetSubPageNumber(frame.data()), subPage);
    }
}

// The first value, 0x0011, has bit 3 clear, so polling goes on although bit 0 is set. The second,
// 0x0028, has bit 3 set and bit 0 clear, which gives sub-page 0. Taking the sub-page from the
// first poll or from a later read of 0x0009 would give 1.
TEST_F(FrameTest, SubPageComesFromBit0OfTheReadyPoll) {
    // Other status bits set, and the register changes after the ready poll.
    sensor.Script(kStatus, {0x0001 | 0x0010, 0x0008 | 0x0020, 0x0009});
    EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), 0);
    EXPECT_EQ(frame[833], 0);
}

TEST_F(FrameTest, FailedTransferLeavesWhatWasNotYetRead) {
    // Transfers with data ready at the first poll: 0 poll, 1 clearing write,
    // 2 pixels, 3 auxiliary words, 4 control register 1.
    struct Case {
        std::size_t failing;
        bool pixelsNew;
        bool subPageNew;
    };
    const Case cases[] = {
        {0, false, false}, {1, false, false}, {2, false, false}, {3, true, false}, {4, true, true}};
    for (const Case &c : cases) {
        FakeSensor sensor;  // stands in for the fixture's sensor during this case
        // The auxiliary words are not loaded here, because no case expects them to reach the
        // record.
        for (int n = 0; n < MLX90640_PIXEL_COUNT; ++n) {
            sensor.Word(static_cast<uint16_t>(0x0400 + n)) = PixelValue(n);
        }
        sensor.Word(kControl) = kControlValue;
        sensor.DataReadyAfter(0, 1);
        sensor.FailTransfer(c.failing);
        frame.fill(kOld);

        EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), -1) << "failing " << c.failing;
        // The failed transfer is logged too and must be the last one: failing transfer 2 leaves
        // three entries, 0 to 2.
        EXPECT_EQ(sensor.Log().size(), c.failing + 1) << sensor.Describe();
        EXPECT_EQ(PixelsAreNew(), c.pixelsNew) << "failing " << c.failing;
        // PixelsAreNew is already false when one word differs, so the first word is checked as
        // well to show that copying had not begun there.
        if (!c.pixelsNew) {
            EXPECT_EQ(frame[0], kOld) << "failing " << c.failing;
        }
        // Holds even for case 4, where the auxiliary transfer itself succeeded: the set enters the
        // record only after the control read has succeeded too.
        EXPECT_TRUE(AuxIsOld()) << "failing " << c.failing;
        EXPECT_EQ(frame[832], kOld) << "failing " << c.failing;
        EXPECT_EQ(frame[833], c.subPageNew ? 1 : kOld) << "failing " << c.failing;
    }
}

// After a -1 the record can mix two measurements: the sub-page is already that of the second call,
// while the control word is still that of the first.
TEST_F(FrameTest, FailedControlReadKeepsTheLastControlWord) {
    sensor.DataReadyAfter(0, 0);
    ASSERT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), 0);
    sensor.Word(kControl) = 0x0123;
    sensor.DataReadyAfter(0, 1);
    // Failing by address hits the control read without counting the transfers that the first call
    // made.
    sensor.FailAddress(calvendra::fakebus::Op::kRead, kControl);
    EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), -1);
    EXPECT_EQ(frame[832], kControlValue);
    EXPECT_EQ(frame[833], 1);
}

TEST_F(FrameTest, InvalidMarkerInPixelReadings) {
    // Only column 0 of the rows of the measured sub-page is tested.
    struct Case {
        int word;
        int subPage;
        int result;
    };
    // A word is tested when it is a multiple of 32 and its row, word / 32, has the parity of the
    // sub-page. Word 736 is row 23, so it is rejected for sub-page 1 and ignored for 0; word 69 is
    // row 2, column 5, and is ignored. An accepted frame returns its sub-page.
    const Case cases[] = {
        {32, 1, -8}, {32, 0, 0}, {0, 0, -8}, {0, 1, 1},  {704, 0, -8}, {736, 1, -8},
        {736, 0, 0}, {1, 0, 0},  {31, 0, 0}, {33, 1, 1}, {767, 1, 1},  {64 + 5, 0, 0},
    };
    for (const Case &c : cases) {
        sensor.Word(static_cast<uint16_t>(0x0400 + c.word)) = kInvalid;
        sensor.DataReadyAfter(0, c.subPage);
        frame.fill(kOld);
        EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), c.result)
            << "word " << c.word << ", sub-page " << c.subPage;
        // Invalid or not, the record holds the new readings, marker included.
        EXPECT_EQ(frame[c.word], kInvalid) << "word " << c.word;
        EXPECT_TRUE(AuxIsNew()) << "word " << c.word;
        EXPECT_EQ(frame[833], c.subPage);
        // Without this the marker would leak into later cases: word 32 left marked would turn the
        // expected 1 of case {0, 1, 1} into -8.
        sensor.Word(static_cast<uint16_t>(0x0400 + c.word)) = PixelValue(c.word);
    }
}

TEST_F(FrameTest, InvalidAuxiliarySetKeepsThePreviousOne) {
    sensor.Word(0x0700 + 10) = kInvalid;
    sensor.DataReadyAfter(0, 1);
    // The rejected auxiliary set does not show in the result, which is still the sub-page. Only
    // the unchanged words 768 to 831 reveal it.
    EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), 1);
    EXPECT_TRUE(AuxIsOld());
    EXPECT_TRUE(PixelsAreNew());
    EXPECT_EQ(frame[832], kControlValue);

    // Rejected together with invalid pixels: -8, and still the previous set.
    sensor.Word(0x0400 + 32) = kInvalid;
    sensor.DataReadyAfter(0, 1);
    EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), -8);
    EXPECT_TRUE(AuxIsOld());
}

// Word 5 is among those ValidateAuxData skips, so the set is accepted and copied whole. It lands
// at 768 + 5 = 773, and the first and last words confirm both ends of the block.
TEST_F(FrameTest, UntestedAuxiliaryWordIsCopiedMarkerIncluded) {
    sensor.Word(0x0700 + 5) = kInvalid;
    sensor.DataReadyAfter(0, 0);
    EXPECT_EQ(MLX90640_GetFrameData(kSlave, frame.data()), 0);
    EXPECT_EQ(frame[773], kInvalid);
    EXPECT_EQ(frame[768], AuxValue(0));
    EXPECT_EQ(frame[831], AuxValue(63));
}

TEST(ValidateAuxData, RejectsTheMarkerExactlyInTheTestedWords) {
    const std::set<int> untested = {1,  2,  3,  4,  5,  6,  7,  19, 23,
                                    33, 34, 35, 36, 37, 38, 39, 51, 55};
    // Plants one marker at a time among zeros, so each index is judged alone: the 18 listed ones
    // pass and the other 46 reject.
    for (int index = 0; index < MLX90640_AUX_WORDS; ++index) {
        std::array<uint16_t, MLX90640_AUX_WORDS> aux{};
        aux[index] = kInvalid;
        EXPECT_EQ(ValidateAuxData(aux.data()), untested.count(index) ? 0 : -8) << "index " << index;
    }
    std::array<uint16_t, MLX90640_AUX_WORDS> near{};
    // One below the marker in every word must pass, so values near it are not treated as invalid.
    near.fill(0x7FFE);
    EXPECT_EQ(ValidateAuxData(near.data()), 0);
}

// Every word holds the marker, yet no row has the parity 2 or 0xFFFF, so nothing is tested. The
// last check uses the same frame with sub-page 1 to show that the marker is then found.
TEST(ValidateFrameData, SubPageOutsideZeroAndOneNeverRejects) {
    Frame frame;
    frame.fill(kInvalid);
    frame[833] = 2;
    EXPECT_EQ(ValidateFrameData(frame.data()), 0);
    frame[833] = 0xFFFF;
    EXPECT_EQ(ValidateFrameData(frame.data()), 0);
    frame[833] = 1;
    EXPECT_EQ(ValidateFrameData(frame.data()), -8);
}

}  // namespace
