"""The extension module of the calvendra package through the project's CMake
build (CALVENDRA_ONLY="recording;sensor;python"), for the interpreter running
this; setuptools packs what CMake made. The build happens in a temporary
folder, so the source tree stays as it is."""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SCRATCH = Path(tempfile.mkdtemp(prefix="calvendra-build-"))
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(calvendra VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = SCRATCH / "cmake"
        jobs = os.environ.get("CALVENDRA_BUILD_JOBS", str(min(8, os.cpu_count() or 1)))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DCALVENDRA_ONLY=recording;sensor;python", "-DCALVENDRA_TESTS=OFF",
                        f"-DCALVENDRA_PYTHON={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "calvendra_python",
                        "-j", jobs], check=True)
        made = build / "python" / "calvendra"
        module = Path(self.get_ext_fullpath(ext.name))
        module.parent.mkdir(parents=True, exist_ok=True)
        built = [p for p in made.glob("_calvendra*.so")]
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {built}, not one _calvendra module")
        shutil.copyfile(built[0], module)
        shutil.copyfile(made / "_version.py", module.parent / "_version.py")


setup(
    version=project_version(),
    ext_modules=[Extension("calvendra._calvendra", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(SCRATCH / "build")},
             "egg_info": {"egg_base": str(SCRATCH)}},
)
