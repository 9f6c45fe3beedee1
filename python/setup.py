"""Builds the module with its version from the project's CMakeLists.txt: the
rest of the metadata is in pyproject.toml."""

import os
import runpy

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
project_version = runpy.run_path(
    os.path.join(HERE, "orvantacapture", "_source_version.py"))["project_version"]
VERSION = project_version(os.path.join(HERE, "..", "CMakeLists.txt"))


class BuildWithVersion(build_py):
    """Also writes orvantacapture/_version.py into the built package."""

    def run(self) -> None:
        super().run()
        with open(os.path.join(HERE, "orvantacapture", "_version.py.in"), encoding="utf-8") as f:
            text = f.read().replace("@PROJECT_VERSION@", VERSION)
        with open(os.path.join(self.build_lib, "orvantacapture", "_version.py"), "w",
                  encoding="utf-8") as f:
            f.write(text)


setup(version=VERSION, cmdclass={"build_py": BuildWithVersion})
