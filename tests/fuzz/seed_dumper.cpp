// Writes the seeds of the fuzz corpora: real replies of the X server on
// DISPLAY, each behind the fields its target reads first; the portal's answers
// of a real screen cast, from a capture of its session bus (dbus-monitor
// --binary), when one is given; and portal answers no live portal gives
// (refusals, wrong types) from their text form. Run by make_seeds.sh; not
// part of the tests.
//
//   ovc_fuzz_seed_dumper CORPUS_DIR [DBUS_CAPTURE]

#include <gio/gio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string corpus;

void write(const std::string& target, const std::string& name, const std::vector<uint8_t>& head,
           const void* body, size_t size) {
  std::ofstream file(corpus + "/" + target + "/" + name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  file.write(static_cast<const char*>(body), static_cast<std::streamsize>(size));
  if (!file) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// A reply as XCB hands it over: 32 bytes and its length words.
template <class T>
void writeReply(const std::string& target, const std::string& name,
                const std::vector<uint8_t>& head, T* reply) {
  if (!reply) {
    std::fprintf(stderr, "no reply for %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  write(target, name, head, reply, 32 + size_t{reply->length} * 4);
  std::free(reply);
}

template <class... T>
std::vector<uint8_t> fields(T... values) {
  std::vector<uint8_t> bytes;
  (
      [&] {
        const auto* p = reinterpret_cast<const uint8_t*>(&values);
        bytes.insert(bytes.end(), p, p + sizeof values);
      }(),
      ...);
  return bytes;
}

void x11Seeds() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X server on DISPLAY\n");
    std::exit(1);
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t root = screen->root;
  free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));

  // The monitors, and the names of the first of them.
  auto* monitors = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr);
  std::vector<xcb_atom_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    names.push_back(it.data->name);
  }
  writeReply("x11_monitors", "get_monitors", fields(uint8_t{0}), monitors);
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    writeReply("x11_monitors", "atom_name_" + std::to_string(i), fields(uint8_t{1}),
               xcb_get_atom_name_reply(c, xcb_get_atom_name(c, names[i]), nullptr));
  }

  // The cursor, over a frame whose corner it sits at and over one it is far from.
  auto cursor = [&] {
    return xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
  };
  writeReply("x11_cursor", "cursor_at_corner",
             fields(uint8_t{63}, uint8_t{47}, int16_t{0}, int16_t{0}), cursor());
  writeReply("x11_cursor", "cursor_off_monitor",
             fields(uint8_t{255}, uint8_t{255}, int16_t{-200}, int16_t{300}), cursor());

  // A band of the screen by GetImage and by ShmGetImage.
  const int16_t x = 8, y = 4;
  const uint8_t w = 16, h = 6;
  const uint16_t memory = w * h * 4, offset = 0;
  writeReply("x11_image", "get_image", fields(uint8_t{0}, x, y, w, h, memory, offset),
             xcb_get_image_reply(
                 c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, ~0u), nullptr));
  const int id = shmget(IPC_PRIVATE, memory, IPC_CREAT | 0600);
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach(c, segment, static_cast<uint32_t>(id), 0);
  writeReply(
      "x11_image", "shm_get_image", fields(uint8_t{1}, x, y, w, h, memory, offset),
      xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
          nullptr));
  xcb_shm_detach(c, segment);
  shmctl(id, IPC_RMID, nullptr);

  // DAMAGE's region after drawing two rectangles on the root window.
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t white = screen->white_pixel;
  xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, &white);
  const xcb_rectangle_t drawn[] = {{10, 20, 30, 40}, {200, 5, 64, 8}};
  xcb_poly_fill_rectangle(c, root, gc, 2, drawn);
  const xcb_xfixes_region_t region = xcb_generate_id(c);
  xcb_xfixes_create_region(c, region, 0, nullptr);
  xcb_damage_subtract(c, damage, XCB_NONE, region);
  writeReply("x11_damage", "fetch_region",
             fields(int16_t{0}, int16_t{0}, uint16_t{640}, uint16_t{480}, uint16_t{640},
                    uint16_t{480}, uint8_t{8}),
             xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
  xcb_disconnect(c);
}

// A portal value in GLib's text form, serialised as GDBus hands it over.
void portalSeed(const std::string& target, const std::string& name,
                const std::vector<uint8_t>& head, const char* type, const char* text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, &error);
  if (!value) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error->message);
    std::exit(1);
  }
  g_variant_ref_sink(value);
  write(target, name, head, g_variant_get_data(value), g_variant_get_size(value));
  g_variant_unref(value);
}

// The Response signals and OpenPipeWireRemote's reply in a capture of the
// session bus, in the order they came: CreateSession's, SelectSources',
// Start's.
void capturedPortalSeeds(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  const char* const steps[] = {"create_session", "select_sources", "start"};
  size_t responses = 0, remotes = 0;
  for (size_t at = 0; bytes.size() - at >= 16;) {
    const gssize size = g_dbus_message_bytes_needed(const_cast<uint8_t*>(&bytes[at]), 16, nullptr);
    if (size <= 0 || static_cast<size_t>(size) > bytes.size() - at) break;
    GDBusMessage* message = g_dbus_message_new_from_blob(
        const_cast<uint8_t*>(&bytes[at]), static_cast<gsize>(size),
        G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr);
    at += static_cast<size_t>(size);
    if (!message) continue;
    GVariant* body = g_dbus_message_get_body(message);
    const char* member = g_dbus_message_get_member(message);
    if (body && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL && member &&
        std::string(member) == "Response" && responses < 3) {
      write("portal_response", steps[responses++], {0}, g_variant_get_data(body),
            g_variant_get_size(body));
    } else if (body &&
               g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(h)")) && remotes++ == 0) {
      write("portal_remote", "open_pipewire_remote", {1}, g_variant_get_data(body),
            g_variant_get_size(body));
    }
    g_object_unref(message);
  }
  if (responses != 3 || remotes == 0) {
    std::fprintf(stderr, "%s: %zu responses and %zu remotes, not a screen cast's\n", path.c_str(),
                 responses, remotes);
    std::exit(1);
  }
}

void portalSeeds() {
  const std::vector<uint8_t> response = {0};  // no type string: (ua{sv})
  portalSeed("portal_response", "declined", response, "(ua{sv})", "(1, @a{sv} {})");
  portalSeed("portal_response", "failed", response, "(ua{sv})",
             "(2, {'error': <'Failed to start\\nscreencast'>})");
  const std::string type = "(sa{sv})";
  std::vector<uint8_t> typed = {static_cast<uint8_t>(type.size())};
  typed.insert(typed.end(), type.begin(), type.end());
  portalSeed("portal_response", "wrong_type", typed, "(sa{sv})", "('0', {'streams': <1>})");
  portalSeed("portal_remote", "one_descriptor", {1}, "(h)", "(handle 0,)");
  portalSeed("portal_remote", "no_descriptor", {0}, "(h)", "(handle 0,)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [DBUS_CAPTURE]\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  x11Seeds();
  portalSeeds();
  if (argc == 3) capturedPortalSeeds(argv[2]);
  return 0;
}
