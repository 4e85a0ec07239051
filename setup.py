"""Builds the package quorl: its Python files from python/quorl and the native module quorl._quorl, which the
project's CMake builds (see pyproject.toml for the commands).

The CMake build goes into build/pip-<interpreter>/ of the checkout, configured for the Python that runs this
build, and is kept, so that another install builds only what changed. QUORL_CMAKE_BUILD_DIR names an existing
build folder of this checkout to take the module from instead: only the module is brought up to date there, with
the folder's own settings. What setuptools itself writes goes to a temporary folder, so that the checkout keeps
no egg-info and no copies.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


def project_version():
    """The version of project() in CMakeLists.txt, which the module reports as quorl.__version__."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(quorl\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    if found is None:
        raise RuntimeError("CMakeLists.txt names no version in project(quorl VERSION ...)")
    return found.group(1)


def parallel_jobs(requested):
    """The -j of the CMake build: build_ext's own, or CMAKE_BUILD_PARALLEL_LEVEL (which CMake reads itself),
    or every processor this process may use."""
    if requested:
        return ["-j", str(requested)]
    if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        return []
    return ["-j", str(len(os.sched_getaffinity(0)))]


class CMakeBuild(build_ext):
    """Builds quorl._quorl with CMake and copies it to where setuptools packs it."""

    def build_extension(self, ext):
        given = os.environ.get("QUORL_CMAKE_BUILD_DIR")
        if given:
            build_dir = Path(given).resolve()
            if not (build_dir / "CMakeCache.txt").is_file():
                raise RuntimeError(f"QUORL_CMAKE_BUILD_DIR={given} is not a CMake build folder")
        else:
            build_dir = SOURCE_DIR / "build" / f"pip-{sys.implementation.cache_tag}"
            self.spawn(["cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", f"-DPython_EXECUTABLE={os.path.realpath(sys.executable)}"])
        self.spawn(["cmake", "--build", str(build_dir), "--target", "_quorl", *parallel_jobs(self.parallel)])
        built = build_dir / "python" / "quorl" / ("_quorl" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.is_file():
            raise RuntimeError(f"{build_dir} holds no {built.name}: it builds the module for another Python")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


scratch = tempfile.TemporaryDirectory(prefix="quorl-setup-")
setup(
    version=project_version(),
    packages=["quorl"],
    package_dir={"": "python"},
    package_data={"quorl": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("quorl._quorl", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(scratch.name, "build")},
             "egg_info": {"egg_base": scratch.name}},
    zip_safe=False,
)
