#pragma once

// GVariants made from fuzz bytes as GDBus hands them over, and GLib's
// warnings made fatal: a critical is a wrong use of a value, as bad as a crash.

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ovc::fuzz {

// An abort rather than GLib's breakpoint trap, so that libFuzzer keeps the input.
inline void makeGlibWarningsFatal() {
  static const bool once = [] {
    g_log_set_default_handler(
        [](const char* domain, GLogLevelFlags level, const char* message, gpointer) {
          g_log_default_handler(domain, level, message, nullptr);
          if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) abort();
        },
        nullptr);
    return true;
  }();
  (void)once;
}

// A value of `type` over a copy of the bytes, untrusted: GLib checks them as it reads.
inline GVariant* variantFrom(const char* type, const uint8_t* data, size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* value = g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);
  return value;
}

}  // namespace ovc::fuzz
