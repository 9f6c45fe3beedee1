/*
 * Unpacks the GVariants of portal answers into strings, cast nodes and descriptors, keeping no
 * state between calls. The dictionary that readResponse yields has the shape parseStreams takes
 * apart, with lookupString reading each stream's id.
 */
#include "platform/portal/portal_replies.h"

#include <gio/gunixfdlist.h>

namespace ovc::platform::portal {

std::string lookupString(GVariant* dict, const char* key) {
  // With no expected type the lookup returns a value of any type, so the check below must come
  // before the string is read.
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return {};
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return text;
}

std::vector<CastNode> parseStreams(GVariant* results) {
  std::vector<CastNode> streams;
  GVariant* list = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!list) return streams;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  guint32 node = 0;
  GVariant* properties = nullptr;
  // Each round hands out a new reference to properties, which the body must drop before the next
  // overwrites it.
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
    CastNode stream;
    stream.nodeId = node;
    gint32 a = 0, b = 0;
    if (g_variant_lookup(properties, "position", "(ii)", &a, &b)) stream.x = a, stream.y = b;
    // A failed lookup leaves a and b alone: after position (1920, 0) and no size, width and height
    // keep their defaults.
    if (g_variant_lookup(properties, "size", "(ii)", &a, &b)) stream.width = a, stream.height = b;
    stream.id = lookupString(properties, "id");
    g_variant_unref(properties);
    streams.push_back(std::move(stream));
  }
  g_variant_unref(list);
  return streams;
}

bool readResponse(GVariant* parameters, uint32_t& code, GVariant*& results) {
  // Cleared first, so a false return leaves the caller nothing to unref; code is then untouched.
  results = nullptr;
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return false;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  return true;
}

int remoteDescriptor(GVariant* reply, GUnixFDList* fds, std::string& why) {
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  // GLib checks the index against the list's length only from above.
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
    why = "no descriptor came with the answer";
    return -1;
  }
  GError* error = nullptr;
  // The handle is an index into the list, and the list returns a duplicate, which can fail when
  // the process has no descriptors left.
  const int fd = g_unix_fd_list_get(fds, index, &error);
  if (fd < 0) {
    why = error ? error->message : "no descriptor came with the answer";
    if (error) g_error_free(error);
  }
  return fd;
}

}  // namespace ovc::platform::portal
