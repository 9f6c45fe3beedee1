#pragma once

// Frames compared with the picture ovc-paint draws (test_picture.h).

#include <gtest/gtest.h>

#include <vector>

#include "frame_recorder.h"
#include "test_client.h"

namespace ovc::x11support {

// Pixels of `frame` that differ from the picture at (x + dx, y + dy), outside
// the `skip` boxes (frame coordinates), and pixels whose alpha is not 0xff anywhere.
::testing::AssertionResult matchesPicture(const Frame& frame, int dx, int dy,
                                          const std::vector<Rect>& skip);

// Every pixel of the cursor's box in `frame` (which shows the screen from
// (dx, dy)) is the cursor blended over the picture, within 1 per channel, and
// the cursor changes at least one of them.
::testing::AssertionResult showsCursor(const Frame& frame, const CursorImage& cursor, int dx = 0,
                                       int dy = 0);

// `frame` is the screen area `source` scaled to the frame's size: at sample
// points away from tile edges it has the colour of the source position it
// maps to, give or take the filter; every pixel is opaque. Samples whose
// filter may reach into `skip` (screen coordinates: the cursor, the moving
// square) are left out; at least 200 are checked.
::testing::AssertionResult looksScaledFrom(const Frame& frame, Rect source,
                                           const std::vector<Rect>& skip);

}  // namespace ovc::x11support
