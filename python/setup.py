"""Builds the pkmifare232 package: pure Python, the library is loaded at run time.

`pip install ./python` works offline with Debian's python3-setuptools (in a
venv made with --system-site-packages). Built from the source tree, the
result enum is generated afresh from the library's result table; a copy of
libPkMifare232 placed in pkmifare232/ beforehand is installed with it.
"""
import pathlib
import re
import sys

from setuptools import setup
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


setup(
    name="pkmifare232",
    version=VERSION,
    description="The PkMifare232 card reader library from Python (ctypes)",
    long_description=(HERE / "README.md").read_text() if (HERE / "README.md").exists() else "",
    long_description_content_type="text/markdown",
    packages=["pkmifare232"],
    package_data={"pkmifare232": ["libPkMifare232.so*", "libPkMifare232*.dylib", "PkMifare232.dll"]},
    python_requires=">=3.7",
    cmdclass={"build_py": BuildPy},
    zip_safe=False,
)
