// The sensor library's pure functions on numpy arrays: calibration
// extraction, supply voltage, ambient and object temperatures, the
// compensated image, bad-pixel repair and the sub-page number. Each call hands
// the caller's buffers straight to the library after checking them, so the
// results are the library's own bits.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "arrays.h"
#include "bindings.h"
#include "mlx90640-driver/MLX90640_API.h"
#include "sensor/eeprom_verdict.h"

namespace calvendra::python {
namespace {

enum class Kind { u8, i8, u16, i16, f32 };

// One row describes one member of paramsMLX90640. The Python properties, pickling, unpickling and
// comparison all loop over these rows, so a member without a row is missing from all four.
struct Field {
    const char *name;
    std::size_t offset;
    Kind kind;
    // Counted in elements, not bytes. It also picks the Python form: 1 becomes a scalar, 768 a
    // 24x32 grid and any other count a flat array.
    py::ssize_t count;
    const char *doc;
};

// The Python name and the offset come from the same token, so they cannot drift apart. Kind and
// count are typed by hand and must match the member's declaration, since views and copies take
// their extent from them.
#define CALVENDRA_FIELD(name, kind, count, doc)                       \
    Field {                                                           \
#name, offsetof(paramsMLX90640, name), Kind::kind, count, doc \
    }

// The record's 27 fields in their order, as the library names them.
const std::array<Field, 27> kFields = {{
    CALVENDRA_FIELD(kVdd, i16, 1, "supply voltage sensitivity (ADC counts per volt)"),
    CALVENDRA_FIELD(vdd25, i16, 1, "supply reading at 25 °C (ADC counts)"),
    CALVENDRA_FIELD(KvPTAT, f32, 1, "PTAT supply dependence"),
    CALVENDRA_FIELD(KtPTAT, f32, 1, "PTAT temperature dependence"),
    CALVENDRA_FIELD(vPTAT25, u16, 1, "PTAT reading at 25 °C"),
    CALVENDRA_FIELD(alphaPTAT, f32, 1, "PTAT scaling factor"),
    CALVENDRA_FIELD(gainEE, i16, 1, "gain at calibration"),
    CALVENDRA_FIELD(tgc, f32, 1, "compensation-pixel gradient coefficient"),
    CALVENDRA_FIELD(cpKv, f32, 1, "compensation pixel's supply coefficient"),
    CALVENDRA_FIELD(cpKta, f32, 1, "compensation pixel's ambient coefficient"),
    CALVENDRA_FIELD(resolutionEE, u8, 1, "ADC resolution code at calibration"),
    CALVENDRA_FIELD(calibrationModeEE, u8, 1, "reading pattern at calibration (0x80: chess)"),
    CALVENDRA_FIELD(KsTa, f32, 1, "sensitivity's ambient coefficient"),
    CALVENDRA_FIELD(ksTo, f32, 5, "sensitivity's object coefficients per temperature range"),
    CALVENDRA_FIELD(ct, i16, 5, "corner temperatures of the ranges, °C"),
    CALVENDRA_FIELD(alpha, u16, 768, "per-pixel sensitivity (reciprocal form, / 2**alphaScale)"),
    CALVENDRA_FIELD(alphaScale, u8, 1, "exponent of alpha"),
    CALVENDRA_FIELD(offset, i16, 768, "per-pixel offset"),
    CALVENDRA_FIELD(kta, i8, 768, "per-pixel ambient coefficient (/ 2**ktaScale)"),
    CALVENDRA_FIELD(ktaScale, u8, 1, "exponent of kta"),
    CALVENDRA_FIELD(kv, i8, 768, "per-pixel supply coefficient (/ 2**kvScale)"),
    CALVENDRA_FIELD(kvScale, u8, 1, "exponent of kv"),
    CALVENDRA_FIELD(cpAlpha, f32, 2, "compensation pixels' sensitivities, sub-page 0 and 1"),
    CALVENDRA_FIELD(cpOffset, i16, 2, "compensation pixels' offsets, sub-page 0 and 1"),
    CALVENDRA_FIELD(ilChessC, f32, 3, "interleaved-to-chess corrections"),
    CALVENDRA_FIELD(brokenPixels, u16, 5, "broken pixel numbers, 0xFFFF where unused"),
    CALVENDRA_FIELD(outlierPixels, u16, 5, "outlier pixel numbers, 0xFFFF where unused"),
}};
#undef CALVENDRA_FIELD

// f32 leaves the switch and shares the last return, so every path returns a value. A Kind added
// without its own case would be treated as float32 too.
py::dtype dtype_of(Kind kind) {
    switch (kind) {
        case Kind::u8:
            return py::dtype::of<std::uint8_t>();
        case Kind::i8:
            return py::dtype::of<std::int8_t>();
        case Kind::u16:
            return py::dtype::of<std::uint16_t>();
        case Kind::i16:
            return py::dtype::of<std::int16_t>();
        case Kind::f32:
            break;
    }
    return py::dtype::of<float>();
}

// The extent used for copying and comparing a field: alpha takes 768 * 2 = 1536 bytes, ksTo 5 * 4
// = 20.
std::size_t bytes_of(const Field &field) {
    return static_cast<std::size_t>(field.count) * dtype_of(field.kind).itemsize();
}

// The cast to a byte pointer comes before the addition because offsetof counts bytes; adding to
// the record pointer would step by whole records.
std::uint8_t *address_of(Calibration &calibration, const Field &field) {
    return reinterpret_cast<std::uint8_t *>(&calibration.params) + field.offset;
}

// A read-only view of a field inside the calibration object, which it keeps
// alive; per-pixel fields come as the 24x32 grid.
py::array view_of(py::object owner, const Field &field) {
    // The cast is to a reference, so the view points into the record held by the Python object and
    // not into a local copy that would die on return.
    Calibration &calibration = owner.cast<Calibration &>();
    const py::dtype dtype = dtype_of(field.kind);
    // A count of 5 gives shape (5,), 768 gives (24, 32), and 1 gives the empty shape of a
    // zero-dimensional array, which field_value relies on to extract a scalar.
    std::vector<py::ssize_t> shape{field.count};
    if (field.count == 1) {
        shape.clear();
    } else if (field.count == kRows * kColumns) {
        shape = {kRows, kColumns};
    }
    // Passing owner as the base makes pybind11 wrap this memory without copying it. The empty
    // strides mean plain row-major order.
    py::array view(dtype, shape, {}, address_of(calibration, field), owner);
    // An array over a base that is not itself an array starts out writeable, so the flag has to be
    // cleared or Python code could change the calibration through it.
    view.attr("flags").attr("writeable") = false;
    return view;
}

// Scalars come as numpy scalars of the record's own type (np.int16,
// np.float32, ...), so their bits and width are the library's.
py::object field_value(py::object owner, const Field &field) {
    py::array view = view_of(owner, field);
    if (field.count == 1) {
        // Indexing a zero-dimensional array with an empty tuple yields a numpy scalar, which holds
        // its own copy of the value and no longer refers to the record.
        return view[py::tuple()];
    }
    return view;
}

// Pickled as a dict of the fields, so the state does not depend on the
// record's memory layout.
py::dict state_of(py::object owner) {
    py::dict state;
    state["status"] = owner.cast<const Calibration &>().status;
    for (const Field &field : kFields) {
        py::object value = field_value(owner, field);
        // Arrays are copied so that the state owns its data and does not hold the calibration
        // object through a view; scalars are separate values already.
        state[field.name] = field.count == 1 ? value : value.attr("copy")();
    }
    return state;
}

// Writes one unpickled value into the record. Conversion and the count check come before the copy,
// so a value that fails either leaves the field as it was.
void set_field(Calibration &calibration, const Field &field, const py::handle &value) {
    const py::dtype dtype = dtype_of(field.kind);
    py::array array = py::array::ensure(value);
    if (!array) {
        throw py::error_already_set();
    }
    // same_kind lets a wider type of the same sort through, such as float64 for a float32 field,
    // but raises for a float array given to an integer field, which would lose its fractions.
    array = array.attr("astype")(dtype, py::arg("casting") = "same_kind");
    // Only the number of elements counts, not the shape, so a per-pixel field is accepted as 24x32
    // or as 768 values in a row.
    if (array.size() != field.count) {
        throw py::value_error(std::string("calibration field ") + field.name + " must hold " +
                              std::to_string(field.count) + " values");
    }
    // astype may keep a column-major layout. The memcpy below needs the values contiguous in
    // row-major order, or a transposed grid would land on the wrong pixels.
    array = py::array::ensure(array, py::array::c_style);
    std::memcpy(address_of(calibration, field), array.data(), bytes_of(field));
}

// Each field in the table must be present, while extra keys are ignored. The constructor has
// zeroed the record, so no byte is left undefined, not even padding between members.
Calibration from_state(const py::dict &state) {
    Calibration calibration;
    calibration.status = state["status"].cast<int>();
    for (const Field &field : kFields) {
        if (!state.contains(field.name)) {
            throw py::value_error(std::string("calibration state lacks ") + field.name);
        }
        set_field(calibration, field, state[field.name]);
    }
    return calibration;
}

// Compares bits, field by field, so padding in the record cannot make equal calibrations differ. A
// NaN equals a NaN with the same bits, while 0.0 and -0.0 count as different. The status must
// match as well.
bool same_fields(const Calibration &a, const Calibration &b) {
    for (const Field &field : kFields) {
        const auto *x = reinterpret_cast<const std::uint8_t *>(&a.params) + field.offset;
        const auto *y = reinterpret_cast<const std::uint8_t *>(&b.params) + field.offset;
        if (std::memcmp(x, y, bytes_of(field)) != 0) {
            return false;
        }
    }
    return a.status == b.status;
}

// Indexed by the negated status, so the order is fixed: status -3 reads entry 3, "more than 4
// broken pixels". A new sentence has to go at its own code's position.
const char *kStatusText[] = {
    "",
    "I2C transfer failed",
    "",
    "more than 4 broken pixels",
    "more than 4 outlier pixels",
    "more than 4 broken and outlier pixels together",
    "two deviating pixels next to each other",
    "",
    "invalid pixel readings in the frame",
    "the trigger bit did not clear",
};

// The status is stored before it is judged, so a record that is returned tells what the extraction
// reported, whether it was accepted under strict or kept with strict=False.
Calibration extract(const py::handle &eeprom, bool strict) {
    const auto words = input_array<std::uint16_t>(eeprom, MLX90640_EEPROM_WORDS, "eeprom");
    Calibration calibration;
    calibration.status = MLX90640_ExtractParameters(words.data(), &calibration.params);
    if (strict && sensor::eeprom_verdict(calibration.status) == sensor::EepromVerdict::refused) {
        throw_sensor_error(
            calibration.status,
            "the EEPROM image does not decode cleanly: " + status_text(calibration.status) +
                " (pass strict=False to keep the record anyway)");
    }
    return calibration;
}

// Where a result goes: the caller's `out`, or a new image of NaN.
Image target_image(const py::object &out) {
    // NaN marks the pixels the library does not write, which a fill of 0 would make look like a
    // real reading. With out given, the result is that same array object, not a copy.
    if (out.is_none()) {
        return new_image(std::numeric_limits<float>::quiet_NaN());
    }
    return output_array<float>(out, kRows * kColumns, "out");
}

// All argument checks and conversions run before the library writes, so a call that raises one of
// those errors leaves the caller's out unchanged.
Image calculate_to(const py::handle &frame, const Calibration &calibration, float emissivity,
                   py::object reflected, py::object out) {
    const auto words = input_array<std::uint16_t>(frame, MLX90640_FRAME_WORDS, "frame");
    // None stands for "not given", so that 0 °C stays usable as a reflected temperature; the
    // default is worked out from this same frame.
    const float tr = reflected.is_none() ? MLX90640_GetTa(words.data(), &calibration.params)
                                         : reflected.cast<float>();
    Image result = target_image(out);
    MLX90640_CalculateTo(words.data(), &calibration.params, emissivity, tr, result.mutable_data());
    return result;
}

Image get_image(const py::handle &frame, const Calibration &calibration, py::object out) {
    const auto words = input_array<std::uint16_t>(frame, MLX90640_FRAME_WORDS, "frame");
    Image result = target_image(out);
    MLX90640_GetImage(words.data(), &calibration.params, result.mutable_data());
    return result;
}

// The library reads a list of up to five pixel numbers ended by 0xFFFF.
std::array<std::uint16_t, MLX90640_BAD_PIXEL_LIST> pixel_list(const py::handle &pixels) {
    check_dtype<std::uint16_t>(pixels, "pixels");
    // Packs a strided array into contiguous memory, which the memcpy below depends on.
    const auto array = py::array_t<std::uint16_t, py::array::c_style>::ensure(pixels);
    if (array.ndim() != 1 || array.size() > MLX90640_BAD_PIXEL_LIST) {
        throw py::value_error("pixels must be a flat list of at most 5 pixel numbers, not " +
                              std::to_string(array.size()) + " values");
    }
    std::array<std::uint16_t, MLX90640_BAD_PIXEL_LIST> list;
    // Filling with the end marker first terminates a short list: 10 and 700 become 10, 700,
    // 0xFFFF, 0xFFFF, 0xFFFF. Five numbers fill the list and leave no marker; an empty input gives
    // five markers.
    list.fill(MLX90640_NO_PIXEL);
    std::memcpy(list.data(), array.data(), array.size() * sizeof(std::uint16_t));
    for (const std::uint16_t pixel : list) {
        if (pixel == MLX90640_NO_PIXEL) {
            break;  // the library reads no further
        }
        // The numbers select elements of a 768-value image, so 767 is the last one accepted and
        // 768 is refused before the library sees it.
        if (pixel >= MLX90640_PIXEL_COUNT) {
            throw py::value_error("pixel numbers are 0-767 (0xFFFF ends the list), not " +
                                  std::to_string(pixel));
        }
    }
    return list;
}

// Returns nothing because the repair happens in the caller's own array: output_array hands back
// the same object and refuses one that would need a copy.
void bad_pixels_correction(const py::handle &pixels, const py::handle &to, int mode,
                           const Calibration &calibration) {
    const auto list = pixel_list(pixels);
    auto temperatures = output_array<float>(to, kRows * kColumns, "to");
    MLX90640_BadPixelsCorrection(list.data(), temperatures.mutable_data(), mode,
                                 &calibration.params);
}

void bind_calibration(py::module_ &m) {
    // No constructor is bound, so Python code gets a Calibration from extract_parameters or by
    // unpickling and cannot make an empty one.
    auto cls = py::class_<Calibration>(m, "Calibration", R"(
The calibration record decoded from the sensor's 832-word EEPROM image.

Made by :func:`extract_parameters`. Fields carry the library's names and
types: scalars as numpy scalars of the record's own type (numpy.int16,
numpy.float32, ...), lists as read-only numpy arrays (the
per-pixel ``alpha``, ``offset``, ``kta`` and ``kv`` as 24x32 grids). The
object pickles and compares by value.)");
    cls.def_readonly("status", &Calibration::status,
                     "What the extraction returned: 0, or -3 to -6 for deviating pixels.");
    for (const Field &field : kFields) {
        // Capturing by reference is sound because field refers to an element of kFields, which
        // lives as long as the process. self stays a Python object since view_of needs it as the
        // owner of the view.
        cls.def_property_readonly(
            field.name, [&field](py::object self) { return field_value(self, field); }, field.doc);
    }
    // NotImplemented lets Python try the other operand and then fall back to identity, so
    // comparing with an unrelated type gives False and no error.
    cls.def("__eq__", [](const Calibration &a, const py::object &b) -> py::object {
        if (!py::isinstance<Calibration>(b)) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(same_fields(a, b.cast<const Calibration &>()));
    });
    // Equality is by value, so a hash by identity would break the rule that equal objects have
    // equal hashes; None makes the type unhashable.
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const Calibration &c) {
        return "<calvendra.Calibration status=" + std::to_string(c.status) +
               " resolutionEE=" + std::to_string(c.params.resolutionEE) + ">";
    });
    // Saving takes the Python object, not the C++ record, because state_of reads the fields
    // through views that need an owner.
    cls.def(py::pickle([](py::object self) { return state_of(self); },
                       [](const py::dict &state) { return from_state(state); }));
}

}  // namespace

std::string status_text(int status) {
    // Statuses are negative, so -8 becomes entry 8. A positive status gives a negative index, and
    // one beyond the table is caught by the size test; both end up as the number form, such as
    // "status 12".
    const int index = -status;
    if (index > 0 && index < static_cast<int>(std::size(kStatusText)) && *kStatusText[index]) {
        return kStatusText[index];
    }
    return "status " + std::to_string(status);
}

// numpy memory allocated from a shape is uninitialised, so all 768 values are filled. The array is
// contiguous, which lets one linear fill cover both dimensions.
Image new_image(float fill) {
    Image image({kRows, kColumns});
    float *data = image.mutable_data();
    std::fill(data, data + kRows * kColumns, fill);
    return image;
}

void bind_library(py::module_ &m) {
    // Registered first so that the signatures pybind11 generates for the functions below show the
    // Python class name and not the C++ one.
    bind_calibration(m);
    m.def("extract_parameters", &extract, py::arg("eeprom"), py::kw_only(),
          py::arg("strict") = true, R"(
Decodes an 832-word EEPROM image (uint16) into a Calibration.

With strict (the default) an image whose calibration is refused (status -3
or -4: a fifth broken or outlier pixel) raises SensorError; strict=False
returns the record with its status instead.)");
    // The checked array is kept in a local variable, so a temporary copy of a strided frame stays
    // alive until the library has finished reading it.
    m.def(
        "get_vdd",
        [](const py::handle &frame, const Calibration &c) {
            const auto words = input_array<std::uint16_t>(frame, MLX90640_FRAME_WORDS, "frame");
            return MLX90640_GetVdd(words.data(), &c.params);
        },
        py::arg("frame"), py::arg("calibration"),
        "Supply voltage in volts of an 834-word frame record (uint16).");
    m.def(
        "get_ta",
        [](const py::handle &frame, const Calibration &c) {
            const auto words = input_array<std::uint16_t>(frame, MLX90640_FRAME_WORDS, "frame");
            return MLX90640_GetTa(words.data(), &c.params);
        },
        py::arg("frame"), py::arg("calibration"),
        "Ambient (die) temperature in °C of an 834-word frame record (uint16).");
    m.def("calculate_to", &calculate_to, py::arg("frame"), py::arg("calibration"),
          py::arg("emissivity") = 1.0f, py::arg("reflected_temperature") = py::none(),
          py::kw_only(), py::arg("out") = py::none(), R"(
Object temperatures in °C of the frame's sub-page pixels.

The reflected temperature defaults to the frame's ambient temperature. Only
the pixels of the frame's sub-page are written: into ``out`` (a C-contiguous
float32 array of 768 values, which keeps the other sub-page's half) when
given, otherwise into a new 24x32 array whose other half is NaN. Returns the
array written.)");
    m.def("get_image", &get_image, py::arg("frame"), py::arg("calibration"), py::kw_only(),
          py::arg("out") = py::none(), R"(
The compensated infrared signal of the frame's sub-page pixels.

Written like :func:`calculate_to`: into ``out`` when given, otherwise into a
new 24x32 float32 array whose other half is NaN.)");
    m.def("bad_pixels_correction", &bad_pixels_correction, py::arg("pixels"), py::arg("to"),
          py::arg("mode"), py::arg("calibration"), R"(
Replaces, in place, the temperatures in ``to`` (768 float32, C-contiguous) of
the listed pixels (uint16, at most 5, ended early by 0xFFFF) by the median
of their usable neighbours on the same sub-page; mode 1 is the chess
pattern, any other value the interleaved one.)");
    m.def(
        "get_subpage_number",
        [](const py::handle &frame) {
            const auto words = input_array<std::uint16_t>(frame, MLX90640_FRAME_WORDS, "frame");
            return MLX90640_GetSubPageNumber(words.data());
        },
        py::arg("frame"), "The sub-page (0 or 1) an 834-word frame record holds.");
    // Converted to plain Python integers, so callers can size their arrays by the same constants
    // the checks use.
    m.attr("PIXEL_COUNT") = int{MLX90640_PIXEL_COUNT};
    m.attr("EEPROM_WORDS") = int{MLX90640_EEPROM_WORDS};
    m.attr("FRAME_WORDS") = int{MLX90640_FRAME_WORDS};
    m.attr("NO_PIXEL") = int{MLX90640_NO_PIXEL};
}

}  // namespace calvendra::python
