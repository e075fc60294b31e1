"""The type stubs agree with the package: mypy's stubtest against the built
module, mypy on the examples and on code a user writes (and on code it must
refuse), and the Calibration fields' run-time types against the stubs."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import calvendra

PACKAGE = Path(calvendra.__file__).parent
TESTS = Path(__file__).resolve().parent
EXAMPLES = TESTS.parent / "examples"


def mypy(*args, module="mypy"):
    # No cache: it would land in the build tree, and cold runs take seconds.
    environment = dict(os.environ, MYPYPATH=str(PACKAGE.parent))
    options = ["--cache-dir", os.devnull] if module == "mypy" else []
    return subprocess.run([sys.executable, "-m", module, *options, *args],
                          capture_output=True, text=True, env=environment, timeout=240,
                          cwd=PACKAGE.parent)


def test_stubs_match_the_module(tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {os.devnull}\n")
    result = mypy("calvendra", "--allowlist", str(TESTS / "stubtest-allowlist"),
                  "--mypy-config-file", str(config), module="mypy.stubtest")
    assert result.returncode == 0, result.stdout + result.stderr


GOOD = """
from pathlib import Path
import numpy as np
import numpy.typing as npt
import calvendra

def hottest(sensor: calvendra.Sensor) -> float:
    frame: calvendra.Frame = sensor.read_frame()
    return float(frame.temperatures.max()) + frame.ambient

with calvendra.Sensor(Path("/dev/i2c-1"), refresh_rate=3, timeout=None) as sensor:
    for frame in sensor:
        print(frame.sequence, frame.timestamp, frame.vdd)
    full: npt.NDArray[np.float32] = sensor.read()
    half: tuple[int, npt.NDArray[np.float32]] = sensor.read_subpage()
calibration = calvendra.extract_parameters(np.zeros(832, np.uint16), strict=False)
k: np.int16 = calibration.kVdd
with calvendra.Recording(Path("x.cvrec")) as recording:
    n: int = len(recording)
    frames: list[calvendra.Frame] = list(recording.frames(0.95))
try:
    calvendra.Sensor()
except calvendra.SensorBusy as error:
    code: None | int = error.code
"""

BAD = """
import calvendra
calvendra.Sensor(refresh_rate="7")
text: str = calvendra.Sensor().read()
calvendra.Sensor().frames("10")
calvendra.Recording(42)
ta: str = calvendra.Sensor().read_frame().ambient
"""


def test_mypy_checks_user_code_and_the_examples(tmp_path):
    good, bad = tmp_path / "good.py", tmp_path / "bad.py"
    good.write_text(GOOD)
    bad.write_text(BAD)
    examples = sorted(str(p) for p in EXAMPLES.glob("*.py"))
    result = mypy("--ignore-missing-imports", str(good), *examples)
    assert result.returncode == 0, result.stdout
    result = mypy(str(bad))
    lines = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert result.returncode == 1 and lines == {3, 4, 5, 6, 7}, result.stdout


def test_calibration_fields_have_the_stubs_types(golden_dir):
    stub = ast.parse((PACKAGE / "__init__.pyi").read_text())
    calibration_stub = next(n for n in stub.body
                            if isinstance(n, ast.ClassDef) and n.name == "Calibration")
    types = {n.name: ast.unparse(n.returns) for n in calibration_stub.body
             if isinstance(n, ast.FunctionDef)}
    assert len(types) == 28
    from test_library import read_rows  # the golden inputs' EEPROM images
    tokens = read_rows(golden_dir / "golden_inputs.txt")["eeprom.plausible"]
    calibration = calvendra.extract_parameters(np.array([int(t, 16) for t in tokens], np.uint16))
    for name, annotation in types.items():
        value = getattr(calibration, name)
        if annotation.startswith("npt.NDArray"):
            dtype = annotation[len("npt.NDArray[np."):-1]
            assert isinstance(value, np.ndarray) and value.dtype == np.dtype(dtype), name
        elif annotation.startswith("np."):
            assert type(value) is getattr(np, annotation[3:]), name
        else:
            assert type(value).__name__ == annotation, name
