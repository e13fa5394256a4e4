"""Builds the interface_fdk_angle shared library, and the package's native scan
preparation beside it, with CMake and ships both inside the fdk_angle
package, so that an installed package loads its own copies and needs no
build tree, no ``cmake --install`` and no loader configuration.

The metadata lives in pyproject.toml; this file only adds the native build.
The C++ sources are at the top of the checkout this folder belongs to, so
the package is built from a checkout (``pip install ./python``), not from a
copy of this folder alone.
"""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext
from setuptools.errors import ExecError, SetupError

PACKAGE_SOURCE = Path(__file__).resolve().parent
CHECKOUT = PACKAGE_SOURCE.parent
# CMake targets and the names the loader knows them by; fdk_angle/native/library.py
# looks for files of these names in the package's folder.
SHARED_OBJECTS = {"interface_fdk_angle": "libinterface_fdk_angle.so.1",
                  "fdk_angle_prepare": "libfdk_angle_prepare.so.1"}
CMAKE_OPTIONS = ["-DCMAKE_BUILD_TYPE=Release", "-DFDK_ANGLE_BUILD_TESTS=OFF",
                 "-DFDK_ANGLE_BUILD_EXAMPLES=OFF"]


class BinaryDistribution(Distribution):
    """The wheel carries a native library: a platform wheel, not a pure one."""

    def has_ext_modules(self):
        return True


class BuildLibrary(build_ext):
    """Configures and builds the library and the preparation in a scratch
    tree, then copies their shared objects into the package being built."""

    def run(self):
        if not (CHECKOUT / "CMakeLists.txt").is_file() or not (CHECKOUT / "src").is_dir():
            raise SetupError(f"the C++ sources of interface_fdk_angle are not in {CHECKOUT} "
                             f"(no CMakeLists.txt and src/): build from a checkout, "
                             f"e.g. pip install ./python")
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SetupError("cmake not found: building the interface_fdk_angle library needs "
                             "CMake and a C++ compiler (Debian: apt-get install cmake build-essential)")
        # Always into the build tree, never into the source package (as an
        # in-place or editable build would): a copy there would be loaded
        # before FDK_ANGLE_LIBRARY and shadow the build the tests point at.
        package = Path(self.build_lib) / "fdk_angle"
        with tempfile.TemporaryDirectory(prefix="fdk_angle-cmake-") as tree:
            self._cmake("configuring", [cmake, "-S", str(CHECKOUT), "-B", tree, *CMAKE_OPTIONS])
            build = [cmake, "--build", tree, "--target", *SHARED_OBJECTS]
            # CMake takes CMAKE_BUILD_PARALLEL_LEVEL from the environment itself.
            if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
                build += ["--parallel", str(os.cpu_count() or 1)]
            self._cmake("building", build)
            # The versioned files themselves, not the symbolic links to them:
            # a wheel holds no links.
            package.mkdir(parents=True, exist_ok=True)
            for soname in SHARED_OBJECTS.values():
                shutil.copyfile(Path(tree, "src", soname).resolve(), package / soname)
                (package / soname).chmod(0o755)

    def _cmake(self, what, command):
        self.announce(" ".join(command), level=2)
        status = subprocess.run(command).returncode
        if status != 0:
            raise ExecError(f"{what} the interface_fdk_angle library with CMake failed "
                            f"(exit status {status}); CMake's messages above say why")


setup(distclass=BinaryDistribution, cmdclass={"build_ext": BuildLibrary})
