/*
 * Runs the sensor session for the sensor loop: set_up starts it and keeps its header, then
 * read_subpage takes one record at a time and turns it into temperatures.
 */
#include "core/library_sensor.h"

namespace calvendra::service::core {

int LibrarySensor::set_up() {
    const int status = session_.start();
    if (status < 0) {
        return status;
    }
    // Reached only after a successful start, so header() stays null if the first start fails.
    header_ = std::make_shared<const recording::Header>(session_.header());
    return 0;
}

SubPageRead LibrarySensor::read_subpage(std::chrono::milliseconds timeout, float *to) {
    SubPageRead read;
    auto record = session_.read(timeout);
    if (!record) {
        read.timed_out = true;
        return read;
    }
    read.record = *record;
    // On a negative status the record still goes back to the caller, but `to` is left unwritten.
    if (read.record.status >= 0) {
        const sensor::SubPageTemperatures t =
            scene_ == nullptr ? session_.temperatures(read.record, to)
                              : sensor::temperatures(read.record, session_.calibration(),
                                                     {scene_->emissivity(), scene_->reflected_c(),
                                                      session_.settings().pattern},
                                                     to);
        read.ambient = t.ambient_c;
        read.vdd = t.vdd;
    }
    return read;
}

}  // namespace calvendra::service::core
