"""Captures of the private X server: frames, their pace, and the errors a caller meets."""

import ctypes
import time
import warnings

import pytest

import orvantacapture as ovc
from conftest import HEIGHT, STILL_BGRA, WAIT, WIDTH

pytestmark = pytest.mark.usefixtures("screen")


def frames_until_still(capture, most):
    frames = []
    while len(frames) < most:
        frame = capture.next_frame(WAIT if not frames else 1.0)
        if frame is None:
            break
        frames.append(frame)
    return frames


def test_lists_the_screen_of_the_server():
    displays = ovc.list_displays()
    assert not displays.granted_only
    assert [(d.name, d.x, d.y, d.width, d.height) for d in displays] == \
        [("screen", 0, 0, WIDTH, HEIGHT)]
    assert displays[0].id > 0


def test_without_a_server_listing_and_starting_raise_the_library_text(no_display):
    with pytest.raises(ovc.OrvantaCaptureError) as listing:
        ovc.list_displays()
    assert listing.value.text.startswith(
        'Error Domain=OrvantaCapture.X11 Code=1 "Cannot connect to the X server')
    assert ovc.last_error() == ""  # the listing leaves it alone
    with ovc.Capture() as capture:
        with pytest.raises(ovc.OrvantaCaptureError) as starting:
            capture.next_frame(WAIT)
    assert starting.value.text == ovc.last_error()
    assert starting.value.text.startswith("Error Domain=OrvantaCapture.X11 Code=1 ")


@pytest.mark.parametrize("numpy", [None, False])
def test_the_first_frame_is_the_screen_and_more_come_only_when_it_changes(screen, numpy):
    if numpy is None:
        pytest.importorskip("numpy")
    display = ovc.list_displays()[0]
    with ovc.Capture(display=display, numpy=numpy) as capture:  # a Display, as an id
        still = frames_until_still(capture, 3)
        with screen.moving():
            moving = frames_until_still(capture, 3)
    assert still, ovc.last_error()
    first = still[0]
    assert (first.width, first.height) == (WIDTH, HEIGHT)
    assert first.pixel(300, 400) == STILL_BGRA
    assert len(still) < 3  # nothing changed after the first
    assert len(moving) == 3
    # Stopped: frames that came before the stop can still be read, then nothing.
    left = 0
    while capture.next_frame(0) is not None:
        left += 1
    assert len(still) + len(moving) + left == capture.received - capture.dropped
    # The one callback that may still come after a stop, as the library makes it.
    received = capture.received
    pixels = (ctypes.c_uint8 * 16)()
    ovc._capture._on_frame(2, 2, ctypes.addressof(pixels), 8, capture._key)
    assert capture.received == received and capture.next_frame(0) is None
    assert ovc.last_error() == ""


def test_iterating_yields_fitted_frames_until_the_loop_ends_the_capture(screen):
    sizes = []
    with screen.moving(), ovc.Capture(max_width=320, max_height=320, fps=10) as capture:
        for frame in capture:
            sizes.append((frame.width, frame.height))
            if len(sizes) == 3:
                break
    assert sizes == [(320, 240)] * 3


def test_one_capture_at_a_time_and_each_only_once():
    with ovc.Capture() as capture:
        assert capture.next_frame(WAIT) is not None, ovc.last_error()
        with pytest.raises(ovc.OrvantaCaptureError, match="^capture already running$"):
            ovc.Capture().start()
    with pytest.raises(ovc.OrvantaCaptureError):
        capture.start()
    with ovc.Capture() as again:  # the next one after a stop
        assert again.next_frame(WAIT) is not None, ovc.last_error()


WRONG = [
    ({"display": "1"}, TypeError, "display wants a whole number"),
    ({"display": 1.0}, TypeError, "display wants a whole number"),
    ({"display": True}, TypeError, "display wants a whole number"),
    ({"display": -1}, ValueError, "display wants a whole number from 0, not -1"),
    ({"display": 2**31}, ValueError, "display wants"),
    ({"max_width": -5}, ValueError, "max_width wants a whole number from 0, not -5"),
    ({"max_height": None}, TypeError, "max_height wants"),
    ({"fps": 0}, ValueError, "fps wants a whole number from 1, not 0"),
    ({"queue": 0}, ValueError, "queue wants"),
    ({"numpy": "yes"}, TypeError, "numpy wants"),
]


@pytest.mark.parametrize("arguments,kind,text", WRONG, ids=[str(w[0]) for w in WRONG])
def test_a_wrong_argument_raises_and_the_next_capture_runs(arguments, kind, text):
    with pytest.raises(kind, match=text):
        ovc.Capture(**arguments).start()
    with ovc.Capture() as capture:
        assert capture.next_frame(WAIT) is not None, ovc.last_error()


def test_an_unknown_display_raises_naming_the_ids_there_are():
    known = ovc.list_displays()[0]
    with pytest.raises(ValueError) as raised:
        ovc.Capture(display=known.id + 1000).start()
    assert str(raised.value) == \
        f"no display has the id {known.id + 1000}; there are: {known.id} (screen)"
    with ovc.Capture(display=known.id) as capture:
        assert capture.next_frame(WAIT) is not None, ovc.last_error()


def test_a_start_that_raises_in_the_library_call_leaves_the_module_usable(monkeypatch):
    def refuses(*arguments):
        raise ctypes.ArgumentError("refused")
    lib = ovc.load_library()
    monkeypatch.setattr(lib, "OVC_StartCapture", refuses)
    with pytest.raises(ctypes.ArgumentError):
        ovc.Capture().start()
    monkeypatch.undo()
    with ovc.Capture() as capture:
        assert capture.next_frame(WAIT) is not None, ovc.last_error()


def test_a_rate_above_the_library_s_is_warned_about_and_captured_at_30():
    with pytest.warns(UserWarning, match="fps 60 is too high, at most 30: capturing at 30"):
        capture = ovc.Capture(fps=60)
    assert capture.fps == 30
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ovc.Capture(fps=30).fps == 30


def test_the_constant_rate_repeats_the_still_screen_at_the_rate():
    fps, seconds = 20, 1.5
    with ovc.Capture(fps=fps, constant_rate=True) as capture:
        first = capture.next_frame(WAIT)
        assert first is not None, ovc.last_error()
        frames = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            frame = capture.next_frame(WAIT)
            assert frame is not None, ovc.last_error()
            frames.append(frame)
    # The still screen gave its first frame (and hardly another); the reader
    # got one per interval, give or take the load of the machine, repeating it.
    assert len(frames) >= fps * seconds / 2
    assert len(frames) <= fps * seconds + 2
    assert capture.received < len(frames) / 4
    assert frames[0] is first or capture.received > 1
    assert capture.skipped == 0


def test_a_constant_rate_reader_far_behind_skips_intervals_and_counts_them():
    fps = 10
    with ovc.Capture(fps=fps, constant_rate=True) as capture:
        assert capture.next_frame(WAIT) is not None, ovc.last_error()
        capture._first_at -= 5  # as if the reader had come back 5 s later
        assert capture.next_frame(WAIT) is not None
        # Of the 50 intervals passed, those beyond the last 2 s are skipped.
        assert 5 * fps - 2 * fps - 1 <= capture.skipped < 5 * fps
        assert capture.next_frame(WAIT) is not None
        skipped = capture.skipped
    assert skipped == capture.skipped
