// The [rtsp] and [announce] tables as the service's loader reads them: the
// values, the defaults, and bad values named by file and line.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "announce/announce_settings.h"
#include "config/command_line.h"
#include "rtsp/rtsp_settings.h"
#include "service_config.h"

namespace calvendra::service {
namespace {

config::Settings load(const std::string &text, std::string &error) {
    const std::string path =
        ::testing::TempDir() + "rtsp-settings-" + std::to_string(getpid()) + ".toml";
    std::ofstream(path) << text;
    config::CommandLine line;
    line.config_file = path;
    try {
        return load_service_settings(line);
    } catch (const config::Error &e) {
        error = e.what();
        return {};
    }
}

TEST(RtspSettings, OffByDefaultAndReadsEveryKey) {
    std::string error;
    config::Settings defaults = load("", error);
    ASSERT_EQ(error, "");
    EXPECT_FALSE(defaults.get<rtsp::RtspSettings>().enabled);
    EXPECT_EQ(defaults.get<rtsp::RtspSettings>().port, 8554);
    EXPECT_EQ(defaults.get<rtsp::RtspSettings>().path, "/thermal");
    EXPECT_TRUE(defaults.get<announce::AnnounceSettings>().enabled);
    EXPECT_EQ(defaults.get<announce::AnnounceSettings>().name.rfind("Calvendra on ", 0), 0u);

    config::Settings all = load(R"([rtsp]
enabled = true
listen = "::"
port = 9554
path = "/camera/heat"
raw_path = "/camera/raw"
scale = 3
smooth = false
rotate = 180
palette = "iron"
range = "-5.5:40"
bitrate_kbps = 2500
encoder = "v4l2"
[announce]
name = "Greenhouse camera"
)",
                                error);
    ASSERT_EQ(error, "");
    const auto &r = all.get<rtsp::RtspSettings>();
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.listen, "::");
    EXPECT_EQ(r.port, 9554);
    EXPECT_EQ(r.path, "/camera/heat");
    EXPECT_EQ(r.raw_path, "/camera/raw");
    EXPECT_FALSE(r.smooth);
    EXPECT_EQ(r.bitrate_kbps, 2500);
    EXPECT_EQ(r.encoder, rtsp::EncoderChoice::v4l2);
    const imaging::PictureOptions picture = rtsp::picture_options(r);
    EXPECT_EQ(picture.scale, 30);
    EXPECT_EQ(picture.quarter_turns, 2);
    EXPECT_EQ(picture.palette->name(), "iron");
    EXPECT_EQ(picture.range.kind, imaging::RangeChoice::Kind::manual);
    EXPECT_FLOAT_EQ(picture.range.low, -5.5f);
    EXPECT_FLOAT_EQ(picture.range.high, 40.0f);
    EXPECT_EQ(all.get<announce::AnnounceSettings>().name, "Greenhouse camera");
}

TEST(RtspSettings, NamesTheLineOfABadValue) {
    const std::string bad[] = {
        "[rtsp]\nscale = 4\n",
        "[rtsp]\nport = 70000\n",
        "[rtsp]\npath = \"thermal\"\n",
        "[rtsp]\npath = \"/a b\"\n",
        "[rtsp]\nraw_path = \"/thermal\"\n",
        "[rtsp]\nrotate = 45\n",
        "[rtsp]\npalette = \"sunset\"\n",
        "[rtsp]\nrange = \"40:10\"\n",
        "[rtsp]\nrange = \"warm\"\n",
        "[rtsp]\nbitrate_kbps = 10\n",
        "[rtsp]\nencoder = \"nvenc\"\n",
        "[rtsp]\nlisten = \"camera.local\"\n",
        "[rtsp]\nfps = 30\n",
        "[announce]\nname = \"\"\n",
        "[announce]\nname = \"" + std::string(64, 'x') + "\"\n",
    };
    for (const std::string &text : bad) {
        std::string error;
        load(text, error);
        EXPECT_NE(error.find(".toml:2"), std::string::npos) << text << " gave: " << error;
    }
}

}  // namespace
}  // namespace calvendra::service
