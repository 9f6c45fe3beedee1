"""The module as a user installs it: pip into a venv, offline, then mypy --strict
on a program that uses it."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PLAIN_ENVIRONMENT, SOURCE

sys.path.insert(0, os.path.join(SOURCE, "python"))
from orvantacapture._source_version import source_tree_version  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with its setuptools and wheel

SAMPLE = '''
from typing import List, Optional
import orvantacapture

displays: orvantacapture.DisplayList = orvantacapture.list_displays()
with orvantacapture.Capture(display=displays[0], max_width=640, fps=10,
                            constant_rate=True) as capture:
    frame: Optional[orvantacapture.Frame] = capture.next_frame(timeout=5.0)
    if frame is not None:
        blue, green, red, alpha = frame.pixel(0, 0)
        rows: bytes = frame.to_bytes()
    sizes: List[int] = [f.width for f in capture]
print(orvantacapture.__version__, capture.skipped + capture.dropped)
'''

WRONG_SAMPLE = '''
import orvantacapture
orvantacapture.Capture(display="DP-1")
width: str = orvantacapture.list_displays()[0].width
'''


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        pytest.skip(f"needs {SYSTEM_PYTHON}")
    where = tmp_path_factory.mktemp("venv") / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(where)],
                   check=True, env=PLAIN_ENVIRONMENT)
    built = tmp_path_factory.mktemp("source")
    # A copy: pip builds in the folder it is given, and the source tree stays clean.
    shutil.copytree(os.path.join(SOURCE, "python"), built / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    shutil.copy(os.path.join(SOURCE, "CMakeLists.txt"), built / "CMakeLists.txt")
    subprocess.run([str(where / "bin" / "pip"), "install", "--no-index", "--no-build-isolation",
                    "--quiet", str(built / "python")], check=True, env=PLAIN_ENVIRONMENT)
    return where


def test_pip_installs_offline_with_the_project_version_and_its_type_marker(venv, tmp_path):
    found = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import orvantacapture, os; print(orvantacapture.__version__); "
         "print(os.path.isfile(os.path.join(os.path.dirname(orvantacapture.__file__), "
         "'py.typed')))"],
        cwd=tmp_path, capture_output=True, text=True, check=True,
        env=PLAIN_ENVIRONMENT).stdout.split()
    assert found == [source_tree_version(), "True"]


@pytest.mark.parametrize("program,errors", [(SAMPLE, []), (WRONG_SAMPLE, [
    'Argument "display" to "Capture" has incompatible type "str"',
    'Incompatible types in assignment (expression has type "int", variable has type "str")',
])], ids=["right", "wrong"])
def test_mypy_strict_checks_a_program_against_the_module(venv, tmp_path, program, errors):
    if shutil.which("mypy") is None:
        pytest.skip("needs mypy")
    (tmp_path / "sample.py").write_text(program)
    checked = subprocess.run(
        ["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", str(venv / "bin" / "python"), "sample.py"],
        cwd=tmp_path, capture_output=True, text=True, env=PLAIN_ENVIRONMENT)
    for error in errors:
        assert error in checked.stdout
    assert (checked.returncode == 0) == (not errors), checked.stdout
