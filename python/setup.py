"""Builds the native module with the project's CMake build and packs it with the library.

Offline, with Debian's setuptools: pip install --no-build-isolation ./python
  LUMAWEAVE_SOURCE_DIR       the repository (default: the folder above this one)
  LUMAWEAVE_CMAKE_BUILD_DIR  an existing CMake build to reuse (default: a fresh one under build/)
  LUMAWEAVE_JOBS             parallel compile jobs (default: 2)
"""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path
import shutil

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("LUMAWEAVE_SOURCE_DIR") or HERE.parent).resolve()


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (SOURCE / "python" / "CMakeLists.txt").exists():
            sys.exit(f"lumaweave: the repository is not at {SOURCE}; set LUMAWEAVE_SOURCE_DIR")
        build = Path(os.environ.get("LUMAWEAVE_CMAKE_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        jobs = os.environ.get("LUMAWEAVE_JOBS", "2")
        if not (build / "CMakeCache.txt").exists():
            subprocess.check_call([
                "cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                f"-DPython_EXECUTABLE={sys.executable}", "-DLUMAWEAVE_BUILD_PYTHON=ON",
                "-DLUMAWEAVE_BUILD_TESTS=OFF", "-DLUMAWEAVE_BUILD_BENCH=OFF",
                "-DLUMAWEAVE_BUILD_REELHOUSE=OFF", "-DLUMAWEAVE_BUILD_ROS_NODE=OFF"])
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_lumaweave", "-j", jobs])
        # The module as cmake --install leaves it (run path $ORIGIN first), the library beside it.
        stage = Path(self.build_temp).resolve() / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.check_call(["cmake", "--install", str(build), "--component", "python", "--prefix", str(stage)])
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        module = next(stage.rglob(f"_lumaweave{suffix}"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, target)
        library = next((build / "lumaweave").glob("liblumaweave.so.[0-9]"))
        shutil.copyfile(library.resolve(), target.parent / library.name)


setup(
    packages=["lumaweave"],
    package_data={"lumaweave": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("lumaweave._lumaweave", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
