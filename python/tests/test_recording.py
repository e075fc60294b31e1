"""calvendra.Recording on a recording made by `calvendra-tool capture` from the
simulated sensor: header, records and the temperatures they decode to, a
damaged record skipped and reported, full frames, reading again, and unusable
files refused as Python refuses files."""

import subprocess

import numpy as np
import pytest

import calvendra
from conftest import simulated_environment

HOT, COLD = 40.0, 15.0
COUNT = 6
HEADER_BYTES, RECORD_BYTES = 1704, 1692


@pytest.fixture(scope="module")
def recording(tmp_path_factory, sim_preload, tool):
    path = tmp_path_factory.mktemp("recording") / "gradient.cvrec"
    env = simulated_environment(sim_preload, SCENE=f"gradient:{HOT}:{COLD}", AMBIENT=27)
    subprocess.run([str(tool), "capture", "-o", str(path), "-n", str(COUNT), "--refresh-rate", "6"],
                   env=env, check=True, capture_output=True, timeout=60)
    return path


def test_records_decode_to_the_scene(recording):
    with calvendra.Recording(recording) as rec:
        assert rec.settings["refresh_rate"] == 6 and rec.settings["pattern"] == "chess"
        assert rec.settings["eeprom_status"] == 0 and rec.eeprom.dtype == np.uint16
        calibration = rec.calibration()
        records = list(rec)
        assert rec.damage == []
    assert [r.sequence for r in records] == list(range(COUNT))
    assert {r.status for r in records} == {0, 1}
    assert all(r.frame.shape == (834,) and r.frame.dtype == np.uint16 for r in records)
    stamps = [r.timestamp_ns for r in records]
    assert stamps == sorted(stamps) and stamps[-1] - stamps[0] > (COUNT - 2) * 25e6

    rows, columns = np.indices((24, 32))
    truth = HOT + (COLD - HOT) * (rows / 23 + columns / 31) / 2
    to = np.full(768, np.nan, np.float32)
    for record in records:
        calvendra.calculate_to(record.frame, calibration, out=to)
        assert calvendra.get_subpage_number(record.frame) == record.status
        assert abs(calvendra.get_ta(record.frame, calibration) - 27) < 0.05
    assert np.abs(to.reshape(24, 32) - truth).max() < 0.2

    # The session's step gives the same bits (the scene has no bad pixels).
    with calvendra.Recording(recording) as rec:
        computed = list(rec.temperatures())
    assert [r.sequence for r, _ in computed] == list(range(COUNT))
    assert np.array_equal(computed[-1][1], to.reshape(24, 32))


def test_a_recording_reads_again_and_in_full_frames(recording):
    rec = calvendra.Recording(str(recording))
    first = [r.sequence for r in rec]
    assert [r.sequence for r in rec] == first == list(range(COUNT))
    assert len(rec) == COUNT and len(list(rec.temperatures())) == COUNT
    frames = list(rec.frames())
    start = rec.settings["start_unix_ns"] / 1e9
    assert [f.sequence for f in frames] == [1, 3, 5]
    assert all(f.temperatures.shape == (24, 32) and not np.isnan(f.temperatures).any()
               for f in frames)
    assert all(abs(f.ambient - 27) < 0.05 and 3.2 < f.vdd < 3.4 for f in frames)
    assert start < frames[0].timestamp < frames[-1].timestamp < start + 5
    assert "gradient.cvrec" in repr(rec)
    rec.close()
    with pytest.raises(ValueError, match="closed"):
        list(rec)
    with pytest.raises(ValueError, match=r"emissivity must be in \(0, 1\]"):
        list(calvendra.Recording(recording).frames(emissivity=0))


def test_damaged_record_is_reported_and_skipped(recording, tmp_path):
    data = bytearray(recording.read_bytes())
    data[HEADER_BYTES + 2 * RECORD_BYTES + 100] ^= 0x40  # inside record 2's frame
    damaged = tmp_path / "damaged.cvrec"
    damaged.write_bytes(bytes(data[:-10]))  # and the last record cut short
    with calvendra.Recording(damaged) as rec:
        sequences = [r.sequence for r in rec]
        damage = rec.damage
    assert sequences == [0, 1, 3, 4]
    assert [(d.offset, d.lost_first, d.lost_count) for d in damage[:1]] == [
        (HEADER_BYTES + 2 * RECORD_BYTES, 2, 1)]
    assert "checksum" in damage[0].reason and "record 2 lost" in damage[0].description
    assert len(damage) == 2 and "truncated" in damage[1].reason


@pytest.mark.parametrize("contents, error, message", [
    (None, FileNotFoundError, "No such file"),
    ("folder", IsADirectoryError, "a recording is a file, not a folder"),
    (b"", ValueError, "recording"),
    (b"\x89CVREC\r\n" + bytes(100), ValueError, "recording"),
])
def test_unusable_files_are_refused(tmp_path, contents, error, message):
    path = tmp_path / "file.cvrec"
    if contents == "folder":
        path.mkdir()
    elif contents is not None:
        path.write_bytes(contents)
    with pytest.raises(error, match=message) as raised:
        calvendra.Recording(path)
    if issubclass(error, OSError):
        assert raised.value.filename == str(path)
