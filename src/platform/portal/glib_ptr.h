#pragma once

// Owners for what GLib hands over: each lets go of its value the way GLib
// wants (a variant is unreferenced, an error freed, an object unreferenced, a
// string freed), so that no path of the portal code frees by hand.
//
//   GlibPtr<GVariant> reply(g_dbus_connection_call_finish(..., out(error)));
//   if (error) return fail(error->message);

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>

namespace ovc::platform::portal {

namespace glib_release {
inline void release(GVariant* value) { g_variant_unref(value); }
inline void release(GError* error) { g_error_free(error); }
inline void release(char* text) { g_free(text); }
inline void release(GDBusConnection* object) { g_object_unref(object); }
inline void release(GUnixFDList* object) { g_object_unref(object); }
}  // namespace glib_release

struct GlibRelease {
  template <class T>
  void operator()(T* value) const noexcept {
    glib_release::release(value);
  }
};

// The one owner of a GLib value of type T.
template <class T>
using GlibPtr = std::unique_ptr<T, GlibRelease>;

// For GLib's out parameters (GError**, GUnixFDList**, ...): hands GLib a slot
// and gives what GLib put there to `owner` at the end of the full expression.
template <class T>
class GlibOut {
 public:
  explicit GlibOut(GlibPtr<T>& owner) : owner_(owner) {}
  ~GlibOut() { owner_.reset(raw_); }
  GlibOut(const GlibOut&) = delete;
  GlibOut& operator=(const GlibOut&) = delete;
  operator T**() { return &raw_; }  // NOLINT(google-explicit-constructor): the point of it

 private:
  GlibPtr<T>& owner_;
  T* raw_ = nullptr;
};

template <class T>
GlibOut<T> out(GlibPtr<T>& owner) {
  return GlibOut<T>(owner);
}

}  // namespace ovc::platform::portal
