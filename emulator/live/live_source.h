// A measurement source fed by the service's shared sub-pages: it connects to
// calvendra-web's share socket, reads the recording header (the service's
// EEPROM copy) and then every record the service sends, and hands the device
// the newest one when the viewer next polls the status register. While the
// service is away the sensor does not answer; it reconnects with a growing
// pause and reads the header again. A header that comes mid-stream (the
// service set its sensor up again) gives the device its EEPROM from the next
// transfer on; a program that reads the EEPROM only at start (the viewer)
// keeps its first calibration until it is started again, as with a sensor
// swapped under it.
#pragma once

#include <memory>
#include <string>

#include "calvendra_sim/device_model.h"
#include "calvendra_sim/measurement_source.h"
#include "recording/recording_format.h"

namespace calvendra::sim {

struct LiveOptions {
    std::string socket_path;
    // How long the source waits at start for the service's header, so that a
    // program copying the EEPROM right after opening the bus finds it.
    Nanoseconds first_header_wait = 2 * kNanosecondsPerSecond;
    Nanoseconds shortest_pause = 100'000'000;  // between reconnection attempts
    Nanoseconds longest_pause = 2 * kNanosecondsPerSecond;
};

// Starts the connecting thread; null with a message when the path cannot be
// a socket address. The service need not be there yet.
std::shared_ptr<MeasurementSource> make_live_source(const LiveOptions &options, Logger logger,
                                                    std::string &error);

// Connects to the stream socket at `path`: the descriptor, or -1 with a message.
int connect_share_socket(const std::string &path, std::string &error);

// Whether a service answers at `path` with a recording header within
// `patience`; the header in `header`, or false with a message.
bool share_answers(const std::string &path, Nanoseconds patience, recording::Header &header,
                   std::string &error);

}  // namespace calvendra::sim
