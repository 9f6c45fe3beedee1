"""Frames: copies of the library's pixels, made inside its callback."""

from __future__ import annotations

import ctypes
from types import ModuleType
from typing import Any, Dict, Optional, Tuple, Union

Pixels = Union[bytes, Any]  # bytes, or a (height, width, 4) numpy.ndarray of uint8


class Frame:
    """One captured frame, a copy: ``pixels`` is a (height, width, 4) NumPy array of
    BGRA, or bytes with rows ``stride`` bytes apart (4 * width or more).

    ``numpy.asarray(frame)`` and ``PIL.Image.fromarray(frame)`` take a frame as it
    is (the array interface, shape (height, width, 4), BGRA); OpenCV's functions
    take only NumPy arrays: ``cv2.cvtColor(numpy.asarray(frame), cv2.COLOR_BGRA2BGR)``.
    """

    __slots__ = ("width", "height", "stride", "pixels")

    def __init__(self, width: int, height: int, stride: int, pixels: Pixels) -> None:
        self.width, self.height, self.stride, self.pixels = width, height, stride, pixels

    def pixel(self, x: int, y: int) -> Tuple[int, int, int, int]:
        """(blue, green, red, alpha) at column x, row y."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) lies outside the {self.width}x{self.height} frame")
        if isinstance(self.pixels, bytes):
            at = y * self.stride + x * 4
            b, g, r, a = self.pixels[at:at + 4]
            return b, g, r, a
        b, g, r, a = (int(v) for v in self.pixels[y, x])
        return b, g, r, a

    def to_bytes(self) -> bytes:
        """The pixels as packed BGRA rows, 4 * width bytes each."""
        if not isinstance(self.pixels, bytes):
            return bytes(self.pixels.tobytes())
        row = self.width * 4
        if self.stride == row:
            return self.pixels
        return b"".join(self.pixels[y * self.stride:y * self.stride + row]
                        for y in range(self.height))

    tobytes = to_bytes  # NumPy's name, which PIL calls for rows with padding

    @property
    def __array_interface__(self) -> Dict[str, Any]:
        """NumPy's array interface: (height, width, 4) unsigned bytes, BGRA."""
        # Strides always given: PIL then takes the rows from tobytes().
        interface: Dict[str, Any] = {"version": 3, "shape": (self.height, self.width, 4),
                                     "typestr": "|u1", "strides": (self.stride, 4, 1)}
        if isinstance(self.pixels, bytes):
            interface["data"] = self.pixels
        else:
            interface["data"] = self.pixels.__array_interface__["data"]
        return interface

    def __repr__(self) -> str:
        return f"<orvantacapture.Frame {self.width}x{self.height}>"


def copy_frame(numpy: Optional[ModuleType], width: int, height: int, base: int,
               stride: int) -> Frame:
    """A Frame of the library's pixels at `base`, copied while they are valid."""
    size = stride * (height - 1) + width * 4  # the last row may end without its padding
    if numpy is None:
        return Frame(width, height, stride, ctypes.string_at(base, size))
    rows = (ctypes.c_uint8 * size).from_address(base)
    view = numpy.ndarray((height, width, 4), numpy.uint8, buffer=rows, strides=(stride, 4, 1))
    return Frame(width, height, width * 4, view.copy())
