"""Builds the pkmifare232 package: pure Python, the library is loaded at run time.

`pip install ./python` works offline with Debian's python3-setuptools (in a
venv made with --system-site-packages). Built from the source tree, the
result enum is generated afresh from the library's result table; a copy of
libPkMifare232 placed in pkmifare232/ beforehand is installed with it, and
then the wheel is a platform wheel, py3-none-PLATFORM: the library is the
platform's, the Python code is any Python 3's (ctypes, no extension
module). PKMIFARE232_WHEEL_PLATFORM names the platform of a wheel built for
another system (win_amd64, win32); python/build_wheels.sh makes all three.
"""
import os
import pathlib
import re
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
# The package's version is the project's (CMakeLists.txt), written once in
# pkmifare232/__init__.py; tests/scripts/version_test.sh holds them equal.
VERSION = re.search(r'^__version__ = "([^"]+)"', (HERE / "pkmifare232" / "__init__.py").read_text(), re.M)[1]


class BuildPy(build_py):
    def run(self):
        super().run()
        sys.path.insert(0, str(HERE))
        import gen_results

        if all(table.exists() for table in gen_results.TABLES):
            out = pathlib.Path(self.build_lib) / "pkmifare232" / "_results.py"
            out.write_text(gen_results.generate())


PACKAGE_DATA = ["libPkMifare232.so*", "libPkMifare232*.dylib", "PkMifare232.dll"]
NATIVE = [f for pattern in PACKAGE_DATA for f in (HERE / "pkmifare232").glob(pattern)]
commands = {"build_py": BuildPy}

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: sdists and plain installs still work
    bdist_wheel = None

if bdist_wheel is not None:

    class BdistWheel(bdist_wheel):
        def finalize_options(self):
            platform = os.environ.get("PKMIFARE232_WHEEL_PLATFORM")
            if NATIVE and platform and not self.plat_name:
                self.plat_name = platform
            super().finalize_options()

        def get_tag(self):
            if not NATIVE:
                return super().get_tag()
            return "py3", "none", super().get_tag()[2]

    commands["bdist_wheel"] = BdistWheel


class NativeDistribution(Distribution):
    """With the library inside, the package is the platform's: the wheel's
    root is platlib, as for a package with an extension module."""

    def has_ext_modules(self):
        return bool(NATIVE)


setup(
    name="pkmifare232",
    version=VERSION,
    description="The PkMifare232 card reader library from Python (ctypes)",
    long_description=(HERE / "README.md").read_text() if (HERE / "README.md").exists() else "",
    long_description_content_type="text/markdown",
    packages=["pkmifare232"],
    package_data={"pkmifare232": PACKAGE_DATA},
    python_requires=">=3.7",
    cmdclass=commands,
    distclass=NativeDistribution,
    zip_safe=False,
)
