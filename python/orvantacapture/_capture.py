"""A capture of one display: its arguments, its frames, and their pace."""

from __future__ import annotations

import atexit
import collections
import threading
import time
import warnings
from types import ModuleType, TracebackType
from typing import Deque, Dict, Iterator, Optional, Type, Union

from ._displays import Display, check_display_exists
from ._frame import Frame, copy_frame
from ._library import FRAME_CALLBACK, OrvantaCaptureError, last_error, load_library

MAX_FPS = 30  # the library captures at most this many frames a second
MAX_LAG_SECONDS = 2  # how far a constant-rate reader may fall behind before intervals are skipped
_POLL_SECONDS = 0.1  # how often a waiting reader looks whether the capture ended by itself
_INT32_MAX = 2**31 - 1

_lock = threading.Lock()  # guards _captures, _active and _next_key
_captures: Dict[int, "Capture"] = {}  # key given to the library as userData -> Capture
_active: Optional["Capture"] = None  # the Capture that is starting or running, if any
_next_key = 1


def _whole_number(name: str, value: object, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} wants a whole number, not {type(value).__name__}")
    if not least <= value <= _INT32_MAX:
        raise ValueError(f"{name} wants a whole number from {least}, not {value}")
    return value


def _numpy(choice: Optional[bool]) -> Optional[ModuleType]:
    if choice is False:
        return None
    try:
        import numpy
    except ImportError:
        if choice:
            raise
        return None
    return numpy


@FRAME_CALLBACK  # type: ignore[misc]
def _on_frame(width: int, height: int, base: int, stride: int, user_data: Optional[int]) -> None:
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

    display: a Display from list_displays(), or its id; 0: the first display. An
        id that no display has raises ValueError at ``start()``, naming the ids
        there are (on a Wayland session the desktop's dialog chooses).
    max_width, max_height: bounds of the frame size, aspect ratio kept; 0: none.
    fps: at most this many frames a second, 1 to 30; more is warned about and
        captured at 30.
    queue: frames kept for the reader; when it is full the oldest is dropped
        (and counted in ``dropped``).
    numpy: None: NumPy arrays when NumPy is importable; True: always; False: bytes.
    constant_rate: False: a frame each time the picture changes. True: one frame
        every 1/fps s from the first frame on, the last one again while the screen
        is still (for a video writer); a reader that falls more than 2 s behind
        skips the intervals beyond, counted in ``skipped``.

    Wrong arguments raise TypeError or ValueError here, before anything starts.
    """

    def __init__(self, display: Union[int, Display] = 0, max_width: int = 0,
                 max_height: int = 0, fps: int = MAX_FPS, queue: int = 8,
                 numpy: Optional[bool] = None, constant_rate: bool = False) -> None:
        if isinstance(display, Display):
            display = display.id
        self.display = _whole_number("display", display, 0)
        self.max_width = _whole_number("max_width", max_width, 0)
        self.max_height = _whole_number("max_height", max_height, 0)
        self.fps = _whole_number("fps", fps, 1)
        if self.fps > MAX_FPS:
            warnings.warn(f"fps {self.fps} is too high, at most {MAX_FPS}: capturing at {MAX_FPS}",
                          stacklevel=2)
            self.fps = MAX_FPS
        self._queue = _whole_number("queue", queue, 1)
        if numpy is not None and not isinstance(numpy, bool):
            raise TypeError(f"numpy wants None, True or False, not {numpy!r}")
        self._numpy = _numpy(numpy)
        self.constant_rate = bool(constant_rate)
        self._frames: Deque[Frame] = collections.deque()
        self._changed = threading.Condition()
        self._key: Optional[int] = None
        self._stopped = False
        self._first_at: Optional[float] = None  # when the first frame came (constant rate)
        self._interval = 0  # the next interval a constant-rate reader gets
        self._last: Optional[Frame] = None  # the frame of the interval before
        self.received = 0
        self.dropped = 0
        self.skipped = 0

    def start(self) -> "Capture":
        """Starts the capture (at once: the frames follow). Raises ValueError for a
        display id that no display has, OrvantaCaptureError while another capture
        of this process runs or when this one was started before."""
        global _active, _next_key
        lib = load_library()
        with _lock:
            self._check_startable()
        check_display_exists(self.display)  # outside the lock: it asks the server
        with _lock:
            self._check_startable()
            self._key = _next_key
            _next_key += 1
            _captures[self._key] = self
            _active = self
        try:
            lib.OVC_StartCapture(self.display, self.max_width, self.max_height, self.fps,
                                 _on_frame, self._key)
        except BaseException:
            with _lock:  # nothing started: the next capture may
                del _captures[self._key]
                _active = None
                self._key = None
            raise
        return self

    def _check_startable(self) -> None:
        # Under _lock.
        if self._key is not None or self._stopped:
            raise OrvantaCaptureError("this capture has been started already")
        if _active is not None:
            raise OrvantaCaptureError("capture already running")

    def stop(self) -> None:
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

    def __enter__(self) -> "Capture":
        return self.start()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()

    def _receive(self, width: int, height: int, base: int, stride: int) -> None:
        frame = copy_frame(self._numpy, width, height, base, stride)
        with self._changed:
            if self._first_at is None:
                self._first_at = time.monotonic()
            if self.constant_rate:
                self._frames.clear()  # each interval takes the newest frame
            elif len(self._frames) >= self._queue:
                self._frames.popleft()
                self.dropped += 1
            self._frames.append(frame)
            self.received += 1
            self._changed.notify_all()

    def next_frame(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next frame, waiting at most `timeout` seconds (None: as long as it
        takes); None when none came in time or the capture was stopped. Raises
        OrvantaCaptureError when the capture ended by itself. At the constant
        rate, the frame of the next interval (returned once the interval is due)."""
        if self._key is None:
            raise OrvantaCaptureError("the capture has not been started")
        lib = load_library()
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._changed:
            while True:
                wait = _POLL_SECONDS
                if self.constant_rate:
                    if self._stopped:
                        return None
                    if self._first_at is not None:
                        until = self._due_at(time.monotonic())
                        if until <= 0:
                            return self._take_interval()
                        wait = min(wait, until)
                else:
                    if self._frames:
                        return self._frames.popleft()
                    if self._stopped:
                        return None
                # The library stopped it: the start failed or the stream ended.
                # The frames that came before are read first (above).
                if not lib.OVC_IsCapturing():
                    break
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    wait = min(wait, left)
                self._changed.wait(wait)
        text = last_error()
        self.stop()
        raise OrvantaCaptureError(text or "the capture stopped")

    def _due_at(self, now: float) -> float:
        """Seconds until the next interval's frame is chosen: half an interval after
        it begins, so that frames paced at this rate land each in an interval of
        their own (the first interval's at once). Skips what lies too far behind."""
        assert self._first_at is not None
        if self._interval == 0:
            return 0.0
        due = int((now - self._first_at) * self.fps)  # the interval under way
        behind = MAX_LAG_SECONDS * self.fps
        if self._interval < due - behind:
            self.skipped += due - behind - self._interval
            self._interval = due - behind
        return self._first_at + (self._interval + 0.5) / self.fps - now

    def _take_interval(self) -> Frame:
        if self._frames:
            self._last = self._frames.popleft()
        self._interval += 1
        assert self._last is not None
        return self._last

    def __iter__(self) -> Iterator[Frame]:
        while True:
            frame = self.next_frame()
            if frame is None:
                return
            yield frame


@atexit.register
def _stop_at_exit() -> None:
    # The interpreter must not go away under a running capture's callbacks.
    with _lock:
        active = _active
    if active is not None:
        active.stop()
