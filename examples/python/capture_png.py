#!/usr/bin/env python3
"""Captures frames of one display through libOrvantaCapture and writes the last one as a PNG.

    capture_png.py [--library PATH] [--display ID] [--max-width N] [--max-height N]
                   [--fps N] [--frames N] [--pixel X Y] OUTPUT.png

Only the standard library and NumPy: ctypes loads the library, zlib and struct write the PNG.
"""
import argparse
import ctypes
import ctypes.util
import struct
import sys
import threading
import time
import zlib

import numpy as np

# void (*)(int32_t width, int32_t height, const uint8_t *baseAddress, int32_t bytesPerRow,
#          void *userData)
FRAME_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                  ctypes.c_int32, ctypes.c_void_p)

FIRST_FRAME_TIMEOUT = 10.0  # seconds


def load_library(path):
    """The library at `path`, else the one the dynamic loader finds by name."""
    lib = ctypes.CDLL(path or ctypes.util.find_library("OrvantaCapture")
                      or "libOrvantaCapture.so.1")
    lib.OVC_StartCapture.argtypes = [ctypes.c_int32] * 4 + [FRAME_CALLBACK, ctypes.c_void_p]
    lib.OVC_StartCapture.restype = ctypes.c_bool
    lib.OVC_StopCapture.argtypes = []
    lib.OVC_StopCapture.restype = None
    lib.OVC_IsCapturing.argtypes = []
    lib.OVC_IsCapturing.restype = ctypes.c_bool
    # A new block that the caller frees: c_char_p would copy it into bytes and drop the pointer.
    lib.OVC_GetLastError.argtypes = []
    lib.OVC_GetLastError.restype = ctypes.c_void_p
    return lib


# The process's own free, as C code calling free() would get it: the C library's,
# or the allocator that replaces it (LD_PRELOAD, a sanitizer), whichever made the block.
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None


def last_error(lib):
    pointer = lib.OVC_GetLastError()
    if not pointer:
        return "(out of memory reading the last error)"
    try:
        return ctypes.string_at(pointer).decode("utf-8", "replace")
    finally:
        libc.free(pointer)


class FrameReceiver:
    """Counts frames and keeps a copy of the latest one, up to `wanted` frames."""

    def __init__(self, wanted):
        self.wanted = wanted
        self.count = 0
        self.frame = None  # height x width x 4, BGRA
        self.closed = False
        self.changed = threading.Condition()

    def on_frame(self, width, height, base, bytes_per_row, _user_data):
        # On the library's delivery thread. The pixels are the library's and valid
        # only until this returns: view them with their row stride, keep a copy.
        size = bytes_per_row * (height - 1) + width * 4
        rows = (ctypes.c_uint8 * size).from_address(base)
        view = np.ndarray((height, width, 4), np.uint8, buffer=rows,
                          strides=(bytes_per_row, 4, 1))
        with self.changed:
            if self.closed or self.count >= self.wanted:
                return
            self.frame = view.copy()
            self.count += 1
            self.changed.notify_all()


def write_png(path, bgra):
    """An 8-bit RGBA PNG of a height x width x 4 BGRA array."""
    height, width, _ = bgra.shape
    rows = np.zeros((height, 1 + width * 4), np.uint8)  # each row: filter type 0, then pixels
    rows[:, 1:] = bgra[:, :, [2, 1, 0, 3]].reshape(height, width * 4)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n"
                  + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(rows.tobytes()))
                  + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="the PNG file to write")
    parser.add_argument("--library", help="path of libOrvantaCapture.so.1 (default: by name)")
    parser.add_argument("--display", type=int, default=0, help="display id (0: the first)")
    parser.add_argument("--max-width", type=int, default=0)
    parser.add_argument("--max-height", type=int, default=0)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--pixel", type=int, nargs=2, metavar=("X", "Y"),
                        help="also print the pixel there as RRGGBBAA")
    args = parser.parse_args()

    lib = load_library(args.library)
    receiver = FrameReceiver(args.frames)
    # Module-level, never released: one callback may still run after OVC_StopCapture
    # returns, and freeing its trampoline then would crash the process.
    global frame_callback
    frame_callback = FRAME_CALLBACK(receiver.on_frame)

    lib.OVC_StartCapture(args.display, args.max_width, args.max_height, args.fps,
                         frame_callback, None)
    deadline = time.monotonic() + FIRST_FRAME_TIMEOUT
    with receiver.changed:
        # Starting is asynchronous: a failed start shows as "not capturing" any time later.
        while (receiver.count < args.frames and lib.OVC_IsCapturing()
               and time.monotonic() < deadline):
            receiver.changed.wait(0.1)
    error = last_error(lib)
    lib.OVC_StopCapture()
    with receiver.changed:
        receiver.closed = True
        frame, count = receiver.frame, receiver.count

    if count < args.frames:
        # One write: stderr is unbuffered, and print() would send the newline
        # apart, letting a log line of the library's threads land in between.
        sys.stderr.write(f"capture_png: {count} of {args.frames} frames came: "
                         f"{error or 'no error text'}\n")
        return 1
    height, width, _ = frame.shape
    print(f"{count} frames of {width}x{height}")
    if args.pixel:
        x, y = args.pixel
        blue, green, red, alpha = frame[y, x]
        print(f"pixel {x},{y}: {red:02x}{green:02x}{blue:02x}{alpha:02x}")
    write_png(args.output, frame)
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
