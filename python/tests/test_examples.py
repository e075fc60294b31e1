"""The examples of the package's guide run on the simulated sensor and do
what they say, and without their arguments say how to run them."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import simulated_environment

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_example(name, args, cwd, preload, **env):
    environment = simulated_environment(preload, SCENE="uniform:31", AMBIENT=26)
    environment.update(env)
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd,
                          env=environment, capture_output=True, text=True, timeout=120)


def test_save_frames_writes_what_it_says(tmp_path, sim_preload):
    result = run_example("save_frames.py", ["frames.npz", "3"], tmp_path, sim_preload)
    assert result.returncode == 0, result.stderr
    data = np.load(tmp_path / "frames.npz")
    assert data["temperatures"].shape == (3, 24, 32)
    assert data["temperatures"].dtype == np.float32
    assert np.abs(data["temperatures"] - 31).max() < 0.2
    assert np.abs(data["ambient"] - 26).max() < 0.05
    assert np.all(np.diff(data["sequence"]) >= 2) and data["times"][0] == 0
    assert data["eeprom"].shape == (832,) and np.all(np.diff(data["times"]) > 0)


def test_live_plot_draws_frames(tmp_path, sim_preload):
    result = run_example("live_plot.py", ["3"], tmp_path, sim_preload, MPLBACKEND="Agg")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "last-frame.png").stat().st_size > 1000


@pytest.mark.parametrize("name, args", [
    ("save_frames.py", []), ("save_frames.py", ["out.npz", "ten"]),
    ("live_plot.py", []), ("live_plot.py", ["-3"]),
])
def test_examples_without_arguments_say_how(tmp_path, sim_preload, name, args):
    result = run_example(name, args, tmp_path, sim_preload)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith(f"usage: {name} ") and len(result.stderr.splitlines()) == 1
    assert list(tmp_path.iterdir()) == []
