#!/usr/bin/env python3
"""Lists the displays, captures frames of one with libOrvantaCapture, writes the last as a PNG.

    capture_png.py [--library PATH] [--png FILE] [--max-width N] [--max-height N] [--fps N]
                   [DISPLAY_ID [FRAMES [X Y]]]

The arguments are those of the C and C# examples: the display (0, the default:
the first one), how many frames (default 5) and the pixel to print (default 0 0).
It uses the orvantacapture module (Debian's python3-orvantacapture; from a source
tree, the python/ folder beside examples/ is found too) and the standard library.
Frames come when the picture changes: on a still screen the first frame is the
screen, and the capture ends with the frames that came once none has come for a
second. It fails only when no frame came at all.
"""
import argparse
import os
import struct
import sys
import zlib

try:
    import orvantacapture
except ImportError:  # run from a source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import orvantacapture

FIRST_FRAME_TIMEOUT = 10.0  # seconds: the start, and on a Wayland desktop the user's choice
STILL_TIMEOUT = 1.0  # seconds without a new frame: the screen stands still


def print_displays():
    try:
        displays = orvantacapture.list_displays()
    except orvantacapture.OrvantaCaptureError as e:
        sys.stderr.write(f"capture_png: cannot list displays: {e.text}\n")
        return
    if displays.granted_only and not displays:
        print("displays: chosen in the desktop's sharing dialog when the capture starts")
    for d in displays:
        print(f"display {d.id}: {d.name or '-'} {d.width}x{d.height}{d.x:+d}{d.y:+d}"
              f"{' primary' if d.primary else ''}")


def write_png(path, frame):
    """An 8-bit RGBA PNG of a frame's BGRA pixels, alpha as delivered."""
    bgra = frame.to_bytes()
    rgba = bytearray(bgra)
    rgba[0::4], rgba[2::4] = bgra[2::4], bgra[0::4]
    row = frame.width * 4
    rows = b"".join(b"\x00" + rgba[y * row:(y + 1) * row] for y in range(frame.height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    header = struct.pack(">IIBBBBB", frame.width, frame.height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n"
                  + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(rows))
                  + chunk(b"IEND", b""))


def capture_frames(capture, wanted):
    """The last of up to `wanted` frames, how many came, whether the screen stood
    still before they all came, and the error that ended the capture, if any."""
    last, count = None, 0
    try:
        while count < wanted:
            frame = capture.next_frame(FIRST_FRAME_TIMEOUT if last is None else STILL_TIMEOUT)
            if frame is None:
                return last, count, last is not None, orvantacapture.last_error()
            last, count = frame, count + 1
    except orvantacapture.OrvantaCaptureError as e:
        return last, count, False, e.text
    return last, count, False, ""


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        usage="%(prog)s [options] [DISPLAY_ID [FRAMES [X Y]]]")
    parser.add_argument("--library", help="path of libOrvantaCapture.so.1 (default: by soname)")
    parser.add_argument("--png", default="capture.png",
                        help="the PNG file to write (default: capture.png)")
    parser.add_argument("--max-width", type=int, default=0)
    parser.add_argument("--max-height", type=int, default=0)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("numbers", nargs="*", type=int, metavar="DISPLAY_ID FRAMES X Y",
                        help="the display (0: the first), frames (5), pixel to print (0 0)")
    args = parser.parse_args()
    if len(args.numbers) not in (0, 1, 2, 4) or any(n < 0 for n in args.numbers):
        parser.error("wants [DISPLAY_ID [FRAMES [X Y]]], whole numbers from 0")
    display, frames, x, y = (args.numbers + [0, 5, 0, 0][len(args.numbers):])

    try:
        orvantacapture.load_library(args.library)
    except orvantacapture.OrvantaCaptureError as e:
        sys.stderr.write(f"capture_png: {e.text}\n")
        return 1
    print_displays()
    try:
        capture = orvantacapture.Capture(display, args.max_width, args.max_height, args.fps)
    except (TypeError, ValueError) as e:
        sys.stderr.write(f"capture_png: {e}\n")
        return 2
    with capture:
        frame, count, still, error = capture_frames(capture, frames)
    if frame is None:
        # One write: stderr is unbuffered, and print() would send the newline
        # apart, letting a log line of the library's threads land in between.
        sys.stderr.write(f"capture_png: 0 of {frames} frames came: "
                         f"{error or 'no error text'}\n")
        return 1
    if error:
        print(f"the capture ended after {count} of {frames} frames: {error}")
    elif still:
        print(f"the screen stood still for {STILL_TIMEOUT:g} s: {count} of {frames} frames "
              "came (frames come when the picture changes)")
    print(f"{count} frame{'' if count == 1 else 's'} of {frame.width}x{frame.height}")
    if not (0 <= x < frame.width and 0 <= y < frame.height):
        sys.stderr.write(f"capture_png: {x},{y} lies outside the frame\n")
        return 1
    blue, green, red, alpha = frame.pixel(x, y)
    print(f"pixel {x},{y}: {red:02x}{green:02x}{blue:02x}{alpha:02x}")
    write_png(args.png, frame)
    print(f"wrote {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
