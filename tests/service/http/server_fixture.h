// A web server on a free loopback port, fed by the sensor loop over a
// scripted sensor; stopped, with the loop, when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/frame_hub.h"
#include "core/sensor_loop.h"
#include "http/web_server.h"
#include "scripted_sensor.h"

namespace calvendra::service::http {

class ServerFixture : public ::testing::Test {
  protected:
    // Starts the server on a port of its own choosing, then the loop; the
    // sensor is set up as the test wants before this.
    void start_server(ServerOptions options, ServerLimits limits = ServerLimits()) {
        loop = std::make_unique<core::SensorLoop>(sensor, hub);
        options.port = 0;
        server = std::make_unique<WebServer>(
            hub, [this] { return loop->stats(); }, options, limits);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        port = server->port();
        ASSERT_GT(port, 0);
        loop->start();
    }

    void TearDown() override {
        hub.close();
        if (server) {
            server->stop();
        }
        if (loop) {
            loop->stop();
        }
    }

    core::FrameHub hub;
    core::ScriptedSensor sensor;
    std::unique_ptr<core::SensorLoop> loop;
    std::unique_ptr<WebServer> server;
    int port = 0;
};

}  // namespace calvendra::service::http
