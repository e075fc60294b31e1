// calvendra._RecordingReader: the project's recording reader, front to back,
// giving each record's frame as a numpy array. Damaged stretches are
// reported the way the reader finds them, between the records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "arrays.h"
#include "bindings.h"
#include "recording/recording_reader.h"
#include "sensor/temperatures.h"

namespace calvendra::python {
namespace {

// pybind11 copies the values when no base object is given, so the array stays valid after the
// std::array is gone. next() relies on this: its record is a local that dies on return.
template <typename T, std::size_t N>
py::array_t<T> array_of(const std::array<T, N> &values) {
    return py::array_t<T>(static_cast<py::ssize_t>(N), values.data());
}

class PyRecordingReader {
  public:
    // A failure in here throws ValueError; input_ is already built by the time the header is
    // refused, so its destructor still closes the file.
    explicit PyRecordingReader(const std::string &path) {
        std::string error;
        input_ = recording::FileInput::open(path, error);
        if (!input_) {
            throw py::value_error(error);
        }
        reader_ = std::make_unique<recording::RecordingReader>(*input_);
        if (!reader_->read_header(header_)) {
            throw py::value_error(path + ": not a usable recording: " + reader_->error());
        }
    }

    // Reads the stored header, not the reader, so it and eeprom() still answer after close().
    py::dict settings() const {
        const recording::CaptureSettings &s = header_.settings;
        py::dict d;
        d["slave_address"] = s.slave_address;
        d["refresh_rate"] = s.refresh_rate;
        d["pattern"] = s.pattern == recording::Pattern::chess ? "chess" : "interleaved";
        d["refresh_rate_status"] = s.refresh_rate_status;
        d["pattern_status"] = s.pattern_status;
        d["eeprom_status"] = s.eeprom_status;
        d["start_unix_ns"] = s.start_unix_ns;
        return d;
    }

    py::array_t<std::uint16_t> eeprom() const { return array_of(header_.eeprom); }

    // ("record", sequence, timestamp_ns, status, frame), ("damage", offset,
    // length, reason, lost_first, lost_count, description), or None at the end.
    py::object next() {
        // close() empties reader_, which serves as the open flag here. At the end of the input
        // reader_ stays set, so further calls keep returning None rather than raising.
        if (!reader_) {
            throw py::value_error("the recording is closed");
        }
        recording::SubPageRecord record;
        recording::Damage damage;
        // One event per call. When record 7 follows record 4, the first call gives a damage tuple
        // with length 0, lost_first 5 and lost_count 2, and the next call gives record 7.
        switch (reader_->next(record, damage)) {
            case recording::RecordingReader::Event::record:
                return py::make_tuple("record", record.sequence, record.timestamp_ns, record.status,
                                      array_of(record.frame));
            case recording::RecordingReader::Event::damage:
                return py::make_tuple("damage", damage.offset, damage.length, damage.reason,
                                      damage.lost_first, damage.lost_count,
                                      recording::describe(damage));
            case recording::RecordingReader::Event::end:
                break;
        }
        return py::none();
    }

    // The reader draws its bytes from input_, so it goes first. Resetting an empty pointer does
    // nothing, so a second close() has no effect.
    void close() {
        reader_.reset();
        input_.reset();
    }

  private:
    std::unique_ptr<recording::FileInput> input_;
    // Declared after input_ so that it is destroyed before it, the same order close() follows.
    std::unique_ptr<recording::RecordingReader> reader_;
    recording::Header header_;
};

// The sensor session's temperature step over a recorded frame, so a
// recording gives the numbers the live sensor gave: (Ta, Vdd, reflected).
py::tuple subpage_temperatures(const py::handle &frame, const Calibration &calibration,
                               float emissivity, std::optional<float> reflected,
                               const std::string &pattern, const py::handle &out) {
    const auto words = input_array<std::uint16_t>(frame, recording::kFrameWords, "frame");
    // The pixel temperatures leave through this array; the returned tuple carries just the three
    // scalars.
    auto to = output_array<float>(out, kRows * kColumns, "out");
    sensor::TemperatureSettings settings;
    settings.emissivity = emissivity;
    settings.reflected_c = reflected;
    // Anything but the exact string "chess" counts as interleaved and raises no error here, so the
    // caller has to pass a checked name.
    settings.pattern =
        pattern == "chess" ? recording::Pattern::chess : recording::Pattern::interleaved;
    const sensor::SubPageTemperatures t =
        sensor::temperatures(words.data(), calibration.params, settings, to.mutable_data());
    return py::make_tuple(t.ambient_c, t.vdd, t.reflected_c);
}

}  // namespace

void bind_recording(py::module_ &m) {
    // No argument has a default, so each must be given; pybind11/stl.h turns None for
    // reflected_temperature into an empty optional.
    m.def("_subpage_temperatures", &subpage_temperatures, py::arg("frame"), py::arg("calibration"),
          py::arg("emissivity"), py::arg("reflected_temperature"), py::arg("pattern"),
          py::arg("out"));
    py::class_<PyRecordingReader>(m, "_RecordingReader", "Use calvendra.Recording.")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def_property_readonly("settings", &PyRecordingReader::settings)
        .def_property_readonly("eeprom", &PyRecordingReader::eeprom)
        .def("next", &PyRecordingReader::next)
        .def("close", &PyRecordingReader::close);
}

}  // namespace calvendra::python
