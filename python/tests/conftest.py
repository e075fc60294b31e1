"""Shared fixtures: where the build put the simulated sensor, the tool and the
golden files (ctest passes them in the environment), and a runner for Python
code in a fresh interpreter on the simulated sensor."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


def _path_from_environment(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (ctest sets it)")
    return Path(value)


@pytest.fixture(scope="session")
def golden_dir():
    return _path_from_environment("CALVENDRA_GOLDEN_DIR")


@pytest.fixture(scope="session")
def sim_preload():
    return _path_from_environment("CALVENDRA_SIM_PRELOAD")


@pytest.fixture(scope="session")
def tool():
    return _path_from_environment("CALVENDRA_TOOL")


def simulated_environment(preload, **sim):
    """The environment of a process that finds the simulated sensor on
    /dev/i2c-1, configured by CALVENDRA_SIM_<NAME> variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CALVENDRA_SIM_")}
    env["LD_PRELOAD"] = str(preload)
    for name, value in sim.items():
        env[f"CALVENDRA_SIM_{name.upper()}"] = str(value)
    return env


@pytest.fixture
def run_on_simulator(sim_preload):
    """Runs `code` in a new interpreter with the simulated sensor preloaded;
    the code prints one JSON document, which is returned."""

    def run(code, timeout=60, user=None, **sim):
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=simulated_environment(sim_preload, **sim),
            capture_output=True,
            text=True,
            timeout=timeout,
            user=user,
        )
        assert result.returncode == 0, result.stderr + result.stdout
        # The package prints nothing of its own: the JSON document is all.
        lines = result.stdout.splitlines()
        assert len(lines) == 1, f"more than the JSON document on standard output: {lines[:5]}"
        return json.loads(lines[0])

    return run
