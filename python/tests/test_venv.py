"""The package installed into a virtual environment by pip, offline: a venv
made with --system-site-packages (for Debian's numpy and setuptools), pip
building python/ through the project's CMake without build isolation or an
index, and the installed package reading the simulated sensor from outside
the build tree."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import simulated_environment

SOURCE = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def venv():
    folder = os.environ.get("CALVENDRA_VENV_DIR")
    if not folder:
        pytest.skip("CALVENDRA_VENV_DIR is not set (ctest sets it)")
    folder = Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)],
                   check=True, timeout=120)
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # Nothing from any index, whatever pip's configuration, and no look for
    # a newer pip either.
    environment["PIP_NO_INDEX"] = "1"
    environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    result = subprocess.run([str(folder / "bin" / "pip"), "install", "--no-build-isolation",
                             "--no-index", "--no-cache-dir", str(SOURCE)],
                            env=environment, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_the_venv_gets_a_working_package(venv, sim_preload, tmp_path):
    environment = simulated_environment(sim_preload, SCENE="uniform:33")
    environment.pop("PYTHONPATH", None)
    code = """
import json, calvendra
with calvendra.Sensor() as sensor:
    frame = sensor.read_frame()
print(json.dumps({"file": calvendra.__file__, "version": calvendra.__version__,
                  "mean": float(frame.temperatures.mean())}))
"""
    result = subprocess.run([str(venv / "bin" / "python"), "-c", code], cwd=tmp_path,
                            env=environment, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert Path(outcome["file"]).is_relative_to(venv)
    assert outcome["version"].count(".") == 2 and abs(outcome["mean"] - 33) < 0.2
    installed = Path(outcome["file"]).parent
    assert {p.name for p in installed.iterdir()} >= {"__init__.pyi", "py.typed", "_errors.py"}
    # The source tree stays as it was: the build ran in a temporary folder.
    assert not (SOURCE / "build").exists() and not list(SOURCE.glob("*.egg-info"))
