// Register control, transfer by transfer, against the scripted fake sensor.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "fake_bus.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace {

using calvendra::fakebus::FakeSensor;
using calvendra::fakebus::Op;
using calvendra::fakebus::Read;
using calvendra::fakebus::Write;

constexpr uint8_t kSlave = 0x33;
constexpr uint16_t kStatus = FakeSensor::kStatusRegister;
constexpr uint16_t kControl = FakeSensor::kControlRegister1;
// Bit 0 set, refresh-rate code 2, resolution code 2, chess pattern.
constexpr uint16_t kR = 0x0001 | (2 << 7) | (2 << 10) | (1 << 12);

// The register value kR works out to 0x1901. Three reads in the log show that each getter fetches
// the register anew instead of keeping an earlier value.
TEST(Getters, ReadTheirFieldOfControlRegister1) {
    FakeSensor sensor;
    sensor.Word(kControl) = kR;
    EXPECT_EQ(MLX90640_GetRefreshRate(kSlave), 2);
    EXPECT_EQ(MLX90640_GetCurResolution(kSlave), 2);
    EXPECT_EQ(MLX90640_GetCurMode(kSlave), 1);
    EXPECT_TRUE(sensor.LogMatches({Read(kControl, 1), Read(kControl, 1), Read(kControl, 1)}))
        << sensor.Describe();
    EXPECT_EQ(sensor.Log()[0].slave, kSlave);
}

// With all bits set, each field must give its maximum, 7 for three bits and 3 for two, so no
// neighbouring bit leaks in. The second value, 0xE07F, clears just the three fields and leaves all
// other bits set, so each must read 0.
TEST(Getters, FieldsCoverTheirWholeRange) {
    FakeSensor sensor;
    sensor.Word(kControl) = 0xFFFF;
    EXPECT_EQ(MLX90640_GetRefreshRate(kSlave), 7);
    EXPECT_EQ(MLX90640_GetCurResolution(kSlave), 3);
    EXPECT_EQ(MLX90640_GetCurMode(kSlave), 1);
    sensor.Word(kControl) = static_cast<uint16_t>(~(0x7u << 7 | 0x3u << 10 | 1u << 12));
    EXPECT_EQ(MLX90640_GetRefreshRate(kSlave), 0);
    EXPECT_EQ(MLX90640_GetCurResolution(kSlave), 0);
    EXPECT_EQ(MLX90640_GetCurMode(kSlave), 0);
}

// -1 lies outside every field's range, so a caller can tell a failed read from a valid code.
TEST(Getters, FailedReadGivesMinusOne) {
    FakeSensor sensor;
    sensor.FailAddress(Op::kRead, kControl);
    EXPECT_EQ(MLX90640_GetRefreshRate(kSlave), -1);
    EXPECT_EQ(MLX90640_GetCurResolution(kSlave), -1);
    EXPECT_EQ(MLX90640_GetCurMode(kSlave), -1);
}

// One setter call and the complete register value it must write when the register held kR before.
struct SetterCase {
    const char *name;
    std::function<int()> call;
    uint16_t written;
};

// Codes are cut to the width of their field: 9 & 7 is 1 and 6 & 3 is 2. For SetRefreshRate(7) the
// register goes from 0x1901 to 0x1B81. Where the new value equals the old one, as for SetChessMode
// on kR, the write is expected all the same.
TEST(Setters, ReadModifyWriteOnlyTheirField) {
    const SetterCase cases[] = {
        {"SetRefreshRate(7)", [] { return MLX90640_SetRefreshRate(kSlave, 7); },
         static_cast<uint16_t>((kR & ~(7u << 7)) | 7u << 7)},
        {"SetRefreshRate(9) is code 1", [] { return MLX90640_SetRefreshRate(kSlave, 9); },
         static_cast<uint16_t>((kR & ~(7u << 7)) | 1u << 7)},
        {"SetRefreshRate(0)", [] { return MLX90640_SetRefreshRate(kSlave, 0); },
         static_cast<uint16_t>(kR & ~(7u << 7))},
        {"SetResolution(3)", [] { return MLX90640_SetResolution(kSlave, 3); },
         static_cast<uint16_t>(kR | 3u << 10)},
        {"SetResolution(6) is code 2", [] { return MLX90640_SetResolution(kSlave, 6); }, kR},
        {"SetResolution(0)", [] { return MLX90640_SetResolution(kSlave, 0); },
         static_cast<uint16_t>(kR & ~(3u << 10))},
        {"SetChessMode", [] { return MLX90640_SetChessMode(kSlave); }, kR},
        {"SetInterleavedMode", [] { return MLX90640_SetInterleavedMode(kSlave); },
         static_cast<uint16_t>(kR & ~(1u << 12))},
    };
    for (const SetterCase &c : cases) {
        // A new sensor for each case gives it an empty log and an unchanged register.
        FakeSensor sensor;
        sensor.Word(kControl) = kR;
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_TRUE(sensor.LogMatches({Read(kControl, 1), Write(kControl, c.written)}))
            << c.name << "\n"
            << sensor.Describe();
    }
}

TEST(Setters, KeepEveryForeignBit) {
    // All bits outside the field set: only the field may change.
    FakeSensor sensor;
    sensor.Word(kControl) = 0xFFFF;
    EXPECT_EQ(MLX90640_SetRefreshRate(kSlave, 0), 0);
    // 0xFFFF without bits 7 to 9. Likewise 0xF3FF lacks bits 10 and 11, and 0xEFFF lacks bit 12.
    EXPECT_EQ(sensor.Word(kControl), 0xFC7F);
    sensor.Word(kControl) = 0xFFFF;
    EXPECT_EQ(MLX90640_SetResolution(kSlave, 0), 0);
    EXPECT_EQ(sensor.Word(kControl), 0xF3FF);
    sensor.Word(kControl) = 0xFFFF;
    EXPECT_EQ(MLX90640_SetInterleavedMode(kSlave), 0);
    EXPECT_EQ(sensor.Word(kControl), 0xEFFF);
    // SetChessMode sets its bit, so it starts from zero: a foreign bit set by mistake would show.
    sensor.Word(kControl) = 0x0000;
    EXPECT_EQ(MLX90640_SetChessMode(kSlave), 0);
    EXPECT_EQ(sensor.Word(kControl), 0x1000);
}

TEST(Setters, FailedReadWritesNothingAndFailedWriteIsReported) {
    const std::function<int()> setters[] = {
        [] { return MLX90640_SetRefreshRate(kSlave, 7); },
        [] { return MLX90640_SetResolution(kSlave, 1); },
        [] { return MLX90640_SetChessMode(kSlave); },
        [] { return MLX90640_SetInterleavedMode(kSlave); },
    };
    int n = 0;
    for (const auto &setter : setters) {
        {
            FakeSensor sensor;
            sensor.Word(kControl) = kR;
            // Transfer 0 is the read. The single log entry proves that no write built from a
            // failed read follows.
            sensor.FailTransfer(0);
            EXPECT_EQ(setter(), -1) << "setter " << n;
            EXPECT_EQ(sensor.Log().size(), 1u) << "setter " << n << "\n" << sensor.Describe();
        }
        {
            FakeSensor sensor;
            sensor.Word(kControl) = kR;
            // Transfer 1 is the write, which must leave the register unchanged in the fake and
            // hand its failure to the caller.
            sensor.FailTransfer(1);
            EXPECT_EQ(setter(), -1) << "setter " << n;
            EXPECT_EQ(sensor.Word(kControl), kR) << "setter " << n;
        }
        ++n;
    }
}

TEST(Trigger, SetsBit15ResetsAndChecksTheReadBack) {
    struct Case {
        uint16_t readBack;
        int result;
    };
    for (const Case c : {Case{kR, 0}, Case{static_cast<uint16_t>(kR | 0x8000), -9}}) {
        FakeSensor sensor;
        // The register is read twice, before the trigger bit is set and after the reset. Scripting
        // both reads lets the test decide whether the bit appears cleared: kR gives 0, while
        // 0x9901, with bit 15 still set, gives -9.
        sensor.Script(kControl, {kR, c.readBack});
        EXPECT_EQ(MLX90640_TriggerMeasurement(kSlave), c.result) << std::hex << c.readBack;
        EXPECT_TRUE(sensor.LogMatches({Read(kControl, 1), Write(kControl, kR | 0x8000),
                                       Write(0x0006, 0x0000), Read(kControl, 1)}))
            << sensor.Describe();
    }
}

// Entries 1 and 3, the trigger write and the read back, go to the caller's slave 0x12, while the
// reset between them, entry 2, goes to 0x33.
TEST(Trigger, GeneralResetGoesTo0x33WhateverTheSlave) {
    FakeSensor sensor;
    sensor.Script(kControl, {kR, kR});
    EXPECT_EQ(MLX90640_TriggerMeasurement(0x12), 0);
    ASSERT_EQ(sensor.Log().size(), 4u) << sensor.Describe();
    EXPECT_EQ(sensor.Log()[1].slave, 0x12);
    EXPECT_EQ(sensor.Log()[2].slave, 0x33);
    EXPECT_EQ(sensor.Log()[3].slave, 0x12);
}

TEST(Trigger, StopsAtTheFirstFailedTransfer) {
    // Transfer 2 is the general reset, whose failure is never reported: the call
    // goes on and, as nothing cleared the trigger bit, reads it back set.
    struct Case {
        std::size_t failing;
        int result;
        std::size_t transfers;
    };
    // Case 2 runs through all four transfers and ends in -9 rather than -1, whereas case 3 also
    // makes four but fails on the read back itself.
    for (const Case c : {Case{0, -1, 1}, Case{1, -1, 2}, Case{2, -9, 4}, Case{3, -1, 4}}) {
        FakeSensor sensor;
        sensor.FailTransfer(c.failing);
        EXPECT_EQ(MLX90640_TriggerMeasurement(kSlave), c.result) << "failing " << c.failing;
        EXPECT_EQ(sensor.Log().size(), c.transfers) << sensor.Describe();
    }
}

TEST(SynchFrame, ClearsDataReadyThenPollsUntilItRises) {
    FakeSensor sensor;
    // Three polls without data and a fourth with it make the four reads below. The sub-page is 1,
    // yet the call returns 0, so its result tells success only.
    sensor.DataReadyAfter(3, 1);
    EXPECT_EQ(MLX90640_SynchFrame(kSlave), 0);
    EXPECT_TRUE(sensor.LogMatches({Write(kStatus, 0x0030), Read(kStatus, 1), Read(kStatus, 1),
                                   Read(kStatus, 1), Read(kStatus, 1)}))
        << sensor.Describe();
}

TEST(SynchFrame, RefusedWriteReturnsWithoutPolling) {
    FakeSensor sensor;
    sensor.FailAddress(Op::kWrite, kStatus);
    EXPECT_EQ(MLX90640_SynchFrame(kSlave), -1);
    EXPECT_EQ(sensor.Log().size(), 1u) << sensor.Describe();
}

TEST(SynchFrame, FailedPollEndsTheWait) {
    FakeSensor sensor;
    sensor.DataReadyAfter(5, 0);
    // Transfer 0 is the clearing write and 1 to 3 are polls, so the third poll fails, well before
    // the sixth would have found data.
    sensor.FailTransfer(3);
    EXPECT_EQ(MLX90640_SynchFrame(kSlave), -1);
    EXPECT_EQ(sensor.Log().size(), 4u) << sensor.Describe();
}

TEST(SynchFrame, UnscriptedSensorEndsTheWaitInsteadOfHanging) {
    // Nothing ever raises data-ready here; the fake bus gives up on its own.
    FakeSensor sensor;
    EXPECT_EQ(MLX90640_SynchFrame(kSlave), -1);
    // One clearing write, the idle polls the fake allows, and the one more that it refuses, which
    // ends the loop with -1.
    EXPECT_EQ(sensor.Log().size(), 1u + FakeSensor::kMaxIdlePolls + 1);
}

TEST(DumpEE, CopiesTheEepromInOneRead) {
    FakeSensor sensor;
    for (uint16_t i = 0; i < MLX90640_EEPROM_WORDS; ++i) {
        // The largest value is 831 * 77 + 5 = 63992, which fits 16 bits, so all 832 words differ
        // and a misplaced one is noticed.
        sensor.Word(static_cast<uint16_t>(0x2400 + i)) = static_cast<uint16_t>(i * 77 + 5);
    }
    std::array<uint16_t, MLX90640_EEPROM_WORDS + 1> ee{};
    ee.back() = 0xBEEF;  // guard: nothing past the 832 words is touched
    EXPECT_EQ(MLX90640_DumpEE(kSlave, ee.data()), 0);
    EXPECT_TRUE(sensor.LogMatches({Read(0x2400, 832)})) << sensor.Describe();
    for (uint16_t i = 0; i < MLX90640_EEPROM_WORDS; ++i) {
        ASSERT_EQ(ee[i], static_cast<uint16_t>(i * 77 + 5)) << "word " << i;
    }
    EXPECT_EQ(ee.back(), 0xBEEF);
}

TEST(DumpEE, FailureKeepsTheDestination) {
    FakeSensor sensor;
    sensor.FailTransfer(0);
    std::array<uint16_t, MLX90640_EEPROM_WORDS> ee;
    // The array starts uninitialised, so it is filled with a known value to prove that a failed
    // read wrote none of its words.
    ee.fill(0xA5A5);
    EXPECT_EQ(MLX90640_DumpEE(kSlave, ee.data()), -1);
    for (uint16_t word : ee) {
        ASSERT_EQ(word, 0xA5A5);
    }
}

}  // namespace
