// The device model on its own, driven message by message on a virtual clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "calvendra_sim/device_model.h"
#include "calvendra_sim/physics_source.h"

namespace calvendra::sim {
namespace {

// Drives the device model with hand-built bus messages and explicit times, so hours of sensor time
// pass without waiting. The fixture's read, word and write helpers encode a transfer and hand it
// to the model along with the current time; before answering, the model carries out the
// measurements due by then, asking a counting source for their data. The numbers in that data show
// which measurement a word came from, and the source's request list shows what the model asked
// for. Complaints about transfers go to a log that the tests inspect. Within a test, the times
// given to one device must not run backwards. The last test checks bus timing without a device.
constexpr Nanoseconds kMs = 1'000'000;

// Every pixel and aux word reads the measurement's number (1, 2, ...).
class CountingSource : public MeasurementSource {
  public:
    // Each word encodes its own offset, so a read from the wrong place shows: address 0x2410 must
    // give 0xE010, and the last word is 0xE000 + 831.
    EepromImage eeprom() const override {
        EepromImage ee{};
        for (int i = 0; i < kEepromWords; ++i)
            ee[i] = static_cast<std::uint16_t>(0xE000 + i);
        return ee;
    }
    Measurement measure(const MeasurementRequest &request) override {
        // Requests are kept so that tests can check the time, sub-page and settings the model
        // passed on, and how many measurements it really asked for.
        requests.push_back(request);
        Measurement m{};
        m.sub_page = request.sub_page;
        // The index starts at 0, so adding 1 leaves the value 0 to mean a word no measurement has
        // filled yet. Both sub-pages' pixels are filled here; choosing which to store is the
        // model's job.
        m.pixels.fill(static_cast<std::uint16_t>(request.index + 1));
        m.aux.fill(static_cast<std::uint16_t>(request.index + 1));
        return m;
    }
    std::vector<MeasurementRequest> requests;
};

class ModelTest : public ::testing::Test {
  protected:
    // Builds a fresh source and device, as after power-up. SetUp calls it with defaults, and a
    // test that needs faults or another register value calls it again. The log is not emptied, and
    // its callback captures the fixture, which outlives the device.
    void make(std::uint16_t control1 = kControl1PowerUp, Faults faults = {}) {
        source = std::make_shared<CountingSource>();
        device = std::make_unique<DeviceModel>(source, control1, faults,
                                               [this](const std::string &m) { log.push_back(m); });
    }
    void SetUp() override { make(); }

    // Sends the usual register read, a two-byte address followed by a read message, at time at.
    // The result is the model's return code. out is filled even after a failure, so callers must
    // check the code before trusting the words.
    int read(std::uint16_t address, std::uint16_t words, std::vector<std::uint16_t> &out,
             Nanoseconds at, std::uint16_t slave = kSlaveAddress) {
        // The high byte goes first: 0x800D is sent as 0x80, 0x0D.
        std::uint8_t cmd[2] = {std::uint8_t(address >> 8), std::uint8_t(address)};
        std::vector<std::uint8_t> buf(2 * words);
        BusMessage m[2] = {
            {slave, 0, 2, cmd},
            {slave, kMessageRead | kMessageNoStart, std::uint16_t(2 * words), buf.data()}};
        const int result = device->transfer(m, 2, at);
        out.assign(words, 0);
        // Data words also arrive high byte first, so bytes 0x19 and 0x01 become 0x1901.
        for (int i = 0; i < words; ++i)
            out[i] = std::uint16_t(buf[2 * i] << 8 | buf[2 * i + 1]);
        return result;
    }
    // Reads one word and expects success. A failed read marks the test as failed but does not stop
    // it. Since the read also brings the model up to the given time, some tests call this only to
    // make measurements happen.
    std::uint16_t word(std::uint16_t address, Nanoseconds at) {
        std::vector<std::uint16_t> out;
        EXPECT_EQ(read(address, 1, out, at), 0) << "read of " << address;
        return out[0];
    }
    // Address and value travel in one four-byte message. A return of 0 means the transfer was
    // accepted, not that the register changed.
    int write(std::uint16_t address, std::uint16_t value, Nanoseconds at) {
        std::uint8_t cmd[4] = {std::uint8_t(address >> 8), std::uint8_t(address),
                               std::uint8_t(value >> 8), std::uint8_t(value)};
        BusMessage m = {kSlaveAddress, 0, 4, cmd};
        return device->transfer(&m, 1, at);
    }

    std::shared_ptr<CountingSource> source;
    std::unique_ptr<DeviceModel> device;
    std::vector<std::string> log;
};

TEST_F(ModelTest, PowersUpWithTheDocumentedRegisters) {
    EXPECT_EQ(word(kControl1Address, 0), 0x1901);
    EXPECT_EQ(word(kStatusAddress, 0), 0x0000);
    std::vector<std::uint16_t> ee;
    ASSERT_EQ(read(kEepromAddress, kEepromWords, ee, 0), 0);
    EXPECT_EQ(ee.front(), 0xE000);
    EXPECT_EQ(ee.back(), 0xE000 + 831);
    EXPECT_TRUE(log.empty());
}

TEST_F(ModelTest, RefusesMalformedTransfersAndSaysWhy) {
    std::uint8_t cmd[4] = {0x80, 0x0D, 0, 0};
    // 1666 bytes are 833 words, one more than the longest read the model accepts.
    std::uint8_t buf[1666] = {};
    struct Case {
        const char *name;
        std::vector<BusMessage> messages;
    };
    const std::vector<Case> cases = {
        {"wrong slave", {{0x34, 0, 2, cmd}, {0x34, kMessageRead, 2, buf}}},
        {"ten-bit flag", {{0x33, kMessageTenBit, 2, cmd}, {0x33, kMessageRead, 2, buf}}},
        {"three messages",
         {{0x33, 0, 2, cmd}, {0x33, kMessageRead, 2, buf}, {0x33, kMessageRead, 2, buf}}},
        {"no messages", {}},
        {"short write", {{0x33, 0, 2, cmd}}},
        {"long write", {{0x33, 0, 6, buf}}},
        {"read first", {{0x33, kMessageRead, 2, buf}, {0x33, kMessageRead, 2, buf}}},
        {"odd read length", {{0x33, 0, 2, cmd}, {0x33, kMessageRead, 3, buf}}},
        {"read of 833 words", {{0x33, 0, 2, cmd}, {0x33, kMessageRead, 1666, buf}}},
        {"read without buffer", {{0x33, 0, 2, cmd}, {0x33, kMessageRead, 2, nullptr}}},
        {"write then write", {{0x33, 0, 2, cmd}, {0x33, 0, 2, cmd}}},
    };
    // Each malformed transfer must fail with -EIO and leave exactly one log line, hence the
    // clearing per case. The malformed counter runs on across the cases and is compared with their
    // number at the end.
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(device->transfer(c.messages.data(), c.messages.size(), 0), -EIO) << c.name;
        EXPECT_EQ(log.size(), 1u) << c.name;
    }
    EXPECT_EQ(device->counters().malformed, cases.size());
    EXPECT_EQ(word(kControl1Address, 0), 0x1901) << "nothing was written";
}

TEST_F(ModelTest, ReadsOnlyWhitelistedAddresses) {
    std::vector<std::uint16_t> out;
    struct Case {
        std::uint16_t address, words;
        bool readable;
    };
    // The cases probe both ends of each range. RAM from 0x0400 takes 768 + 64 words up to 0x073F,
    // so 0x0740 is outside, and a read starting at 0x03FF fails though its second word is valid.
    // Likewise 832 words from 0x2401 run one past the EEPROM's end, and two words from 0x8000
    // reach the unreadable 0x8001.
    const Case cases[] = {
        {0x0400, 768 + 64, true}, {0x073F, 1, true},    {0x0740, 1, false}, {0x03FF, 2, false},
        {0x2400, 832, true},      {0x2401, 832, false}, {0x8000, 1, true},  {0x8000, 2, false},
        {0x800D, 1, true},        {0x800F, 1, true},    {0x0006, 1, false}, {0x8001, 1, false},
    };
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(read(c.address, c.words, out, 0), c.readable ? 0 : -EIO)
            << std::hex << c.address << " x" << std::dec << c.words;
        EXPECT_EQ(log.size(), c.readable ? 0u : 1u) << std::hex << c.address;
    }
}

TEST_F(ModelTest, LogsWritesToRegistersThatAreNotWritable) {
    // A write to EEPROM or RAM is acknowledged, logged and dropped: the word at 0x2410 keeps
    // 0xE010, and 0x0400 still reads 0 because nothing has been measured at time 0.
    EXPECT_EQ(write(0x2410, 0x1234, 0), 0);
    EXPECT_EQ(write(0x0400, 0x1234, 0), 0);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(word(0x2410, 0), 0xE010);
    EXPECT_EQ(word(0x0400, 0), 0);
    log.clear();
    EXPECT_EQ(write(kGeneralResetAddress, 0, 0), 0);
    EXPECT_EQ(write(kI2cConfigAddress, 0xFFFF, 0), 0);
    EXPECT_TRUE(log.empty());
    // Only the low three bits of the I2C configuration register hold a value, so writing 0xFFFF
    // reads back as 0x0007.
    EXPECT_EQ(word(kI2cConfigAddress, 0), 0x0007);
}

TEST_F(ModelTest, MeasuresOneSubPageEveryPeriodAlternating) {
    ASSERT_EQ(write(kControl1Address, 0x1901 | 7 << 7, 0), 0);  // code 7, chess
    const Nanoseconds period = 15'625'000;                      // 2 s / 128
    // One nanosecond before the period ends nothing is ready; the measurement belongs to the exact
    // end of the period.
    EXPECT_EQ(word(kStatusAddress, period - 1) & kStatusDataReady, 0);
    EXPECT_EQ(word(kStatusAddress, period), kStatusDataReady | 0);
    EXPECT_EQ(word(kStatusAddress, 2 * period), kStatusDataReady | 1);
    EXPECT_EQ(word(kStatusAddress, 3 * period + 1), kStatusDataReady | 0);
    ASSERT_EQ(source->requests.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        // The third read came 1 ns late, yet the request carries the scheduled time. Passing the
        // read time instead would make the data depend on when the bus polls.
        EXPECT_EQ(source->requests[k].time, (k + 1) * period);
        EXPECT_EQ(source->requests[k].sub_page, k % 2);
        EXPECT_EQ(source->requests[k].refresh_code, 7);
    }
}

TEST_F(ModelTest, RefreshesOnlyTheMeasuredSubPagesPixels) {
    for (bool chess : {true, false}) {
        // The two values differ only in bit 12, which selects chess or interleaved.
        make(chess ? 0x1901 : 0x0901);
        std::vector<std::uint16_t> pixels;
        const Nanoseconds period = 500 * kMs;  // code 2
        ASSERT_EQ(read(kPixelRamAddress, kPixels, pixels, period), 0);
        for (int p = 0; p < kPixels; ++p) {
            // After the first measurement the pixels of sub-page 0 hold 1 and the rest still hold
            // 0.
            ASSERT_EQ(pixels[p], in_sub_page(p, 0, chess) ? 1 : 0)
                << "chess " << chess << " pixel " << p;
        }
        ASSERT_EQ(read(kPixelRamAddress, kPixels, pixels, 2 * period), 0);
        for (int p = 0; p < kPixels; ++p) {
            // The second measurement writes 2 into sub-page 1 only; sub-page 0 keeps its 1 from
            // the measurement before.
            ASSERT_EQ(pixels[p], in_sub_page(p, 0, chess) ? 1 : 2)
                << "chess " << chess << " pixel " << p;
        }
        // Aux words belong to no sub-page, so each measurement replaces them.
        EXPECT_EQ(word(kAuxRamAddress + 5, 2 * period), 2);
    }
}

TEST_F(ModelTest, StatusWriteClearsDataReadyButKeepsTheSubPage) {
    const Nanoseconds t = 1000 * kMs;  // second measurement: sub-page 1
    EXPECT_EQ(word(kStatusAddress, t), kStatusDataReady | 1);
    ASSERT_EQ(write(kStatusAddress, 0x0030, t), 0);
    EXPECT_EQ(word(kStatusAddress, t), kStatusOverwriteEnable | 1);
    ASSERT_EQ(write(kStatusAddress, 0x0009, t), 0);  // cannot set data-ready or the sub-page
    // The write of 0x0009 leaves overwrite-enable at 0, so that bit drops out and just the
    // sub-page remains.
    EXPECT_EQ(word(kStatusAddress, t), 1);
}

TEST_F(ModelTest, TriggerStartsAMeasurementAndClearsItsBit) {
    const Nanoseconds t = 300 * kMs;
    ASSERT_EQ(write(kControl1Address, 0x1901 | kTriggerBit, t), 0);
    EXPECT_EQ(word(kControl1Address, t), 0x1901);
    EXPECT_EQ(device->next_measurement(), t + 500 * kMs);
    // With the trigger at 300 ms the measurement moves to 800 ms. Data-ready is still low 1 ns
    // before that, so the one originally due at 500 ms did not take place.
    EXPECT_EQ(word(kStatusAddress, t + 500 * kMs - 1) & kStatusDataReady, 0);
    EXPECT_NE(word(kStatusAddress, t + 500 * kMs) & kStatusDataReady, 0);
}

TEST_F(ModelTest, ResolutionAndPatternOfEachMeasurementComeFromControlRegister1) {
    ASSERT_EQ(write(kControl1Address, 0x0001 | 3 << 10 | 6 << 7, 0), 0);  // interleaved, 19-bit
    // Code 6 gives a period of 2 s / 64 = 31.25 ms. This read is made only to bring the model to
    // that time, so that exactly one measurement is requested.
    word(kStatusAddress, 31'250'000);
    ASSERT_EQ(source->requests.size(), 1u);
    EXPECT_EQ(source->requests[0].resolution, 3);
    EXPECT_FALSE(source->requests[0].chess);
}

TEST_F(ModelTest, LongJumpsOfTheClockKeepTheAlternation) {
    const Nanoseconds period = 500 * kMs;
    // Measurement n has sub-page (n - 1) % 2, so the 1001st has 0 and the 1002nd has 1, although
    // the clock jumped over a thousand periods in one step.
    EXPECT_EQ(word(kStatusAddress, 1001 * period) & kStatusSubPageMask, 1000 % 2);
    EXPECT_EQ(word(kStatusAddress, 1002 * period) & kStatusSubPageMask, 1001 % 2);
    // Measurements that are skipped over are counted without asking the source for data, so a long
    // jump stays cheap: at most 4 requests for 1002 measurements.
    EXPECT_LE(source->requests.size(), 4u);
    EXPECT_EQ(device->counters().measurements, 1002u);
}

TEST_F(ModelTest, FaultsRefuseTransfersByCountAddressAndTime) {
    Faults faults;
    faults.refuse_every = 2;
    faults.refuse_address = kStatusAddress;
    faults.refuse_from = 100 * kMs;
    make(kControl1PowerUp, faults);
    std::vector<std::uint16_t> out;
    std::vector<int> results;
    for (Nanoseconds t : {0 * kMs, 10 * kMs, 100 * kMs, 101 * kMs, 102 * kMs, 103 * kMs}) {
        results.push_back(read(kStatusAddress, 1, out, t));
        // These reads must not advance the refusal count. If they did, each status read would land
        // on an odd count and none would be refused.
        EXPECT_EQ(read(kControl1Address, 1, out, t), 0);
    }
    // From 100 ms on, the status reads are let through and refused in turn: 100 passes, 101 fails,
    // 102 passes, 103 fails. The reads at 0 and 10 ms come before refuse_from and succeed.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -EIO, 0, -EIO}));
    EXPECT_EQ(device->counters().refused, 2u);
    EXPECT_TRUE(log.empty()) << "injected refusals are not malformed transfers";
}

TEST_F(ModelTest, NoAcknowledgeFailsEveryTransferFromItsTimeWithRemoteIo) {
    Faults faults;
    faults.no_ack_from = 100 * kMs;
    make(kControl1PowerUp, faults);
    std::vector<std::uint16_t> out;
    EXPECT_EQ(read(kStatusAddress, 1, out, 99 * kMs), 0);
    // The start time is inclusive. The code differs from the -EIO of refused and malformed
    // transfers, so a caller can tell a missing acknowledge from them; the refused counter
    // includes it all the same.
    EXPECT_EQ(read(kStatusAddress, 1, out, 100 * kMs), -EREMOTEIO);
    EXPECT_EQ(write(kControl1Address, kControl1PowerUp, 101 * kMs), -EREMOTEIO);
    EXPECT_EQ(read(kEepromAddress, 832, out, 5000 * kMs), -EREMOTEIO);
    EXPECT_EQ(device->counters().refused, 3u);
    EXPECT_TRUE(log.empty()) << "a missing acknowledge is not a malformed transfer";
}

TEST_F(ModelTest, FaultsMarkTestedWordsInvalid) {
    Faults faults;
    faults.invalid_pixel_every = 2;
    faults.invalid_aux_every = 3;
    make(kControl1PowerUp, faults);
    const Nanoseconds period = 500 * kMs;
    for (int n = 1; n <= 6; ++n) {
        const int sub_page = (n - 1) % 2;
        // Offset 32 * sub_page is the first pixel of row 0 or row 1, which belongs to the sub-page
        // just measured. The other sub-page could still hold a mark from an earlier measurement:
        // at n = 3, pixel 32 has not been rewritten since n = 2.
        EXPECT_EQ(word(kPixelRamAddress + 32 * sub_page, n * period) == 0x7FFF, n % 2 == 0) << n;
        EXPECT_EQ(word(kAuxRamAddress + 10, n * period) == 0x7FFF, n % 3 == 0) << n;
    }
}

TEST_F(ModelTest, StalledMeasurementsLeaveDataReadyLow) {
    Faults faults;
    // The stall lasts from 900 to 2100 ms, so the first measurement after it is the one at 2500
    // ms.
    faults.stall_from = 900 * kMs;
    faults.stall_for = 1200 * kMs;
    make(kControl1PowerUp, faults);
    EXPECT_NE(word(kStatusAddress, 500 * kMs) & kStatusDataReady, 0);
    // The flag from 500 ms has to be cleared here, since it would otherwise stay set and hide the
    // stall.
    ASSERT_EQ(write(kStatusAddress, 0x0030, 500 * kMs), 0);
    EXPECT_EQ(word(kStatusAddress, 2000 * kMs) & kStatusDataReady, 0);  // 1000 and 1500 ms stalled
    EXPECT_NE(word(kStatusAddress, 2500 * kMs) & kStatusDataReady, 0);
}

TEST_F(ModelTest, AbsentDeviceAndZeroEepromFaults) {
    Faults faults;
    faults.eeprom_zeros = true;
    make(kControl1PowerUp, faults);
    EXPECT_EQ(word(kEepromAddress + 100, 0), 0);
    faults.absent = true;
    // Faults change on the running device, without rebuilding it. An absent device answers -EIO
    // but logs nothing, because the transfers themselves are well formed.
    device->set_faults(faults);
    std::vector<std::uint16_t> out;
    EXPECT_EQ(read(kStatusAddress, 1, out, 0), -EIO);
    EXPECT_EQ(write(kControl1Address, 0, 0), -EIO);
    EXPECT_TRUE(log.empty());
}

TEST(BusTiming, CountsStartAddressDataAckAndStopBits) {
    std::uint8_t buf[1664] = {};
    BusMessage poll[2] = {{0x33, 0, 2, buf}, {0x33, kMessageRead | kMessageNoStart, 2, buf}};
    BusMessage pixels[2] = {{0x33, 0, 2, buf}, {0x33, kMessageRead | kMessageNoStart, 1536, buf}};
    BusMessage write = {0x33, 0, 4, buf};
    // start + address/ACK (10) + 2 address bytes (18) + repeated start and address (10)
    // + data bytes (9 each) + stop.
    EXPECT_EQ(transfer_bits(poll, 2), 1 + 9 + 18 + 1 + 9 + 18 + 1u);
    EXPECT_EQ(transfer_bits(pixels, 2), 1 + 9 + 18 + 1 + 9 + 1536 * 9 + 1u);
    EXPECT_EQ(transfer_bits(&write, 1), 1 + 9 + 36 + 1u);
    EXPECT_EQ(transfer_duration(poll, 2, 1'000'000), 57'000);
    // At 400 kHz a bit takes 2500 ns, and 57 of them make 142,500 ns.
    EXPECT_EQ(transfer_duration(poll, 2, 400'000), 142'500);
    EXPECT_EQ(transfer_duration(&write, 1, 100'000), 470'000);
    // A bus speed of 0 means transfers take no time, which also avoids a division by zero.
    EXPECT_EQ(transfer_duration(pixels, 2, 0), 0);
}

}  // namespace
}  // namespace calvendra::sim
