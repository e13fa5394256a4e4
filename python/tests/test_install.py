"""``pip install ./python`` as a user runs it: into a new virtual environment
that sees the system's numpy, offline, with the system's setuptools.  The
package must build the library, carry it inside, and work from outside the
source tree with nothing pointing at a build."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import fdk_angle
from conftest import PACKAGE_ROOT

pytestmark = pytest.mark.install

LIBRARY_SONAME = "libinterface_fdk_angle.so.1"
PREPARATION_SONAME = "libfdk_angle_prepare.so.1"


def user_environment(**changes: str) -> dict[str, str]:
    """This process's environment without what points Python at the source
    tree or at a library."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PYTHONPATH", "FDK_ANGLE_LIBRARY")}
    return {**environment, **changes}


def pip(command: list[str], source: Path = PACKAGE_ROOT, **changes: str) -> subprocess.CompletedProcess:
    """``command`` on ``source`` as the install instructions give it: with
    the system's setuptools, and offline."""
    return subprocess.run([*command, "--no-build-isolation", "--no-index", str(source)],
                          env=user_environment(**changes), capture_output=True, text=True)


@pytest.fixture(scope="module")
def venv(tmp_path_factory) -> Path:
    """A fresh environment made from the interpreter running the tests (which
    has numpy), with the package installed into it."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    installed = pip([str(venv / "bin" / "pip"), "install"])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return venv


def test_installed_command_runs_a_small_demo_outside_the_tree(venv, tmp_path):
    # A FDK_ANGLE_LIBRARY that leads nowhere: the package's own copy comes first.
    result = subprocess.run([str(venv / "bin" / "fdk-angle"), "demo", "--size", "32", "--views", "60",
                             "--output", "out"], cwd=tmp_path, capture_output=True, text=True,
                            env=user_environment(FDK_ANGLE_LIBRARY="/nonexistent/lib.so", MPLBACKEND="Agg"))
    assert result.returncode == 0, result.stderr
    correlation = float(result.stdout.split("Whole volume: correlation ")[1].split(",")[0])
    assert correlation > 0.9
    assert (tmp_path / "out" / "slices.png").stat().st_size > 0
    assert (tmp_path / "out" / "reconstruction.mhd").is_file()


def test_package_and_library_come_from_the_environment(venv, tmp_path):
    probe = ("import fdk_angle; print(fdk_angle.__file__); "
             "print(fdk_angle.load_library()._name)")
    result = subprocess.run([str(venv / "bin" / "python"), "-c", probe], cwd=tmp_path,
                            capture_output=True, text=True, env=user_environment())
    assert result.returncode == 0, result.stderr
    module, library = map(Path, result.stdout.split())
    site = next((venv / "lib").glob("python3*/site-packages"))
    assert module.parent == site / "fdk_angle"
    assert library == site / "fdk_angle" / LIBRARY_SONAME
    # A platform wheel: the shared object is not pure Python.
    wheel = next(site.glob("fdk_angle-*.dist-info")) / "WHEEL"
    assert "Root-Is-Purelib: false" in wheel.read_text()


def test_installed_command_names_its_version_and_its_shared_objects(venv, tmp_path):
    result = subprocess.run([str(venv / "bin" / "fdk-angle"), "--version"], cwd=tmp_path, capture_output=True,
                            text=True, env=user_environment())
    assert result.returncode == 0, result.stderr
    site = next((venv / "lib").glob("python3*/site-packages"))
    package, library, preparation = result.stdout.splitlines()[:3]
    assert package == f"fdk-angle {fdk_angle.__version__}"
    assert library == f"library {fdk_angle.__version__} ({site / 'fdk_angle' / LIBRARY_SONAME})"
    assert preparation == f"preparation object {fdk_angle.__version__} ({site / 'fdk_angle' / PREPARATION_SONAME})"


def test_extras_resolve_offline_against_debians_packages(venv):
    """Every extra but hdf5: Debian registers its h5py under another name
    (h5py._debian_h5py_serial), which pip does not count as h5py."""
    extras = "tiff,zarr,mpi,nifti,demo"
    result = pip([str(venv / "bin" / "pip"), "install", "--dry-run"], source=Path(f"{PACKAGE_ROOT}[{extras}]"))
    assert result.returncode == 0, result.stdout + result.stderr


def without_cmake(tmp_path: Path) -> tuple[Path, dict[str, str], str]:
    """The checkout, with only an empty folder on PATH."""
    (tmp_path / "bin").mkdir()
    return PACKAGE_ROOT, {"PATH": str(tmp_path / "bin")}, "error: cmake not found"


def copied_out_of_the_checkout(tmp_path: Path) -> tuple[Path, dict[str, str], str]:
    """This folder alone, away from the C++ sources."""
    copy = tmp_path / "python"
    shutil.copytree(PACKAGE_ROOT, copy, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    return copy, {}, f"error: the C++ sources of interface_fdk_angle are not in {tmp_path.resolve()}"


@pytest.mark.parametrize("setting", [without_cmake, copied_out_of_the_checkout])
def test_a_build_that_cannot_work_fails_with_one_clear_line(setting, tmp_path):
    source, changes, message = setting(tmp_path)
    wheels = tmp_path / "wheels"
    result = pip([sys.executable, "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(wheels)],
                 source, **changes)
    assert result.returncode != 0
    assert message in result.stdout + result.stderr
    assert not list(wheels.glob("*.whl"))
