#include "platform/x11/opaque_copy.h"

#include <xcb/shm.h>

#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

// The picture format RENDER gives a visual, 0 when it names none.
xcb_render_pictformat_t formatOfVisual(const xcb_render_query_pict_formats_reply_t* formats,
                                       xcb_visualid_t visual) {
  // RENDER nests its answer as screens, then depths, then visuals; a visual id is unique on the
  // server, so the first match is the answer.
  for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats); screens.rem;
       xcb_render_pictscreen_next(&screens)) {
    for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
         xcb_render_pictdepth_next(&depths)) {
      for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
           xcb_render_pictvisual_next(&visuals)) {
        if (visuals.data->visual == visual) return visuals.data->format;
      }
    }
  }
  return 0;
}

// Depth 32 with alpha, red, green and blue in the bytes of BGRA.
xcb_render_pictformat_t argb32Format(const xcb_render_query_pict_formats_reply_t* formats) {
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    // The masks apply after the shift: red is (pixel >> 16) & 0xff. With the least significant
    // byte first, 0xff102030 lies in memory as 30 20 10 ff.
    const xcb_render_directformat_t& d = f.direct;
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && d.alpha_shift == 24 &&
        d.alpha_mask == 0xff && d.red_shift == 16 && d.red_mask == 0xff && d.green_shift == 8 &&
        d.green_mask == 0xff && d.blue_shift == 0 && d.blue_mask == 0xff) {
      return f.id;
    }
  }
  return 0;
}

}  // namespace

OpaqueCopy::OpaqueCopy(xcb_connection_t* connection, const xcb_screen_t* screen,
                       const FrameGrabber& grabber)
    : connection_(connection), root_(screen->root) {
  if (!grabber.sharedPixmaps()) return;
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(connection, &xcb_render_id);
  if (!render || !render->present) return;
  // Both requests are sent before either reply is read, which costs one round trip instead of two.
  const auto versionCookie = xcb_render_query_version(connection, 0, 11);
  const auto formatsCookie = xcb_render_query_pict_formats(connection);
  Reply<xcb_render_query_version_reply_t> version(
      xcb_render_query_version_reply(connection, versionCookie, nullptr));
  Reply<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(connection, formatsCookie, nullptr));
  if (!version || !formats) return;
  const xcb_render_pictformat_t rootFormat = formatOfVisual(formats.get(), screen->root_visual);
  argb32_ = argb32Format(formats.get());
  if (!rootFormat || !argb32_) return;
  rootPicture_ = xcb_generate_id(connection);
  // With the windows on top of the root, as the screen shows them.
  const uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  // Checked, so a refusal is known here and not at the first frame.
  Reply<xcb_generic_error_t> error(xcb_request_check(
      connection,
      xcb_render_create_picture_checked(connection, rootPicture_, root_, rootFormat,
                                        XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors)));
  if (error || xcb_connection_has_error(connection)) {
    // Zero keeps the destructor from freeing a picture that was not created.
    rootPicture_ = 0;
    return;
  }
  available_ = true;
}

OpaqueCopy::~OpaqueCopy() {
  // The server frees a client's resources when its connection closes, so a broken one leaves
  // nothing to release.
  if (xcb_connection_has_error(connection_)) return;
  for (const Target& target : targets_) release(target);
  if (rootPicture_) xcb_render_free_picture(connection_, rootPicture_);
}

void OpaqueCopy::release(const Target& target) {
  xcb_render_free_picture(connection_, target.picture);
  xcb_free_pixmap(connection_, target.pixmap);
}

// Finds the pixmap over this segment or makes it. A segment has at most one target, so a new frame
// size replaces the old one. The reference holds until targets_ next changes.
const OpaqueCopy::Target& OpaqueCopy::targetFor(const ImageMemory& memory, int width, int height) {
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (it->segment != memory.segment()) continue;
    if (it->width == width && it->height == height) return *it;
    release(*it);  // the frame size changed
    targets_.erase(it);
    break;
  }
  Target target{memory.segment(), width, height, xcb_generate_id(connection_),
                xcb_generate_id(connection_)};
  // Neither creation is checked here. If one fails, the target picture does not exist, the
  // composite into it is refused too, and finish() reports that.
  xcb_shm_create_pixmap(connection_, target.pixmap, root_, static_cast<uint16_t>(width),
                        static_cast<uint16_t>(height), 32, memory.segment(), 0);
  xcb_render_create_picture(connection_, target.picture, target.pixmap, argb32_, 0, nullptr);
  targets_.push_back(target);
  return targets_.back();
}

void OpaqueCopy::forget(const ImageMemory& memory) {
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (it->segment != memory.segment()) continue;
    if (!xcb_connection_has_error(connection_)) release(*it);
    targets_.erase(it);
    return;
  }
}

void OpaqueCopy::send(const ScreenArea& area, ImageMemory& into, int width, int height, int row) {
  const Target& target = targetFor(into, width, height);
  // The pixmap starts at byte 0 of the segment, so `row` alone places the area: in a frame 1920
  // wide, row 1080 begins at byte 1080 * 1920 * 4 = 8294400. The cookie is kept for finish().
  sent_.push_back(xcb_render_composite_checked(
      connection_, XCB_RENDER_PICT_OP_SRC, rootPicture_, XCB_NONE, target.picture,
      static_cast<int16_t>(area.x), static_cast<int16_t>(area.y), 0, 0, 0,
      static_cast<int16_t>(row), static_cast<uint16_t>(area.width),
      static_cast<uint16_t>(area.height)));
}

void OpaqueCopy::sendClipped(const ScreenArea& area, xcb_xfixes_region_t clip, ImageMemory& into) {
  const Target& target = targetFor(into, area.width, area.height);
  // The clip is in the frame's coordinates: the region moved by the area's corner.
  sent_.push_back(xcb_xfixes_set_picture_clip_region_checked(connection_, target.picture, clip,
                                                             static_cast<int16_t>(-area.x),
                                                             static_cast<int16_t>(-area.y)));
  sent_.push_back(xcb_render_composite_checked(
      connection_, XCB_RENDER_PICT_OP_SRC, rootPicture_, XCB_NONE, target.picture,
      static_cast<int16_t>(area.x), static_cast<int16_t>(area.y), 0, 0, 0, 0,
      static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height)));
  // send() copies into the same picture without a clip.
  sent_.push_back(
      xcb_xfixes_set_picture_clip_region_checked(connection_, target.picture, XCB_NONE, 0, 0));
}

bool OpaqueCopy::finish() {
  bool ok = true;
  // The first check costs one round trip, none when a request with an answer
  // went after the copies; the server answers in order, so the others are
  // known by then.
  for (const xcb_void_cookie_t cookie : sent_) {
    // Runs for later cookies even after a refusal, since xcb holds the error of a checked request
    // until it is collected.
    Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
    ok = ok && !error;
  }
  sent_.clear();
  if (!ok || xcb_connection_has_error(connection_)) available_ = false;
  return ok;
}

}  // namespace ovc::platform::x11
