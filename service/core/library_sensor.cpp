#include "core/library_sensor.h"

namespace calvendra::service::core {

int LibrarySensor::set_up() {
    const int status = session_.start();
    if (status < 0) {
        return status;
    }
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
    if (read.record.status >= 0) {
        const sensor::SubPageTemperatures t = session_.temperatures(read.record, to);
        read.ambient = t.ambient_c;
        read.vdd = t.vdd;
    }
    return read;
}

}  // namespace calvendra::service::core
