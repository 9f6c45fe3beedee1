"""The orvantacapture module: its frame copies without a display, then for real
on the X server DISPLAY names, with ovc-paint's picture still or moving
(OVC_TEST_PICTURE). The library comes from ORVANTACAPTURE_LIBRARY.

    PYTHONPATH=python ORVANTACAPTURE_LIBRARY=build/libOrvantaCapture.so.1 \\
        OVC_TEST_PICTURE=moving python_module_test.py
"""
import ctypes
import os
import unittest

import orvantacapture as ovc

try:
    import numpy
except ImportError:
    numpy = None

PICTURE = os.environ.get("OVC_TEST_PICTURE", "moving")
PAINTED = (0x26, 0x90, 0x2C, 0xFF)  # (300, 400) of the painted picture, BGRA
WAIT = 10.0  # seconds for what must come


def padded_frame(width, height, padding):
    """BGRA rows `padding` bytes longer than the pixels, the padding 0xEE, ending
    right after the last pixel; pixel (x, y) is (x, y, x + y, 255 - x)."""
    stride = width * 4 + padding
    data = bytearray(b"\xee" * (stride * (height - 1) + width * 4))
    for y in range(height):
        for x in range(width):
            data[y * stride + x * 4:y * stride + x * 4 + 4] = bytes((x, y, x + y, 255 - x))
    return (ctypes.c_uint8 * len(data)).from_buffer(data), stride


class FrameCopies(unittest.TestCase):
    def test_each_row_is_copied_by_its_stride_and_outlives_the_library_memory(self):
        for use_numpy in ([None, numpy] if numpy else [None]):
            with self.subTest(numpy=use_numpy is not None):
                buffer, stride = padded_frame(5, 3, 12)
                frame = ovc._copy_frame(use_numpy, 5, 3, ctypes.addressof(buffer), stride)
                ctypes.memset(buffer, 0, ctypes.sizeof(buffer))  # the library reuses its memory
                self.assertEqual((frame.width, frame.height), (5, 3))
                self.assertEqual(frame.pixel(4, 2), (4, 2, 6, 251))
                self.assertEqual(frame.pixel(0, 1), (0, 1, 1, 255))
                packed = frame.to_bytes()
                self.assertEqual(len(packed), 5 * 3 * 4)
                self.assertEqual(packed[(1 * 5 + 2) * 4:(1 * 5 + 3) * 4], bytes((2, 1, 3, 253)))
                self.assertNotIn(0xEE, packed)
                if use_numpy is None:
                    self.assertIsInstance(frame.pixels, bytes)
                    self.assertEqual(frame.stride, stride)
                else:
                    self.assertEqual(frame.pixels.shape, (3, 5, 4))
                    self.assertEqual(frame.stride, 5 * 4)
                with self.assertRaises(IndexError):
                    frame.pixel(5, 0)


class Listing(unittest.TestCase):
    def test_lists_the_screen_of_the_server(self):
        displays = ovc.list_displays()
        self.assertFalse(displays.granted_only)
        self.assertEqual(len(displays), 1)
        d = displays[0]
        self.assertEqual((d.name, d.x, d.y, d.width, d.height), ("screen", 0, 0, 640, 480))
        self.assertGreater(d.id, 0)

    def test_without_a_server_the_error_carries_the_library_text(self):
        saved = os.environ.pop("DISPLAY")
        try:
            with self.assertRaises(ovc.OrvantaCaptureError) as raised:
                ovc.list_displays()
        finally:
            os.environ["DISPLAY"] = saved
        self.assertTrue(raised.exception.text.startswith(
            'Error Domain=OrvantaCapture.X11 Code=1 "Cannot connect to the X server'),
            raised.exception.text)
        self.assertEqual(ovc.last_error(), "")  # the listing leaves it alone


class Capturing(unittest.TestCase):
    def frames_until_still(self, capture, most):
        frames = []
        while len(frames) < most:
            frame = capture.next_frame(WAIT if not frames else 1.0)
            if frame is None:
                break
            frames.append(frame)
        return frames

    def test_the_first_frame_is_the_screen_and_more_come_only_when_it_moves(self):
        for choice in ([None, False] if numpy else [False]):
            with self.subTest(numpy=choice):
                display = ovc.list_displays()[0]
                with ovc.Capture(display=display.id, numpy=choice) as capture:
                    frames = self.frames_until_still(capture, 5)
                self.assertGreaterEqual(len(frames), 1, ovc.last_error())
                first = frames[0]
                self.assertEqual((first.width, first.height), (640, 480))
                self.assertEqual(first.pixel(300, 400), PAINTED)
                if PICTURE == "moving":
                    self.assertEqual(len(frames), 5)
                else:
                    self.assertLess(len(frames), 5)
                self.assertIsNone(capture.next_frame(0))  # stopped: nothing more
                # The one callback that may still come after a stop, as the library makes it.
                received = capture.received
                buffer, stride = padded_frame(2, 2, 0)
                ovc._on_frame(2, 2, ctypes.addressof(buffer), stride, capture._key)
                self.assertEqual(capture.received, received)
                self.assertIsNone(capture.next_frame(0))
                self.assertEqual(ovc.last_error(), "")

    def test_iterating_yields_frames_until_the_loop_ends_the_capture(self):
        if PICTURE != "moving":
            self.skipTest("needs frames to keep coming")
        with ovc.Capture(max_width=320, max_height=320, fps=10) as capture:
            sizes = []
            for frame in capture:
                sizes.append((frame.width, frame.height))
                if len(sizes) == 3:
                    break
        self.assertEqual(sizes, [(320, 240)] * 3)
        self.assertGreaterEqual(capture.received, 3)

    def test_one_capture_at_a_time_and_each_only_once(self):
        with ovc.Capture() as capture:
            self.assertIsNotNone(capture.next_frame(WAIT), ovc.last_error())
            with self.assertRaises(ovc.OrvantaCaptureError) as raised:
                ovc.Capture().start()
            self.assertEqual(raised.exception.text, "capture already running")
        with self.assertRaises(ovc.OrvantaCaptureError):
            capture.start()
        with ovc.Capture() as again:  # the next one after a stop
            self.assertIsNotNone(again.next_frame(WAIT), ovc.last_error())

    def test_a_failed_start_raises_the_library_text(self):
        saved = os.environ.pop("DISPLAY")
        try:
            with ovc.Capture() as capture:
                with self.assertRaises(ovc.OrvantaCaptureError) as raised:
                    capture.next_frame(WAIT)
        finally:
            os.environ["DISPLAY"] = saved
        self.assertEqual(raised.exception.text, ovc.last_error())
        self.assertTrue(raised.exception.text.startswith("Error Domain=OrvantaCapture.X11 Code=1 "),
                        raised.exception.text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
