/*
 * Unpacks the portal's D-Bus answers into plain values. Dictionary entries and signal parameters
 * are tested for their type before they are read, so an unexpected one gives an empty result or
 * false. The functions share no state, and what they hand out does not depend on the reply staying
 * alive.
 */
#include "platform/portal/portal_replies.h"

#include <gio/gunixfdlist.h>

#include "platform/portal/glib_ptr.h"
#include "platform/portal/portal_error.h"

namespace ovc::platform::portal {

std::string lookupString(GVariant* dict, const char* key) {
  const GlibPtr<GVariant> value(g_variant_lookup_value(dict, key, nullptr));
  if (!value) return {};
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    // The text belongs to `value`; the returned string copies it before `value` drops its
    // reference.
    return g_variant_get_string(value.get(), nullptr);
  }
  return {};
}

std::vector<CastNode> parseStreams(GVariant* results) {
  std::vector<CastNode> streams;
  const GlibPtr<GVariant> list(
      g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!list) return streams;
  GVariantIter iter;
  g_variant_iter_init(&iter, list.get());
  guint32 node = 0;
  GVariant* raw = nullptr;
  // The `@` yields a new reference to each property dictionary, which `properties` takes over and
  // releases at the end of the pass.
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &raw)) {
    const GlibPtr<GVariant> properties(raw);
    CastNode stream;
    stream.nodeId = node;
    gint32 a = 0, b = 0;
    // A position that is missing or not (ii) leaves the node's defaults, as a and b are copied
    // only on success.
    if (g_variant_lookup(properties.get(), "position", "(ii)", &a, &b)) stream.x = a, stream.y = b;
    if (g_variant_lookup(properties.get(), "size", "(ii)", &a, &b)) {
      stream.width = a, stream.height = b;
    }
    stream.id = lookupString(properties.get(), "id");
    streams.push_back(std::move(stream));
  }
  return streams;
}

bool readResponse(GVariant* parameters, uint32_t& code, GVariant*& results) {
  results = nullptr;
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return false;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  return true;
}

Expected<int> remoteDescriptor(GVariant* reply, GUnixFDList* fds) {
  const auto none = [](std::string why) {
    return portalError(ErrorCode::portalFailed, std::move(why));
  };
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  // GLib checks the index against the list's length only from above.
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
    return none("no descriptor came with the answer");
  }
  GlibPtr<GError> error;
  // The list keeps its own descriptor and gives out a duplicate, which the caller must close;
  // making the duplicate can itself fail.
  const int fd = g_unix_fd_list_get(fds, index, out(error));
  if (fd >= 0) return fd;
  return none(error ? error->message : "no descriptor came with the answer");
}

}  // namespace ovc::platform::portal
