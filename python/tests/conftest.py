"""What the module's tests share: the module of this source tree, the library
(ORVANTACAPTURE_LIBRARY, else the one of a build in build/, else the installed
one) and a private X server with a picture on it.

    python3 -m pytest python/tests
"""

import os
import shutil
import subprocess
import sys
import threading
from typing import Iterator, List, Optional

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "python"))
_built = os.path.join(SOURCE, "build", "libOrvantaCapture.so.1")
if "ORVANTACAPTURE_LIBRARY" not in os.environ and os.path.exists(_built):
    os.environ["ORVANTACAPTURE_LIBRARY"] = _built

# For the programs the tests run: a sanitizer's runtime, preloaded for the
# library in this interpreter, is no business of theirs.
PLAIN_ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

WIDTH, HEIGHT = 640, 480
STILL_COLOUR = "#2c9026"  # xsetroot's RRGGBB
STILL_BGRA = (0x26, 0x90, 0x2C, 0xFF)
WAIT = 10.0  # seconds for what must come


class Screen:
    """A private Xvfb (DISPLAY set to it) whose root window is painted one colour,
    or repainted in turn with two while `moving()` runs."""

    def __init__(self) -> None:
        if shutil.which("Xvfb") is None or shutil.which("xsetroot") is None:
            pytest.skip("needs Xvfb and xsetroot")
        read, write = os.pipe()
        # -displayfd: the server picks a free number and writes it once it accepts clients.
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
             "-nolisten", "tcp", "-noreset"], pass_fds=(write,), stderr=subprocess.DEVNULL,
            start_new_session=True, env=PLAIN_ENVIRONMENT)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number.isdigit():
            self.server.kill()
            self.server.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self._saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.display
        self._painter: Optional[threading.Thread] = None
        self._painting = threading.Event()
        self.paint(STILL_COLOUR)

    def paint(self, colour: str) -> None:
        subprocess.run(["xsetroot", "-display", self.display, "-solid", colour], check=True,
                       env=PLAIN_ENVIRONMENT)

    def moving(self) -> "Screen":
        """Repaints the screen until the end of the `with` block."""
        def repaint() -> None:
            colours: List[str] = ["#102030", "#302010"]
            while not self._painting.is_set():
                self.paint(colours[0])
                colours.reverse()
                self._painting.wait(0.02)
        self._painting.clear()
        self._painter = threading.Thread(target=repaint, daemon=True)
        self._painter.start()
        return self

    def __enter__(self) -> "Screen":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._painting.set()
        if self._painter is not None:
            self._painter.join()
        self.paint(STILL_COLOUR)

    def stop(self) -> None:
        self.server.terminate()
        self.server.wait()
        if self._saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self._saved


@pytest.fixture(scope="session")
def screen() -> Iterator[Screen]:
    server = Screen()
    yield server
    server.stop()


@pytest.fixture
def no_display(screen: Screen) -> Iterator[None]:
    """DISPLAY unset for the test: no X server to be found."""
    del os.environ["DISPLAY"]
    yield
    os.environ["DISPLAY"] = screen.display
