"""The Python host's frame handling without a display: rows are read by their
stride, the copy outlives the library's memory, and the PNG holds RGBA.

    python_host_test.py EXAMPLES_PYTHON_DIR
"""
import ctypes
import struct
import sys
import unittest
import zlib

sys.path.insert(0, sys.argv.pop(1))
import capture_png  # noqa: E402


def padded_frame(width, height, padding):
    """BGRA rows `padding` bytes longer than the pixels, the padding 0xEE, ending
    right after the last pixel; pixel (x, y) is (x, y, x + y, 255 - x)."""
    stride = width * 4 + padding
    data = bytearray(b"\xee" * (stride * (height - 1) + width * 4))
    for y in range(height):
        for x in range(width):
            data[y * stride + x * 4:y * stride + x * 4 + 4] = bytes((x, y, x + y, 255 - x))
    return (ctypes.c_uint8 * len(data)).from_buffer(data), stride


class FrameReceiverTest(unittest.TestCase):
    def test_copies_the_pixels_of_each_row_and_no_padding(self):
        buffer, stride = padded_frame(5, 3, 12)
        receiver = capture_png.FrameReceiver(wanted=1)
        receiver.on_frame(5, 3, ctypes.addressof(buffer), stride, None)
        ctypes.memset(buffer, 0, ctypes.sizeof(buffer))  # the library reuses its memory
        self.assertEqual(receiver.frame.shape, (3, 5, 4))
        self.assertEqual(list(receiver.frame[2, 4]), [4, 2, 6, 251])
        self.assertEqual(list(receiver.frame[1, 0]), [0, 1, 1, 255])

    def test_takes_no_frame_beyond_the_wanted_count_or_after_closing(self):
        buffer, stride = padded_frame(2, 2, 0)
        receiver = capture_png.FrameReceiver(wanted=2)
        for _ in range(3):
            receiver.on_frame(2, 2, ctypes.addressof(buffer), stride, None)
        self.assertEqual(receiver.count, 2)
        receiver = capture_png.FrameReceiver(wanted=2)
        receiver.closed = True
        receiver.on_frame(2, 2, ctypes.addressof(buffer), stride, None)
        self.assertEqual(receiver.count, 0)


class PngTest(unittest.TestCase):
    def test_writes_rgba_rows_each_behind_a_filter_byte(self):
        buffer, stride = padded_frame(3, 2, 4)
        receiver = capture_png.FrameReceiver(wanted=1)
        receiver.on_frame(3, 2, ctypes.addressof(buffer), stride, None)
        path = "python_host_test.png"
        capture_png.write_png(path, receiver.frame)
        with open(path, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        length, kind = struct.unpack(">I4s", png[8:16])
        self.assertEqual((kind, length), (b"IHDR", 13))
        self.assertEqual(struct.unpack(">IIBBBBB", png[16:29]), (3, 2, 8, 6, 0, 0, 0))
        length, kind = struct.unpack(">I4s", png[33:41])
        self.assertEqual(kind, b"IDAT")
        rows = zlib.decompress(png[41:41 + length])
        # Row 1: filter 0, then R G B A of (0,1), (1,1), (2,1).
        self.assertEqual(rows[13:26], bytes((0, 1, 1, 0, 255, 2, 1, 1, 254, 3, 1, 2, 253)))
        self.assertEqual(png[-12:], b"\x00\x00\x00\x00IEND\xaeB`\x82")


if __name__ == "__main__":
    unittest.main()
