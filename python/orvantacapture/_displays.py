"""The displays a capture can be started on."""

from __future__ import annotations

import ctypes
import dataclasses
from typing import Iterable, List, Optional

from ._library import DISPLAYS_GRANTED, DisplayInfo, OrvantaCaptureError, load_library


@dataclasses.dataclass(frozen=True)
class Display:
    """One display: ``id`` is what ``Capture(display=...)`` takes (a Display is
    taken too); position and size in pixels of the desktop."""

    id: int
    name: str
    x: int
    y: int
    width: int
    height: int
    primary: bool


class DisplayList(List[Display]):
    """The displays, in the order a capture picks them (the first: display 0).
    ``granted_only`` is true on a Wayland session, where only the screens already
    shared with this process are known (empty before its first capture)."""

    def __init__(self, displays: Iterable[Display], granted_only: bool) -> None:
        super().__init__(displays)
        self.granted_only = granted_only


def list_displays() -> DisplayList:
    """The displays there are, without asking the user; OrvantaCaptureError when
    they cannot be listed (within 2 s at most)."""
    lib = load_library()
    if not hasattr(lib, "OVC_ListDisplays"):
        raise OrvantaCaptureError(
            "this libOrvantaCapture is older than 1.1: it cannot list displays")
    error = ctypes.create_string_buffer(512)
    kind = ctypes.c_int32(0)
    room = 0
    infos: Optional[ctypes.Array[DisplayInfo]] = None
    while True:
        count = lib.OVC_ListDisplays(infos, room, ctypes.byref(kind), error, len(error))
        if count < 0:
            raise OrvantaCaptureError(error.value.decode("utf-8", "replace"))
        if count <= room:
            break
        room = count  # displays came while asking: again, with room for all
        infos = (DisplayInfo * room)()
    displays = [Display(i.displayID, i.name.decode("utf-8", "replace"), i.x, i.y, i.width,
                        i.height, bool(i.isPrimary)) for i in list(infos or [])[:count]]
    return DisplayList(displays, kind.value == DISPLAYS_GRANTED)


def check_display_exists(display_id: int) -> None:
    """Raises ValueError naming the ids there are when no display has `display_id`
    (0: the first display, always there). Where the displays cannot be known (a
    failed listing, a Wayland session) the capture itself reports or asks."""
    if display_id == 0:
        return
    try:
        displays = list_displays()
    except OrvantaCaptureError:
        return
    if displays.granted_only or any(d.id == display_id for d in displays):
        return
    known = ", ".join(f"{d.id} ({d.name})" if d.name else str(d.id) for d in displays)
    raise ValueError(f"no display has the id {display_id}; there are: {known or 'none'}")
