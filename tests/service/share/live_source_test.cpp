// The live source under the sensor library: the in-process bus over a device
// fed from a real share socket. The frame the library reads is the service's
// record word for word, each record raises data-ready once, and the sensor
// stops answering while the service is away and answers again when it is back.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "calvendra_sim/calibration.h"
#include "calvendra_sim/sim_bus.h"
#include "live_source.h"
#include "mlx90640-driver/MLX90640_API.h"
#include "mlx90640-driver/MLX90640_I2C_Driver.h"
#include "share_fixture.h"

namespace calvendra::service::share {
namespace {

constexpr std::uint8_t kAddress = 0x33;
constexpr std::uint16_t kStatus = 0x8000;
constexpr std::uint16_t kDataReady = 0x0008;
constexpr sim::Nanoseconds kSecond = sim::kNanosecondsPerSecond;

class LiveSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = scratch_.file("share.sock");
        feed_ = std::make_unique<ScriptedFeed>();
        feed_->set_header(make_header(1));
        start_service();
        sim::LiveOptions options;
        options.socket_path = path_;
        options.shortest_pause = 20'000'000;
        options.longest_pause = 200'000'000;
        std::string error;
        source_ = sim::make_live_source(options, sim::log_to_stderr, error);
        ASSERT_TRUE(source_) << error;
        sim::SimConfig config;
        config.bus_hz = 0;
        sim::bus::configure(source_, config);
    }

    void start_service() {
        ShareOptions options;
        options.path = path_;
        server_ = std::make_unique<ShareServer>(*feed_, options);
        std::string error;
        ASSERT_TRUE(server_->listen(error)) << error;
        server_->start();
    }

    // Publishes once the device's source follows the service, and waits
    // until the record has reached it.
    void publish(const rec::SubPageRecord &record) {
        ASSERT_TRUE(wait_until([&] { return server_->stats().subscribers == 1; }));
        feed_->publish(record);
        source_->wait_for_arrival(5 * kSecond);
    }

    static bool wait_until(const std::function<bool()> &condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static int read_status(std::uint16_t &status) {
        return MLX90640_I2CRead(kAddress, kStatus, 1, &status);
    }

    ScratchDir scratch_;
    std::string path_;
    std::unique_ptr<ScriptedFeed> feed_;
    std::unique_ptr<ShareServer> server_;
    std::shared_ptr<sim::MeasurementSource> source_;
};

TEST_F(LiveSourceTest, FrameReadGivesTheServicesRecordsWordForWord) {
    std::uint16_t eeprom[MLX90640_EEPROM_WORDS];
    ASSERT_EQ(MLX90640_DumpEE(kAddress, eeprom), 0);
    EXPECT_TRUE(std::equal(eeprom, eeprom + MLX90640_EEPROM_WORDS, make_header(1).eeprom.begin()));
    std::uint16_t frame[MLX90640_FRAME_WORDS];
    for (std::uint32_t i = 1; i <= 4; ++i) {
        const rec::SubPageRecord record = make_record(i, i % 2);
        publish(record);
        ASSERT_EQ(MLX90640_GetFrameData(kAddress, frame), static_cast<int>(i % 2))
            << "record " << i;
        EXPECT_TRUE(std::equal(frame, frame + MLX90640_FRAME_WORDS, record.frame.begin()))
            << "record " << i;
    }
}

TEST_F(LiveSourceTest, EachRecordRaisesDataReadyOnce) {
    publish(make_record(1, 0));
    std::uint16_t status = 0;
    ASSERT_EQ(read_status(status), 0);
    EXPECT_TRUE(status & kDataReady);
    ASSERT_EQ(MLX90640_I2CWrite(kAddress, kStatus, 0x0030), 0);  // the library's clearing write
    source_->wait_for_arrival(kSecond / 10);                     // nothing new comes
    ASSERT_EQ(read_status(status), 0);
    EXPECT_FALSE(status & kDataReady) << "a record served twice as new";

    publish(make_record(2, 1));
    ASSERT_EQ(read_status(status), 0);
    EXPECT_EQ(status & (kDataReady | 1), kDataReady | 1);
}

TEST_F(LiveSourceTest, SensorStopsAnsweringWhileTheServiceIsAwayAndAnswersAfter) {
    std::uint16_t status = 0;
    publish(make_record(1, 0));
    ASSERT_EQ(read_status(status), 0);
    server_.reset();
    EXPECT_TRUE(wait_until([&] { return read_status(status) == -1; }))
        << "transfers still succeed with the service gone";

    // The service starts anew: another sensor's EEPROM, records numbered from 1.
    feed_ = std::make_unique<ScriptedFeed>();
    feed_->set_header(make_header(2));
    start_service();
    EXPECT_TRUE(wait_until([&] { return read_status(status) == 0; }))
        << "the source did not reconnect";
    std::uint16_t eeprom[MLX90640_EEPROM_WORDS];
    ASSERT_EQ(MLX90640_DumpEE(kAddress, eeprom), 0);
    EXPECT_TRUE(std::equal(eeprom, eeprom + MLX90640_EEPROM_WORDS, make_header(2).eeprom.begin()))
        << "the header is read again";
    ASSERT_EQ(MLX90640_I2CWrite(kAddress, kStatus, 0x0030), 0);
    const rec::SubPageRecord record = make_record(7, 1);
    publish(record);
    std::uint16_t frame[MLX90640_FRAME_WORDS];
    ASSERT_EQ(MLX90640_GetFrameData(kAddress, frame), 1);
    EXPECT_TRUE(std::equal(frame, frame + MLX90640_FRAME_WORDS, record.frame.begin()));
}

// The sensor set up again with another unit's EEPROM: the service sends its
// header mid-stream, and a program that sets the sensor up again computes
// every temperature of the next sub-page with the new calibration.
TEST_F(LiveSourceTest, NewSessionHeaderBringsItsCalibrationFloatForFloat) {
    struct Unit {
        std::uint32_t seed;
        int resolution_ee;
    };
    std::uint32_t sequence = 0;
    for (const Unit unit : {Unit{0x5eed, 2}, Unit{0xbeef, 3}}) {
        sim::CalibrationOptions calibration;
        calibration.device_seed = unit.seed;
        calibration.resolution_ee = unit.resolution_ee;
        rec::Header header = make_header(1);  // the same service, its sensor set up again
        const sim::EepromImage image = sim::encode_eeprom(sim::make_calibration(calibration));
        std::copy(image.begin(), image.end(), header.eeprom.begin());
        feed_->set_header(header);
        for (int sub_page = 0; sub_page < 2; ++sub_page) {
            const rec::SubPageRecord record = make_record(++sequence, sub_page);
            publish(record);
            // The attached program, set up again as after a re-plug.
            std::uint16_t eeprom[MLX90640_EEPROM_WORDS];
            ASSERT_EQ(MLX90640_DumpEE(kAddress, eeprom), 0);
            ASSERT_TRUE(std::equal(eeprom, eeprom + MLX90640_EEPROM_WORDS, image.begin()))
                << "unit " << unit.seed << ": the device kept the old EEPROM";
            paramsMLX90640 attached{};
            ASSERT_EQ(MLX90640_ExtractParameters(eeprom, &attached), 0);
            std::uint16_t frame[MLX90640_FRAME_WORDS];
            ASSERT_EQ(MLX90640_GetFrameData(kAddress, frame), sub_page);
            float seen[768]{};  // only the sub-page's pixels are written
            MLX90640_CalculateTo(frame, &attached, 0.95f, MLX90640_GetTa(frame, &attached), seen);
            // What the service's own session computes from the same words.
            paramsMLX90640 truth{};
            std::uint16_t truth_eeprom[MLX90640_EEPROM_WORDS];
            std::copy(image.begin(), image.end(), truth_eeprom);
            ASSERT_EQ(MLX90640_ExtractParameters(truth_eeprom, &truth), 0);
            std::uint16_t words[MLX90640_FRAME_WORDS];
            std::copy(record.frame.begin(), record.frame.end(), words);
            float expected[768]{};
            MLX90640_CalculateTo(words, &truth, 0.95f, MLX90640_GetTa(words, &truth), expected);
            for (int i = 0; i < 768; ++i) {
                ASSERT_EQ(std::memcmp(&seen[i], &expected[i], sizeof(float)), 0)
                    << "unit " << unit.seed << " sub-page " << sub_page << " pixel " << i << ": "
                    << seen[i] << " against " << expected[i];
            }
        }
    }
    EXPECT_EQ(server_->stats().headers_resent, 2u);
}

}  // namespace
}  // namespace calvendra::service::share
