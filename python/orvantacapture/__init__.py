"""Screen capture through libOrvantaCapture, with ctypes and nothing else.

    import orvantacapture

    for display in orvantacapture.list_displays():
        print(display.id, display.name, display.width, display.height, display.primary)

    with orvantacapture.Capture(display=0, max_width=1280, max_height=720, fps=30) as capture:
        frame = capture.next_frame(timeout=5)      # the first frame is the screen
        print(frame.width, frame.height, frame.pixel(10, 10))
        for frame in capture:                      # then one frame per change of the picture
            ...

Frames are copies made inside the library's callback, so they stay valid for as
long as they are kept: ``pixels`` is a NumPy array of shape (height, width, 4),
BGRA, when NumPy is importable (``numpy=True`` insists, ``numpy=False`` refuses),
else ``bytes`` with rows ``stride`` bytes apart; ``numpy.asarray(frame)`` takes
either. Frames come only when the picture changes: on a still screen the first
one may be the only one, unless ``Capture(constant_rate=True)`` repeats it at
the rate (for a video writer).

The library is found by its soname, libOrvantaCapture.so.1, as the dynamic
loader finds it; ``ORVANTACAPTURE_LIBRARY`` (a path) or ``load_library(path)``
before the first call chooses another file. Failures raise
``OrvantaCaptureError`` carrying the library's own text; wrong arguments raise
TypeError or ValueError before anything starts.

The guarantees of the C interface hold here too: one capture at a time per
process; the one C callback this module hands the library lives as long as the
process, so the one late callback the library may still make after a stop is
harmless (its frame is dropped).
"""

from ._capture import MAX_FPS, Capture
from ._displays import Display, DisplayList, list_displays
from ._frame import Frame
from ._library import SONAME, OrvantaCaptureError, last_error, load_library
from ._source_version import package_version

__version__ = package_version()

__all__ = [
    "MAX_FPS", "SONAME", "Capture", "Display", "DisplayList", "Frame", "OrvantaCaptureError",
    "__version__", "last_error", "list_displays", "load_library",
]
