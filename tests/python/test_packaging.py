"""The package as pip installs it: the checkout with `pip install .` into a venv, and the wheel of
`python3 -m build` into another, each ranking to the build's bits from outside the build.

Both take the native module from the build under test (QUORL_CMAKE_BUILD_DIR), so that nothing is compiled
again, and never reach the network: pip finds no index and builds with the system's setuptools.
"""

import json
import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from conftest import random_arrays

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("QUORL_BUILD_DIR", "")
PYTHON = "/usr/bin/python3"
PIP_OPTIONS = ["--no-index", "--no-build-isolation", "--no-cache-dir", "--disable-pip-version-check"]

# Run by a venv's Python: where quorl comes from, its versions and its scores for every tool.
RANK = r"""
import importlib.metadata, json, sys
import numpy as np
import quorl

bundle = quorl.read_bundle(sys.argv[1])
np.save(sys.argv[2], np.stack([quorl.rank(bundle, tool=tool) for tool in quorl.TOOLS]))
print(json.dumps({"file": quorl.__file__, "prefix": sys.prefix, "version": quorl.__version__,
                  "metadata": importlib.metadata.version("quorl")}))
"""


def without(*names):
    return {key: value for key, value in os.environ.items() if key not in names}


def building_environment():
    """pip's and the build's: the build under test's module, no configuration of the user's, and none of the
    sanitizers' runtime, which only the module needs."""
    return dict(without("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS"), QUORL_CMAKE_BUILD_DIR=BUILD_DIR,
                PIP_CONFIG_FILE=os.devnull)


def run(command, environment, cwd):
    done = subprocess.run(command, capture_output=True, text=True, env=environment, cwd=cwd,
                          stdin=subprocess.DEVNULL, check=False)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def make_venv(path):
    run([PYTHON, "-m", "venv", "--system-site-packages", str(path)], without("PYTHONPATH"), cwd=path.parent)
    return path / "bin" / "python"


@pytest.fixture(scope="module")
def bundle_and_scores(tmp_path_factory, quorl):
    """A bundle file and the build's own scores of it for every tool."""
    path = tmp_path_factory.mktemp("bundle") / "random.bundle"
    quorl.write_bundle(path, random_arrays(35, n=60).bundle(quorl))
    bundle = quorl.read_bundle(path)
    return path, np.stack([quorl.rank(bundle, tool=tool) for tool in quorl.TOOLS])


def check_installed_ranks_as_the_build(python, bundle_and_scores, quorl, tmp_path):
    """Ranks with the package installed for `python`, run outside the build and the checkout with the test's
    own environment (the sanitizers' runtime included) less PYTHONPATH; returns its package folder."""
    bundle, expected = bundle_and_scores
    scores = tmp_path / "scores.npy"
    found = json.loads(run([str(python), "-c", RANK, str(bundle), str(scores)], without("PYTHONPATH"), tmp_path))
    package = os.path.dirname(found["file"])
    assert package.startswith(found["prefix"] + os.sep)
    assert found["version"] == found["metadata"] == quorl.__version__
    assert np.load(scores).view(np.uint64).tolist() == expected.view(np.uint64).tolist()
    return package


def package_files(folder):
    return sorted(name for name in os.listdir(folder) if name != "__pycache__")


def test_pip_installs_the_checkout_into_a_venv_that_ranks_as_the_build(tmp_path, bundle_and_scores, quorl):
    python = make_venv(tmp_path / "venv")
    run([str(python), "-m", "pip", "install", *PIP_OPTIONS, SOURCE_DIR], building_environment(), tmp_path)
    package = check_installed_ranks_as_the_build(python, bundle_and_scores, quorl, tmp_path)
    assert package_files(package) == package_files(os.path.join(BUILD_DIR, "python", "quorl"))

    run([str(python), "-m", "pip", "uninstall", "--yes", "quorl"], building_environment(), tmp_path)
    assert not os.path.exists(package)
    assert not [name for name in os.listdir(os.path.dirname(package)) if name.startswith("quorl")]


def test_the_wheel_carries_what_the_build_and_make_install_do_and_installs_into_a_fresh_venv(
        tmp_path, bundle_and_scores, quorl):
    dist = tmp_path / "dist"
    run([PYTHON, "-m", "build", "--wheel", "--no-isolation", "--outdir", str(dist), SOURCE_DIR],
        building_environment(), tmp_path)
    [wheel] = os.listdir(dist)
    assert wheel.startswith(f"quorl-{quorl.__version__}-cp{sys.version_info.major}{sys.version_info.minor}-")
    with zipfile.ZipFile(dist / wheel) as archive:
        packed = sorted(name.split("/", 1)[1] for name in archive.namelist() if name.startswith("quorl/"))
        metadata = archive.read(f"quorl-{quorl.__version__}.dist-info/METADATA").decode()
    assert "py.typed" in packed and "_quorl.pyi" in packed
    assert packed == package_files(os.path.join(BUILD_DIR, "python", "quorl"))
    assert "Requires-Dist: numpy" in metadata.splitlines()

    prefix = tmp_path / "prefix"
    run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], without("LD_PRELOAD"), tmp_path)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    assert package_files(prefix / "lib" / version / "dist-packages" / "quorl") == packed

    python = make_venv(tmp_path / "venv")
    run([str(python), "-m", "pip", "install", *PIP_OPTIONS, str(dist / wheel)], building_environment(), tmp_path)
    check_installed_ranks_as_the_build(python, bundle_and_scores, quorl, tmp_path)
