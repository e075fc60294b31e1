// The live source under the sensor library: the in-process bus over a device
// fed from a real share socket. The frame the library reads is the service's
// record word for word, each record raises data-ready once, and the sensor
// stops answering while the service is away and answers again when it is back.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace calvendra::service::share
