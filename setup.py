"""Packaging: `pip install .` builds the module with the project's CMake build and installs it.

KORVANE_BACKEND selects the build (cpu, the default, or rocm), as in CMake. The build runs in the
build folder the README's commands use (build/ for cpu, build-rocm/ for rocm; KORVANE_BUILD_DIR
overrides), so an up-to-date tree is not compiled again; the module CMake puts in the repository root
is then installed with its type stub, korvane_ext.pyi. Extra CMake arguments (for the rocm build:
the HIP compiler, CMAKE_PREFIX_PATH) can be given in KORVANE_CMAKE_ARGS.
"""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
NAME = "korvane_ext"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        backend = os.environ.get("KORVANE_BACKEND", "cpu")
        if backend not in ("cpu", "rocm"):
            raise RuntimeError(f"KORVANE_BACKEND must be cpu or rocm, not {backend!r}")
        build_dir = os.environ.get("KORVANE_BUILD_DIR") or ("build" if backend == "cpu" else "build-rocm")
        build_dir = os.path.join(ROOT, build_dir)
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DKORVANE_BACKEND=" + backend, "-DPYTHON_EXECUTABLE=" + sys.executable]
        if backend == "rocm":
            configure.append("-DKORVANE_NATIVE_TESTS=OFF")
        configure += shlex.split(os.environ.get("KORVANE_CMAKE_ARGS", ""))
        jobs = os.environ.get("KORVANE_JOBS", str(len(os.sched_getaffinity(0))))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build_dir, "--target", NAME, "-j", jobs], check=True)

        built = os.path.join(ROOT, NAME + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.isfile(built):
            raise RuntimeError(f"the CMake build did not produce {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)
        shutil.copyfile(os.path.join(ROOT, NAME + ".pyi"), os.path.join(os.path.dirname(target), NAME + ".pyi"))


setup(ext_modules=[Extension(NAME, sources=[])], cmdclass={"build_ext": CMakeBuild}, packages=[], py_modules=[],
      # setuptools' own folders stay out of the repository root and out of CMake's build folders
      options={"build": {"build_base": os.path.join("build", "setuptools")},
               "egg_info": {"egg_base": os.path.join("build", "setuptools")}})
