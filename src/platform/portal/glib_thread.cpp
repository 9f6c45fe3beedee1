#include "platform/portal/glib_thread.h"

#include <glib.h>

#include "platform/runtime/detached_thread.h"
#include "platform/runtime/lock.h"

namespace ovc::platform::portal {
namespace {

using Work = std::function<void()>;

constexpr const char* kThreadName = "ovc-glib";

// GLib hands the work over under locks of its own, which ThreadSanitizer
// cannot see; this one states the hand-over in terms it understands: posted
// work is stored, taken and dropped only under it.
Lock& handOver() {
  static auto* lock = new Lock;
  return *lock;
}

struct Posted {
  Work work GUARDED_BY(handOver());
};

// GLib's callback: nothing may unwind through it. Posted work turns its own
// failures into errors where it can; the thread serves the rest whatever
// happens.
gboolean runOnce(gpointer data) noexcept EXCLUDES(handOver()) {
  try {
    Work work;
    {
      LockGuard lock(handOver());
      work = std::move(static_cast<Posted*>(data)->work);
    }
    work();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) EXCLUDES(handOver()) {
  LockGuard lock(handOver());
  delete static_cast<Posted*>(data);
}

void attach(GMainContext* context, GSource* source, Work work) EXCLUDES(handOver()) {
  auto* posted = new Posted;
  {
    LockGuard lock(handOver());
    posted->work = std::move(work);
  }
  g_source_set_callback(source, runOnce, posted, dropWork);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

GlibThread::GlibThread() : context_(g_main_context_new()) {}

GlibThread* GlibThread::instance() {
  // Never destroyed: streams may still post work while the process exits.
  static GlibThread* thread = []() -> GlibThread* {
    auto* made = new GlibThread;
    try {
      startDetachedThread(kThreadName, [context = made->context_] {
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);
      });
    } catch (...) {  // no thread (or no memory for its work)
      g_main_context_unref(made->context_);
      delete made;
      return nullptr;
    }
    return made;
  }();
  return thread;
}

void GlibThread::post(Work work) { attach(context_, g_idle_source_new(), std::move(work)); }

void GlibThread::postDelayed(unsigned milliseconds, Work work) {
  attach(context_, g_timeout_source_new(milliseconds), std::move(work));
}

bool GlibThread::isCurrent() const { return g_main_context_is_owner(context_); }

}  // namespace ovc::platform::portal
