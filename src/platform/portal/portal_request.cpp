/*
 * Makes asynchronous calls to the desktop portal and brings each outcome, good or bad, to a
 * handler as an Expected. A plain call ends with its method reply. A request goes on after that:
 * send() subscribes to the Response signal, then makes the call, and whichever comes first, a
 * failed call or the signal, reaches answer(), which lets one outcome through. GLib's callbacks
 * hold requests weakly, so a request lives as long as its owner keeps it. Failures are turned into
 * the portal's error codes by responseError and busError.
 */
#include "platform/portal/portal_request.h"

#include <unistd.h>
#include <atomic>
#include <exception>
#include <string_view>

#include "platform/portal/portal_error.h"
#include "platform/portal/portal_replies.h"
#include "platform/runtime/name_escaping.h"

namespace ovc::platform::portal {
namespace {

constexpr const char* kRequest = "org.freedesktop.portal.Request";

// ":1.42" -> "1_42", as the portal spells the sender in its object paths.
std::string senderPart(GDBusConnection* connection) {
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// Hands `value` to `handler`. These are GLib's callbacks: nothing may unwind
// through them, and a handler that throws hears of it once more, as an
// error, so that the step it was in still ends.
template <class Handler, class Value>
void deliver(Handler& handler, Value value) noexcept {
  // Filled in only for a std::exception; after anything else that is thrown it stays empty and the
  // message below names no cause.
  std::string failure;
  try {
    handler(std::move(value));
    return;
  } catch (const std::exception& e) {
    failure = textOrOutOfMemory([&] { return std::string(": ") + e.what(); });
  } catch (...) {
  }
  try {
    handler(portalError(ErrorCode::portalFailed, textOrOutOfMemory([&] {
                          return "Talking to the desktop portal failed" + failure;
                        })));
  } catch (...) {  // a second failure: nothing more can be told
  }
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  // Takes back the pair that callPortal allocated, so it is freed on each way out of this
  // callback.
  std::unique_ptr<std::pair<ReplyHandler, const char*>> call(
      static_cast<std::pair<ReplyHandler, const char*>*>(data));
  GlibPtr<GError> error;
  MethodReply reply;
  reply.value.reset(g_dbus_connection_call_with_unix_fd_list_finish(
      G_DBUS_CONNECTION(source), out(reply.fds), result, out(error)));
  ReplyHandler& handler = call->first;
  const char* what = call->second;
  if (error) {
    // Building the error text allocates and may throw, which would end the process in this
    // noexcept function; the fallback still gives the handler an error.
    Expected<MethodReply> failed = [&]() -> Expected<MethodReply> {
      try {
        return busError(what, *error);
      } catch (...) {
        return portalError(ErrorCode::portalFailed, kOutOfMemoryText);
      }
    }();
    return deliver(handler, std::move(failed));
  }
  deliver(handler, Expected<MethodReply>(std::move(reply)));
}

}  // namespace

// `what` is kept as a bare pointer until the reply arrives, so it must outlive the call, as a
// string literal does. A reply that is not of `replyType` reaches the handler as an error, and a
// floating `parameters` is consumed. The -1 picks GDBus's default timeout.
void callPortal(GDBusConnection* connection, const char* interface, const char* method,
                GVariant* parameters, const char* replyType, const char* what,
                ReplyHandler handler) {
  g_dbus_connection_call_with_unix_fd_list(
      connection, kPortalName, kPortalPath, interface, method, parameters,
      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, onReply,
      new std::pair<ReplyHandler, const char*>(std::move(handler), what));
}

// The result is a floating reference, ready to be put into a call's parameters, which then own it.
// Floating values among the entries are taken over the same way. No entries give an empty a{sv}.
GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// The atomic counter keeps tokens distinct within the process on any thread: process 4242 gets
// orvanta4242_1, then orvanta4242_2. Only letters, digits and underscores occur, as the token
// becomes an element of an object path.
std::string requestToken() {
  static std::atomic<unsigned> counter{0};
  return "orvanta" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

PortalRequest::PortalRequest(GDBusConnection* connection, const char* step, Handler handler)
    : connection_(connection), step_(step), handler_(std::move(handler)) {}

// `token` must be the handle_token given in `parameters`, because the portal derives the request's
// path from it: sender :1.42 and token orvanta4242_1 end in /request/1_42/orvanta4242_1. Dropping
// the returned pointer before the answer means the handler is never called.
std::shared_ptr<PortalRequest> PortalRequest::send(GDBusConnection* connection, const char* method,
                                                   const char* step, const std::string& token,
                                                   GVariant* parameters, Handler handler) {
  std::shared_ptr<PortalRequest> request(new PortalRequest(connection, step, std::move(handler)));
  const std::string path = std::string(kPortalPath) + "/request/" + senderPart(connection) + "/" +
                           token;
  // Subscribing comes before the call, since the portal may respond as soon as it has the request
  // and a signal sent before the subscription would be lost. The subscription owns the weak
  // pointer and deletes it through the last argument.
  request->signal_ = g_dbus_connection_signal_subscribe(
      connection, kPortalName, kRequest, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new std::weak_ptr<PortalRequest>(request),
      [](gpointer data) { delete static_cast<std::weak_ptr<PortalRequest>*>(data); });
  callPortal(connection, kScreenCast, method, parameters, "(o)", method,
             [weak = std::weak_ptr<PortalRequest>(request)](Expected<MethodReply> reply) {
               // A successful reply only says that the request was accepted, so it is ignored here
               // and the outcome is left to the Response signal.
               std::shared_ptr<PortalRequest> self = weak.lock();
               if (self && !reply) self->answer(std::move(reply.error()));
             });
  return request;
}

PortalRequest::~PortalRequest() {
  // Zero means that answer() has already unsubscribed.
  if (signal_) g_dbus_connection_signal_unsubscribe(connection_, signal_);
}

void PortalRequest::onResponse(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, void* data) noexcept {
  // The strong reference keeps the request alive through answer(), even if the handler drops the
  // owner's pointer.
  std::shared_ptr<PortalRequest> self = static_cast<std::weak_ptr<PortalRequest>*>(data)->lock();
  if (!self) return;
  Expected<Response> response = [&]() -> Expected<Response> {
    try {
      Response answer;
      GVariant* results = nullptr;
      if (!readResponse(parameters, answer.code, results)) {
        return portalError(ErrorCode::portalFailed, std::string("The desktop portal could not ") +
                                                        self->step_ + " (an answer of type " +
                                                        g_variant_get_type_string(parameters) +
                                                        ")");
      }
      // readResponse passes on a reference of the caller's own, and the answer takes it over here.
      answer.results.reset(results);
      return answer;
    } catch (...) {
      return portalError(ErrorCode::portalFailed, kOutOfMemoryText);
    }
  }();
  self->answer(std::move(response));
}

void PortalRequest::answer(Expected<Response> response) {
  if (!handler_) return;  // answered already
  if (signal_) g_dbus_connection_signal_unsubscribe(connection_, signal_);
  signal_ = 0;
  // The handler is moved out and cleared before it runs, so an answer arriving meanwhile finds
  // none and returns, and whatever the handler captured is released when this function ends.
  Handler handler = std::move(handler_);
  handler_ = nullptr;
  deliver(handler, std::move(response));
}

// `step` has to read on from "could not", as a verb phrase. Code 1 is the user's refusal; any
// other code passed in becomes portalFailed, with the text under "error" or, failing that,
// "message" if there is one.
Error responseError(const char* step, const Response& response) {
  if (response.code == 1) {
    return portalError(ErrorCode::declined, "The user declined to share the screen");
  }
  std::string detail = lookupString(response.results.get(), "error");
  if (detail.empty()) detail = lookupString(response.results.get(), "message");
  // The portal's words go into error texts and log lines: written out, not raw.
  detail = escapeName(detail);
  return portalError(ErrorCode::portalFailed, std::string("The desktop portal could not ") + step +
                                                  " (response " + std::to_string(response.code) +
                                                  ")" + (detail.empty() ? "" : ": " + detail));
}

Error busError(const char* what, const GError& error) {
  // Stripping rewrites the message in place, hence the copy of the const error. The remote name is
  // read first because it sits in the prefix being stripped:
  // "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method" leaves "No such
  // method".
  GlibPtr<GError> owned(g_error_copy(&error));
  const GlibPtr<char> remote(g_dbus_error_get_remote_error(owned.get()));
  const std::string name = remote ? remote.get() : "";
  g_dbus_error_strip_remote_error(owned.get());
  const std::string message = escapeName(owned->message);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return portalError(
        ErrorCode::noPortal,
        "No desktop portal (org.freedesktop.portal.Desktop) on the session bus: " + message);
  }
  // Here something answered on the bus but lacks the interface, object, method or arguments asked
  // for, so it counts as noPortal too, with a text of its own.
  if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.InvalidArgs") {
    return portalError(ErrorCode::noPortal, "The desktop portal offers no screen casting "
                                            "(org.freedesktop.portal.ScreenCast): " +
                                                message);
  }
  return portalError(ErrorCode::portalFailed, std::string(what) + " failed: " + message);
}

}  // namespace ovc::platform::portal
