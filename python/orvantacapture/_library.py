"""Loading libOrvantaCapture and declaring its C functions for ctypes."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional, Tuple

SONAME = "libOrvantaCapture.so.1"
DISPLAY_NAME_SIZE = 256  # OVC_DISPLAY_NAME_SIZE
DISPLAYS_GRANTED = 1  # OVC_DISPLAYS_GRANTED


class OrvantaCaptureError(Exception):
    """A failure the library reported; ``text`` is its own wording."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text


class DisplayInfo(ctypes.Structure):
    """OVC_DisplayInfo: six int32_t, then the name."""

    _fields_ = [("displayID", ctypes.c_int32), ("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("isPrimary", ctypes.c_int32), ("name", ctypes.c_char * DISPLAY_NAME_SIZE)]


# void (*)(int32_t width, int32_t height, const uint8_t *baseAddress, int32_t bytesPerRow,
#          void *userData)
FRAME_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                  ctypes.c_int32, ctypes.c_void_p)

_load_lock = threading.Lock()
_loaded: Optional[Tuple[ctypes.CDLL, str]] = None

# The process's own free, as C code calling free() would get it: the C library's,
# or whatever replaces it (LD_PRELOAD, a sanitizer), which made the block.
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    lib.OVC_StartCapture.argtypes = [ctypes.c_int32] * 4 + [FRAME_CALLBACK, ctypes.c_void_p]
    lib.OVC_StartCapture.restype = ctypes.c_bool
    lib.OVC_StopCapture.argtypes = []
    lib.OVC_StopCapture.restype = None
    lib.OVC_IsCapturing.argtypes = []
    lib.OVC_IsCapturing.restype = ctypes.c_bool
    # A block the caller frees: c_char_p would copy it into bytes and lose the pointer.
    lib.OVC_GetLastError.argtypes = []
    lib.OVC_GetLastError.restype = ctypes.c_void_p
    if hasattr(lib, "OVC_ListDisplays"):  # since 1.1
        lib.OVC_ListDisplays.argtypes = [ctypes.POINTER(DisplayInfo), ctypes.c_int32,
                                         ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p,
                                         ctypes.c_int32]
        lib.OVC_ListDisplays.restype = ctypes.c_int32
    return lib


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library once per process: `path`, else $ORVANTACAPTURE_LIBRARY, else
    libOrvantaCapture.so.1 as the dynamic loader finds it. A later call with another
    path than the loaded one raises OrvantaCaptureError."""
    global _loaded
    with _load_lock:
        wanted = path or os.environ.get("ORVANTACAPTURE_LIBRARY") or SONAME
        if _loaded is not None:
            if path and path != _loaded[1]:
                raise OrvantaCaptureError(f"{_loaded[1]} is loaded already, not {path}")
            return _loaded[0]
        try:
            lib = _declare(ctypes.CDLL(wanted))
        except OSError as e:
            raise OrvantaCaptureError(f"cannot load {wanted}: {e}") from None
        _loaded = (lib, wanted)
        return lib


def last_error() -> str:
    """The library's last error text, "" when there is none."""
    pointer = load_library().OVC_GetLastError()
    if not pointer:
        return "out of memory"
    try:
        return ctypes.string_at(pointer).decode("utf-8", "replace")
    finally:
        _libc.free(pointer)
