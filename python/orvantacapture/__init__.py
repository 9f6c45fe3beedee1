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
long as they are kept: a NumPy array of shape (height, width, 4), BGRA, when
NumPy is importable (``numpy=True`` insists, ``numpy=False`` refuses), else
``bytes`` with rows ``stride`` bytes apart. Frames come only when the picture
changes: on a still screen the first one may be the only one.

The library is found by its soname, libOrvantaCapture.so.1, as the dynamic
loader finds it; ``ORVANTACAPTURE_LIBRARY`` (a path) or ``load_library(path)``
before the first call chooses another file. Failures raise
``OrvantaCaptureError`` carrying the library's own text.

The guarantees of the C interface hold here too: one capture at a time per
process; the one C callback this module hands the library lives as long as the
process, so the one late callback the library may still make after a stop is
harmless (its frame is dropped).
"""

import atexit
import collections
import ctypes
import dataclasses
import os
import threading
import time

__all__ = [
    "Capture", "Display", "DisplayList", "Frame", "OrvantaCaptureError", "last_error",
    "list_displays", "load_library",
]

SONAME = "libOrvantaCapture.so.1"
DISPLAY_NAME_SIZE = 256  # OVC_DISPLAY_NAME_SIZE
_DISPLAYS_GRANTED = 1  # OVC_DISPLAYS_GRANTED
_POLL_SECONDS = 0.1  # how often a waiting reader looks whether the capture ended by itself


class OrvantaCaptureError(Exception):
    """A failure the library reported; ``text`` is its own wording."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class _DisplayInfo(ctypes.Structure):
    """OVC_DisplayInfo: six int32_t, then the name."""
    _fields_ = [("displayID", ctypes.c_int32), ("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("isPrimary", ctypes.c_int32), ("name", ctypes.c_char * DISPLAY_NAME_SIZE)]


# void (*)(int32_t width, int32_t height, const uint8_t *baseAddress, int32_t bytesPerRow,
#          void *userData)
_FRAME_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                   ctypes.c_int32, ctypes.c_void_p)

_lock = threading.Lock()  # guards _library, _captures, _active and _next_key
_library = None
_captures = {}  # key given to the library as userData -> Capture
_active = None  # the Capture that is running, if any
_next_key = 1

# The process's own free, as C code calling free() would get it: the C library's,
# or whatever replaces it (LD_PRELOAD, a sanitizer), which made the block.
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


def _declare(lib):
    lib.OVC_StartCapture.argtypes = [ctypes.c_int32] * 4 + [_FRAME_CALLBACK, ctypes.c_void_p]
    lib.OVC_StartCapture.restype = ctypes.c_bool
    lib.OVC_StopCapture.argtypes = []
    lib.OVC_StopCapture.restype = None
    lib.OVC_IsCapturing.argtypes = []
    lib.OVC_IsCapturing.restype = ctypes.c_bool
    # A block the caller frees: c_char_p would copy it into bytes and lose the pointer.
    lib.OVC_GetLastError.argtypes = []
    lib.OVC_GetLastError.restype = ctypes.c_void_p
    if hasattr(lib, "OVC_ListDisplays"):  # since 1.1
        lib.OVC_ListDisplays.argtypes = [ctypes.POINTER(_DisplayInfo), ctypes.c_int32,
                                         ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p,
                                         ctypes.c_int32]
        lib.OVC_ListDisplays.restype = ctypes.c_int32
    return lib


def load_library(path=None):
    """Loads the library once per process: `path`, else $ORVANTACAPTURE_LIBRARY, else
    libOrvantaCapture.so.1 as the dynamic loader finds it. A later call with another
    path than the loaded one raises OrvantaCaptureError."""
    global _library
    with _lock:
        wanted = path or os.environ.get("ORVANTACAPTURE_LIBRARY") or SONAME
        if _library is not None:
            if path and path != _library[1]:
                raise OrvantaCaptureError(f"{_library[1]} is loaded already, not {path}")
            return _library[0]
        try:
            lib = _declare(ctypes.CDLL(wanted))
        except OSError as e:
            raise OrvantaCaptureError(f"cannot load {wanted}: {e}") from None
        _library = (lib, wanted)
        return lib


def last_error():
    """The library's last error text, "" when there is none."""
    pointer = load_library().OVC_GetLastError()
    if not pointer:
        return "out of memory"
    try:
        return ctypes.string_at(pointer).decode("utf-8", "replace")
    finally:
        _libc.free(pointer)


@dataclasses.dataclass(frozen=True)
class Display:
    id: int  # what Capture(display=...) takes
    name: str
    x: int
    y: int
    width: int
    height: int
    primary: bool


class DisplayList(list):
    """The displays, in the order a capture picks them (the first: display 0).
    ``granted_only`` is true on a Wayland session, where only the screens already
    shared with this process are known (empty before its first capture)."""

    def __init__(self, displays, granted_only):
        super().__init__(displays)
        self.granted_only = granted_only


def list_displays():
    """The displays there are, without asking the user; OrvantaCaptureError when
    they cannot be listed (within 2 s at most)."""
    lib = load_library()
    if not hasattr(lib, "OVC_ListDisplays"):
        raise OrvantaCaptureError(
            "this libOrvantaCapture is older than 1.1: it cannot list displays")
    error = ctypes.create_string_buffer(512)
    kind = ctypes.c_int32(0)
    room = 0
    infos = None
    while True:
        count = lib.OVC_ListDisplays(infos, room, ctypes.byref(kind), error, len(error))
        if count < 0:
            raise OrvantaCaptureError(error.value.decode("utf-8", "replace"))
        if count <= room:
            break
        room = count  # displays came while asking: again, with room for all
        infos = (_DisplayInfo * room)()
    displays = [Display(i.displayID, i.name.decode("utf-8", "replace"), i.x, i.y, i.width,
                        i.height, bool(i.isPrimary)) for i in (infos or [])[:count]]
    return DisplayList(displays, kind.value == _DISPLAYS_GRANTED)


def _numpy(choice):
    if choice is False:
        return None
    try:
        import numpy
    except ImportError:
        if choice:
            raise
        return None
    return numpy


class Frame:
    """One captured frame, a copy: ``pixels`` is a (height, width, 4) NumPy array of
    BGRA, or bytes with rows ``stride`` bytes apart (4 * width or more)."""
    __slots__ = ("width", "height", "stride", "pixels")

    def __init__(self, width, height, stride, pixels):
        self.width, self.height, self.stride, self.pixels = width, height, stride, pixels

    def pixel(self, x, y):
        """(blue, green, red, alpha) at column x, row y."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) lies outside the {self.width}x{self.height} frame")
        if isinstance(self.pixels, bytes):
            at = y * self.stride + x * 4
            return tuple(self.pixels[at:at + 4])
        return tuple(int(v) for v in self.pixels[y, x])

    def to_bytes(self):
        """The pixels as packed BGRA rows, 4 * width bytes each."""
        if not isinstance(self.pixels, bytes):
            return self.pixels.tobytes()
        row = self.width * 4
        if self.stride == row:
            return self.pixels
        return b"".join(self.pixels[y * self.stride:y * self.stride + row]
                        for y in range(self.height))


def _copy_frame(numpy, width, height, base, stride):
    size = stride * (height - 1) + width * 4  # the last row may end without its padding
    if numpy is None:
        return Frame(width, height, stride, ctypes.string_at(base, size))
    rows = (ctypes.c_uint8 * size).from_address(base)
    view = numpy.ndarray((height, width, 4), numpy.uint8, buffer=rows, strides=(stride, 4, 1))
    return Frame(width, height, width * 4, view.copy())


@_FRAME_CALLBACK
def _on_frame(width, height, base, stride, user_data):
    # On the library's delivery thread, for every capture of the process: kept
    # alive by the module for as long as the process runs. Never raises.
    try:
        with _lock:
            capture = _captures.get(user_data or 0)
        if capture is not None:
            capture._receive(width, height, base, stride)
    except BaseException:  # noqa: B036 - nothing may unwind into the library
        pass


class Capture:
    """One capture of a display, started by ``start()`` or ``with``; ends with
    ``stop()`` or the end of the ``with`` block. Iterating yields frames until
    the capture stops; a capture that stops by itself (a failed start, the
    display gone) raises OrvantaCaptureError with the library's text.

    display: a display id from list_displays(); 0: the first display.
    max_width, max_height: bounds of the frame size, aspect ratio kept; 0: none.
    fps: at most this many frames a second (1..30).
    queue: frames kept for the reader; when it is full the oldest is dropped
    (and counted in ``dropped``).
    numpy: None: NumPy arrays when NumPy is importable; True: always; False: bytes.
    """

    def __init__(self, display=0, max_width=0, max_height=0, fps=30, queue=8, numpy=None):
        self.display, self.fps = display, fps
        self.max_width, self.max_height = max_width, max_height
        self._numpy = _numpy(numpy)
        self._frames = collections.deque()
        self._queue = max(1, queue)
        self._changed = threading.Condition()
        self._key = None
        self._stopped = False
        self.received = 0
        self.dropped = 0

    def start(self):
        global _active, _next_key
        lib = load_library()
        with _lock:
            if self._key is not None or self._stopped:
                raise OrvantaCaptureError("this capture has been started already")
            if _active is not None:
                raise OrvantaCaptureError("capture already running")
            self._key = _next_key
            _next_key += 1
            _captures[self._key] = self
            _active = self
        lib.OVC_StartCapture(self.display, self.max_width, self.max_height, self.fps, _on_frame,
                             self._key)
        return self

    def stop(self):
        """Stops the capture; frames already received can still be read."""
        global _active
        with _lock:
            if self._key is None or self._stopped:
                self._stopped = True
                return
            self._stopped = True
            del _captures[self._key]  # a late callback now finds nothing
            if _active is self:
                _active = None
        load_library().OVC_StopCapture()
        with self._changed:
            self._changed.notify_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def _receive(self, width, height, base, stride):
        frame = _copy_frame(self._numpy, width, height, base, stride)
        with self._changed:
            if len(self._frames) >= self._queue:
                self._frames.popleft()
                self.dropped += 1
            self._frames.append(frame)
            self.received += 1
            self._changed.notify_all()

    def next_frame(self, timeout=None):
        """The next frame, waiting at most `timeout` seconds (None: as long as it
        takes); None when none came in time or the capture was stopped. Raises
        OrvantaCaptureError when the capture ended by itself."""
        if self._key is None:
            raise OrvantaCaptureError("the capture has not been started")
        lib = load_library()
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._changed:
            while True:
                if self._frames:
                    return self._frames.popleft()
                if self._stopped:
                    return None
                # The library stopped it: the start failed or the stream ended.
                # The frames that came before are read first (above).
                if not lib.OVC_IsCapturing():
                    break
                wait = _POLL_SECONDS
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    wait = min(wait, left)
                self._changed.wait(wait)
        text = last_error()
        self.stop()
        raise OrvantaCaptureError(text or "the capture stopped")

    def __iter__(self):
        while True:
            frame = self.next_frame()
            if frame is None:
                return
            yield frame


@atexit.register
def _stop_at_exit():
    # The interpreter must not go away under a running capture's callbacks.
    with _lock:
        active = _active
    if active is not None:
        active.stop()
