"""The library functions through the binding: the golden results bit for bit,
and every malformed argument refused with the right exception."""

import pickle
import re

import numpy as np
import pytest

import calvendra

RECORD_FIELDS = [
    "kVdd", "vdd25", "KvPTAT", "KtPTAT", "vPTAT25", "alphaPTAT", "gainEE", "tgc", "cpKv",
    "cpKta", "resolutionEE", "calibrationModeEE", "KsTa", "ksTo", "ct", "alpha", "alphaScale",
    "offset", "kta", "ktaScale", "kv", "kvScale", "cpAlpha", "cpOffset", "ilChessC",
    "brokenPixels", "outlierPixels",
]


def read_rows(path):
    """{key: [token, ...]} with the 'key[start]' rows of one array joined."""
    values = {}
    for line in path.read_text().splitlines():
        key, _, rest = line.partition(" ")
        match = re.fullmatch(r"(.*)\[(\d+)\]", key)
        if match:
            key = match.group(1)
            assert int(match.group(2)) == len(values.get(key, [])), line
        values.setdefault(key, []).extend(rest.split())
    return values


def hex_tokens(value):
    """The golden file's form of a value: hex bit patterns of its own width,
    'nan' for any NaN (its sign and payload are the hardware's)."""
    array = np.atleast_1d(np.asarray(value))
    if array.dtype == np.float32:
        bits = array.view(np.uint32)
        return ["nan" if np.isnan(f) else f"{b:08x}" for f, b in zip(array, bits)]
    width = array.dtype.itemsize
    unsigned = array.view(f"u{width}")
    return [f"{int(v):0{2 * width}x}" for v in unsigned.ravel()]


def filled():
    """The fill the golden outputs start from, so the untouched half shows."""
    return np.arange(768, dtype=np.float32) * np.float32(0.03125) - np.float32(3.0)


@pytest.fixture(scope="module")
def golden(golden_dir):
    return read_rows(golden_dir / "golden.txt")


@pytest.fixture(scope="module")
def inputs(golden_dir):
    rows = read_rows(golden_dir / "golden_inputs.txt")
    return {key: np.array([int(t, 16) for t in tokens], dtype=np.uint16)
            for key, tokens in rows.items()}


def frame_results(frame, calibration):
    """Every output the golden file holds for one frame, computed as it was."""
    ta = calvendra.get_ta(frame, calibration)
    out = {"vdd": np.float32(calvendra.get_vdd(frame, calibration)), "ta": np.float32(ta)}

    to = filled()
    calvendra.calculate_to(frame, calibration, 1.0, ta, out=to)
    out["to"] = to.copy()
    calvendra.bad_pixels_correction(calibration.brokenPixels, to, 1, calibration)
    calvendra.bad_pixels_correction(calibration.outlierPixels, to, 1, calibration)
    out["toRepaired"] = to

    grey = filled()
    calvendra.calculate_to(frame, calibration, 0.93, np.float32(ta) - np.float32(6.5), out=grey)
    repair = np.array([0, 31, 399, 767, calvendra.NO_PIXEL], dtype=np.uint16)
    calvendra.bad_pixels_correction(repair, grey, 0, calibration)
    out["toGreyInterleavedRepair"] = grey

    out["image"] = calvendra.get_image(frame, calibration, out=filled())
    return out


def test_golden_results_bit_for_bit(golden, inputs):
    images = [k.split(".", 1)[1] for k in inputs if k.startswith("eeprom.")]
    frames = [k.split(".", 1)[1] for k in inputs if k.startswith("frame.")]
    checked = set()

    def check(key, value):
        assert hex_tokens(value) == golden[key], key
        checked.add(key)

    for image in images:
        calibration = calvendra.extract_parameters(inputs["eeprom." + image], strict=False)
        assert [str(calibration.status)] == golden[image + ".status"], image
        checked.add(image + ".status")
        for field in RECORD_FIELDS:
            check(f"{image}.{field}", getattr(calibration, field))
        for frame in frames if image == "plausible" else frames[:2]:
            words = inputs["frame." + frame]
            assert calvendra.get_subpage_number(words) == words[833]
            for name, value in frame_results(words, calibration).items():
                check(f"{image}.{frame}.{name}", value)
    assert checked == set(golden), "golden entries not checked: " + ", ".join(
        sorted(set(golden) - checked)[:5])


def test_calibration_pickles_and_compares_by_value(inputs):
    calibration = calvendra.extract_parameters(inputs["eeprom.plausible"])
    copy = pickle.loads(pickle.dumps(calibration))
    assert copy == calibration
    assert np.array_equal(copy.alpha, calibration.alpha) and copy.KsTa == calibration.KsTa
    other = calvendra.extract_parameters(inputs["eeprom.interleaved-calibration"])
    assert other != calibration
    with pytest.raises(ValueError):
        calibration.alpha[0, 0] = 1  # views into the record are read-only


def test_deviating_pixels_raise_unless_not_strict(inputs):
    zeros = inputs["eeprom.all-zero"]
    with pytest.raises(calvendra.SensorError) as raised:
        calvendra.extract_parameters(zeros)
    record = calvendra.extract_parameters(zeros, strict=False)
    assert raised.value.code == record.status < 0


def test_calculate_to_keeps_the_other_half(inputs):
    calibration = calvendra.extract_parameters(inputs["eeprom.plausible"])
    sub0, sub1 = inputs["frame.chess-r2-sp0"], inputs["frame.chess-r2-sp1"]
    fresh = calvendra.calculate_to(sub0, calibration)
    assert fresh.shape == (24, 32) and fresh.dtype == np.float32
    rows, columns = np.indices((24, 32))
    sub_page_0 = (rows + columns) % 2 == 0
    assert np.isfinite(fresh[sub_page_0]).all() and np.isnan(fresh[~sub_page_0]).all()
    both = calvendra.calculate_to(sub1, calibration, out=fresh.copy())
    assert np.array_equal(both[sub_page_0], fresh[sub_page_0])
    assert np.isfinite(both).all()
    # The default reflected temperature is the frame's own Ta.
    explicit = calvendra.calculate_to(sub0, calibration, 1.0, calvendra.get_ta(sub0, calibration))
    assert np.array_equal(explicit, fresh, equal_nan=True)


@pytest.mark.parametrize("call, error, message", [
    (lambda c, f: calvendra.extract_parameters(np.zeros(833, np.uint16)), ValueError, "832"),
    (lambda c, f: calvendra.extract_parameters(np.zeros(832, np.int16)), TypeError, "uint16"),
    (lambda c, f: calvendra.extract_parameters(list(range(832))), TypeError, "numpy array"),
    (lambda c, f: calvendra.get_ta(f[:833], c), ValueError, "834"),
    (lambda c, f: calvendra.get_vdd(f.astype(np.int32), c), TypeError, "uint16"),
    (lambda c, f: calvendra.get_subpage_number(np.zeros(0, np.uint16)), ValueError, "834"),
    (lambda c, f: calvendra.get_ta(f, None), TypeError, "^calibration must be a calvendra.Cal"),
    (lambda c, f: calvendra.calculate_to(f, None), TypeError,
     "^calibration must be a calvendra.Calibration .from extract_parameters., not NoneType$"),
    (lambda c, f: calvendra.calculate_to(f, c, 0), ValueError, r"emissivity must be in \(0, 1\]"),
    (lambda c, f: calvendra.calculate_to(f, c, 2), ValueError, "not 2"),
    (lambda c, f: calvendra.calculate_to(f, c, float("nan")), ValueError, "not nan"),
    (lambda c, f: calvendra.calculate_to(f, c, "1"), TypeError, "emissivity must be a number"),
    (lambda c, f: calvendra.calculate_to(f, c, 1.0, "20"), TypeError, "reflected_temperature"),
    (lambda c, f: calvendra.bad_pixels_correction(np.array([101, 800], np.uint16),
                                                  np.zeros(768, np.float32), 1, c),
     ValueError, "0-767 .0xFFFF ends the list., not 800"),
    (lambda c, f: calvendra.calculate_to(f, c, out=np.zeros(767, np.float32)), ValueError, "768"),
    (lambda c, f: calvendra.calculate_to(f, c, out=np.zeros(768, np.float64)), TypeError,
     "float32"),
    (lambda c, f: calvendra.calculate_to(f, c, out=np.zeros((32, 48), np.float32)[:, ::2]),
     ValueError, "contiguous"),
    (lambda c, f: calvendra.get_image(f, c, out=np.zeros(768, np.float32)[::-1]), ValueError,
     "contiguous"),
    (lambda c, f: calvendra.bad_pixels_correction(np.zeros(6, np.uint16),
                                                  np.zeros(768, np.float32), 1, c),
     ValueError, "at most 5"),
    (lambda c, f: calvendra.bad_pixels_correction(np.zeros(2, np.int64),
                                                  np.zeros(768, np.float32), 1, c),
     TypeError, "uint16"),
    (lambda c, f: calvendra.bad_pixels_correction(np.zeros(2, np.uint16),
                                                  np.zeros(768, np.float32)[:767], 1, c),
     ValueError, "768"),
])
def test_bad_arguments_are_refused(inputs, call, error, message):
    calibration = calvendra.extract_parameters(inputs["eeprom.plausible"])
    with pytest.raises(error, match=message):
        call(calibration, inputs["frame.chess-r2-sp0"].copy())


def test_read_only_output_is_refused(inputs):
    calibration = calvendra.extract_parameters(inputs["eeprom.plausible"])
    out = np.zeros(768, np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        calvendra.calculate_to(inputs["frame.chess-r2-sp0"], calibration, out=out)


def test_strided_input_is_read_as_its_values(inputs):
    calibration = calvendra.extract_parameters(inputs["eeprom.plausible"])
    frame = inputs["frame.chess-r2-sp1"]
    strided = np.zeros((834, 2), np.uint16)
    strided[:, 0] = frame
    assert calvendra.get_ta(strided[:, 0], calibration) == calvendra.get_ta(frame, calibration)


def test_short_pixel_lists_end_at_their_length(inputs):
    calibration = calvendra.extract_parameters(inputs["eeprom.plausible"])
    to = calvendra.calculate_to(inputs["frame.chess-r2-sp0"], calibration, out=filled())
    before, padded = to.copy(), to.copy()
    calvendra.bad_pixels_correction(np.array([101], np.uint16), to, 1, calibration)
    calvendra.bad_pixels_correction(
        np.array([101, calvendra.NO_PIXEL, 5, 6, 7], np.uint16), padded, 1, calibration)
    assert np.array_equal(to, padded)
    assert np.flatnonzero(to != before).tolist() == [101]
    # Nothing after the end marker is read, so nothing there is refused.
    calvendra.bad_pixels_correction(np.array([101, calvendra.NO_PIXEL, 800], np.uint16),
                                    padded, 1, calibration)
    assert np.array_equal(to, padded)
