"""Frames in memory: copies by the row stride, and what NumPy, PIL and OpenCV make of them."""

import ctypes
from typing import Any, Tuple

import pytest

from orvantacapture._frame import copy_frame

try:
    import numpy
except ImportError:  # the bytes frames are tested still
    numpy = None

MODES = [None, numpy] if numpy is not None else [None]


def padded_frame(width: int, height: int, padding: int) -> Tuple[Any, int]:
    """BGRA rows `padding` bytes longer than the pixels, the padding 0xEE, ending
    right after the last pixel; pixel (x, y) is (x, y, x + y, 255 - x)."""
    stride = width * 4 + padding
    data = bytearray(b"\xee" * (stride * (height - 1) + width * 4))
    for y in range(height):
        for x in range(width):
            data[y * stride + x * 4:y * stride + x * 4 + 4] = bytes((x, y, x + y, 255 - x))
    return (ctypes.c_uint8 * len(data)).from_buffer(data), stride


def copied(mode: Any, padding: int = 12):
    buffer, stride = padded_frame(5, 3, padding)
    frame = copy_frame(mode, 5, 3, ctypes.addressof(buffer), stride)
    ctypes.memset(buffer, 0, ctypes.sizeof(buffer))  # the library reuses its memory
    return frame, stride


@pytest.mark.parametrize("mode", MODES, ids=lambda m: "numpy" if m else "bytes")
def test_each_row_is_copied_by_its_stride_and_outlives_the_library_memory(mode):
    frame, stride = copied(mode)
    assert (frame.width, frame.height) == (5, 3)
    assert frame.pixel(4, 2) == (4, 2, 6, 251)
    assert frame.pixel(0, 1) == (0, 1, 1, 255)
    packed = frame.to_bytes()
    assert len(packed) == 5 * 3 * 4
    assert packed[(1 * 5 + 2) * 4:(1 * 5 + 3) * 4] == bytes((2, 1, 3, 253))
    assert 0xEE not in packed
    assert frame.stride == (stride if mode is None else 5 * 4)
    with pytest.raises(IndexError):
        frame.pixel(5, 0)


@pytest.mark.skipif(numpy is None, reason="needs NumPy")
@pytest.mark.parametrize("mode", MODES, ids=lambda m: "numpy" if m else "bytes")
def test_numpy_takes_a_frame_as_it_is(mode):
    frame, _ = copied(mode)
    array = numpy.asarray(frame)
    assert array.shape == (3, 5, 4) and array.dtype == numpy.uint8
    assert tuple(array[2, 4]) == (4, 2, 6, 251)
    assert array.tobytes() == frame.to_bytes()  # the padding left out


@pytest.mark.parametrize("mode", MODES, ids=lambda m: "numpy" if m else "bytes")
def test_pil_takes_a_frame_as_it_is(mode):
    image_module = pytest.importorskip("PIL.Image")
    frame, _ = copied(mode)
    image = image_module.fromarray(frame)
    assert image.size == (5, 3)
    assert image.getpixel((4, 2)) == (4, 2, 6, 251)  # BGRA read as RGBA: the bytes kept


@pytest.mark.parametrize("mode", MODES, ids=lambda m: "numpy" if m else "bytes")
def test_opencv_converts_the_array_of_a_frame(mode):
    cv2 = pytest.importorskip("cv2")
    frame, _ = copied(mode)
    bgr = cv2.cvtColor(numpy.asarray(frame), cv2.COLOR_BGRA2BGR)
    assert bgr.shape == (3, 5, 3)
    assert tuple(bgr[2, 4]) == (4, 2, 6)
