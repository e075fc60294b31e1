// The sensor library's own calls against the device model: register control,
// synchronisation, frame reads and their timing on the virtual clock, faults.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim_fixture.h"

namespace calvendra::sim::testing {
namespace {

using Frame = std::array<std::uint16_t, MLX90640_FRAME_WORDS>;

// The power-up value 0x1901 holds refresh code 2 in bits 7 to 9, resolution code 2 in bits 10 and
// 11, and the chess pattern in bit 12. Each setter must change its own field and leave the others,
// so the whole register is compared after some of the calls.
TEST(LibraryOnSimulator, SettersAndGettersWorkOnControlRegister1) {
    power_up(quiet_config());
    EXPECT_EQ(MLX90640_GetRefreshRate(kAddr), 2);
    EXPECT_EQ(MLX90640_GetCurResolution(kAddr), 2);
    EXPECT_EQ(MLX90640_GetCurMode(kAddr), 1);
    ASSERT_EQ(MLX90640_SetRefreshRate(kAddr, 7), 0);
    // Code 7 sets all three refresh bits, so OR-ing 0x0380 into 0x1901 gives the full expected
    // value, 0x1B81.
    EXPECT_EQ(control1(), 0x1901 | 0x0380);
    ASSERT_EQ(MLX90640_SetResolution(kAddr, 3), 0);
    EXPECT_EQ(MLX90640_GetCurResolution(kAddr), 3);
    ASSERT_EQ(MLX90640_SetInterleavedMode(kAddr), 0);
    EXPECT_EQ(MLX90640_GetCurMode(kAddr), 0);
    // Now 0x0F81: bit 12 is gone, while refresh code 7 and resolution code 3 from the earlier
    // calls survive.
    EXPECT_EQ(control1(), 0x0001 | 0x0380 | 3 << 10);
    ASSERT_EQ(MLX90640_SetChessMode(kAddr), 0);
    EXPECT_EQ(MLX90640_GetCurMode(kAddr), 1);
    EXPECT_EQ(MLX90640_GetRefreshRate(kAddr), 7);
}

TEST(LibraryOnSimulator, TriggerIsClearedAndStartsAMeasurement) {
    power_up(quiet_config());
    bus::clock().advance_to(200'000'000);
    EXPECT_EQ(MLX90640_TriggerMeasurement(kAddr), 0);
    EXPECT_EQ(control1() & kTriggerBit, 0);
    // At refresh code 2 a period is 500 ms. The trigger at 200 ms restarts it, so the next
    // measurement is due at 700 ms and not at 500 ms. The exact comparison leaves no room for bus
    // time.
    EXPECT_EQ(bus::device().next_measurement(), 200'000'000 + 500'000'000);
}

TEST(LibraryOnSimulator, SynchFrameReturnsWhenTheNextMeasurementIsReady) {
    power_up(quiet_config());
    ASSERT_EQ(MLX90640_SetRefreshRate(kAddr, 7), 0);
    bus::clock().advance_to(100'000'000);  // several measurements are ready by now
    ASSERT_EQ(MLX90640_SynchFrame(kAddr), 0);
    const Nanoseconds first = bus::clock().now();
    // 100 ms is 6.4 periods of 15.625 ms, so the next measurement falls at 109.375 ms. Returning
    // on the data-ready flag left from an earlier measurement would give a time that is no
    // multiple of the period.
    EXPECT_EQ(first % kPeriodCode7, 0) << "returned on a measurement";
    EXPECT_GT(first, 100'000'000);
    ASSERT_EQ(MLX90640_SynchFrame(kAddr), 0);
    EXPECT_EQ(bus::clock().now() - first, kPeriodCode7);
}

TEST(LibraryOnSimulator, FramesAlternateSubPagesAtTheRefreshRate) {
    SimConfig config = quiet_config();
    config.bus_hz = 1'000'000;
    power_up(config);
    ASSERT_EQ(MLX90640_SetRefreshRate(kAddr, 7), 0);
    Frame frame{};
    std::vector<Nanoseconds> returned;
    std::vector<int> sub_pages;
    for (int i = 0; i < 8; ++i) {
        const int result = MLX90640_GetFrameData(kAddr, frame.data());
        ASSERT_GE(result, 0);
        // The library appends control register 1 and the sub-page number to the 832 RAM words, at
        // indices 832 and 833; its return value repeats the sub-page.
        EXPECT_EQ(frame[833], result);
        EXPECT_EQ(frame[832], control1());
        sub_pages.push_back(result);
        returned.push_back(bus::clock().now());
    }
    for (int i = 1; i < 8; ++i) {
        EXPECT_NE(sub_pages[i], sub_pages[i - 1]) << "frame " << i;
        // A 1 MHz bus reads a frame in ~15.2 ms, within the 15.625 ms period, so
        // each read waits for the next measurement and frames are one period apart.
        EXPECT_NEAR(returned[i] - returned[i - 1], kPeriodCode7, 60'000) << "frame " << i;
    }
    // Eight frames cost eight pixel reads, so no frame was read twice because a new measurement
    // arrived during the transfer.
    EXPECT_EQ(bus::device().counters().pixel_reads, 8u);
}

TEST(LibraryOnSimulator, InvalidPixelWordsGiveMinus8AndInvalidAuxKeepsThePreviousSet) {
    SimConfig config = quiet_config();
    config.faults.invalid_pixel_every = 3;
    config.faults.invalid_aux_every = 2;
    power_up(config);
    // The frame lives outside the loop because a rejected aux set leaves the previous one in it.
    // Measurement 1 has a valid set, so there is one to keep when measurement 2 is marked.
    Frame frame{};
    std::vector<int> results;
    for (int n = 1; n <= 6; ++n) {
        results.push_back(MLX90640_GetFrameData(kAddr, frame.data()));
        EXPECT_NE(frame[778], 0x7FFF) << "measurement " << n << ": the marked set was taken";
        EXPECT_NE(frame[778], 0) << "measurement " << n << ": no set was taken";
    }
    // Measurements 3 and 6 have marked pixels and give -8. Measurements 2 and 4 have only a marked
    // aux set and still return their sub-page, 1. Measurement 6 has both marks, and the pixel
    // error decides.
    EXPECT_EQ(results, (std::vector<int>{0, 1, -8, 1, 0, -8}));
}

TEST(LibraryOnSimulator, RefusedAndAbsentTransfersFailWithMinus1) {
    SimConfig config = quiet_config();
    config.faults.refuse_address = kPixelRamAddress;
    config.faults.refuse_every = 1;
    power_up(config);
    Frame frame{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MLX90640_GetFrameData(kAddr, frame.data()), -1);
    EXPECT_EQ(MLX90640_GetRefreshRate(kAddr), 2) << "other addresses still answer";
    // Clearing the faults first leaves absence as the sole cause of the failures that follow.
    config.faults = {};
    config.faults.absent = true;
    power_up(config);
    std::array<std::uint16_t, MLX90640_EEPROM_WORDS> ee{};
    EXPECT_EQ(MLX90640_DumpEE(kAddr, ee.data()), -1);
    EXPECT_EQ(MLX90640_SetChessMode(kAddr), -1);
    // One line each for the pixel read, the EEPROM dump and SetChessMode, which fails while
    // reading the register it wants to modify. The successful refresh-rate read prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "I2C Read Error!\nI2C Read Error!\nI2C Read Error!\n");
}

TEST(LibraryOnSimulator, DataReadyStallHoldsTheFrameBackUntilItEnds) {
    SimConfig config = quiet_config();
    config.faults.stall_from = 400'000'000;
    config.faults.stall_for = 3'000'000'000;
    power_up(config);
    Frame frame{};
    ASSERT_GE(MLX90640_GetFrameData(kAddr, frame.data()), 0);
    // The stall covers 400 to 3400 ms. Measurements fall on multiples of 500 ms, so those from 500
    // to 3000 ms are held back and the one at 3500 ms is the first to signal.
    EXPECT_EQ(bus::clock().now(), 3'500'000'000) << "first measurement after the stall";
}

TEST(LibraryOnSimulator, DeviatingPixelsReachTheCalibrationRecord) {
    struct Case {
        std::vector<int> broken, outliers;
        int result;
    };
    // The library accepts up to four deviating pixels in total, so 3 broken plus 2 outliers fail
    // although neither list is too long alone. The long lists step by two pixels, which keeps them
    // clear of the adjacency error that 100 and 101 provoke.
    const Case cases[] = {
        {{}, {}, 0},
        {{10, 700}, {300}, 0},
        {{1, 3, 5, 7, 9}, {}, MLX90640_TOO_MANY_BROKEN},
        {{}, {1, 3, 5, 7, 9}, MLX90640_TOO_MANY_OUTLIERS},
        {{1, 3, 5}, {100, 200}, MLX90640_TOO_MANY_DEVIATING},
        {{100}, {101}, MLX90640_ADJACENT_DEVIATING},
    };
    for (const Case &c : cases) {
        SimConfig config = quiet_config();
        config.calibration.broken_pixels = c.broken;
        config.calibration.outlier_pixels = c.outliers;
        power_up(config);
        std::array<std::uint16_t, MLX90640_EEPROM_WORDS> ee{};
        ASSERT_EQ(MLX90640_DumpEE(kAddr, ee.data()), 0);
        // Being static, it carries over from case to case, so an extraction has to overwrite what
        // the previous case left in both lists.
        static paramsMLX90640 params;
        EXPECT_EQ(MLX90640_ExtractParameters(ee.data(), &params), c.result) << c.broken.size();
        if (c.result == 0) {
            for (std::size_t i = 0; i < 5; ++i) {
                // Each list has five slots filled in ascending pixel order; 0xFFFF marks the
                // unused ones.
                EXPECT_EQ(params.brokenPixels[i], i < c.broken.size() ? c.broken[i] : 0xFFFF);
                EXPECT_EQ(params.outlierPixels[i], i < c.outliers.size() ? c.outliers[i] : 0xFFFF);
            }
        }
    }
}

}  // namespace
}  // namespace calvendra::sim::testing
