// A Request's Response signal, whose parameters come in whatever type the
// sender chose, and what the library reads from its results: the session
// handle (CreateSession), nothing (SelectSources), the streams and the restore
// token (Start), the error text of a failure. The input is a type string
// (its length first) and the value's bytes; an invalid type means (ua{sv}).

#include <string>

#include "fuzz_input.h"
#include "glib_values.h"
#include "platform/portal/portal_replies.h"
#include "platform/runtime/name_escaping.h"

using namespace ovc::platform::portal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovc::fuzz::makeGlibWarningsFatal();
  ovc::fuzz::Input in(data, size);
  const size_t announced = in.take<uint8_t>() % 32;  // before restSize(): it takes a byte
  const size_t typeLength = std::min(announced, in.restSize());
  std::string type(reinterpret_cast<const char*>(in.rest()), typeLength);
  in = ovc::fuzz::Input(in.rest() + typeLength, in.restSize() - typeLength);
  if (!g_variant_type_string_is_valid(type.c_str()) ||
      !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) {
    type = "(ua{sv})";
  }
  GVariant* parameters = ovc::fuzz::variantFrom(type.c_str(), in.rest(), in.restSize());
  uint32_t code = 2;
  GVariant* results = nullptr;
  if (readResponse(parameters, code, results)) {
    size_t read = lookupString(results, "session_handle").size();
    read += lookupString(results, "restore_token").size();
    for (const CastNode& stream : parseStreams(results)) read += stream.id.size();
    read += ovc::platform::escapeName(lookupString(results, "error")).size();
    g_variant_unref(results);
    if (read == SIZE_MAX) __builtin_trap();  // keeps the reads
  }
  g_variant_unref(parameters);
  return 0;
}
