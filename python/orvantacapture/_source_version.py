"""The project's version where it is written once: the project() line of the
top CMakeLists.txt. Builds write it into _version.py; a source tree reads it."""

import importlib
import os
import re


def project_version(cmake_lists: str) -> str:
    """The VERSION of the project() call in `cmake_lists`."""
    with open(cmake_lists, encoding="utf-8") as f:
        found = re.search(r"^project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError(f"{cmake_lists} names no project version")
    return found.group(1)


def source_tree_version() -> str:
    """The version of the source tree this module lies in."""
    here = os.path.dirname(os.path.abspath(__file__))
    return project_version(os.path.join(here, "..", "..", "CMakeLists.txt"))


def package_version() -> str:
    """The version written into _version.py by the build, else the source tree's."""
    try:
        built = importlib.import_module(f"{__package__}._version")
    except ImportError:  # a source tree, neither built nor installed
        return source_tree_version()
    return str(built.__version__)
