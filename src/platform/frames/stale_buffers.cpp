/*
 * Passes each change on to every buffer's own row record and raises one shared flag, which stays
 * up until delivered() lowers it.
 */
#include "platform/frames/stale_buffers.h"

namespace ovc::platform::frames {

void StaleBuffers::assign(size_t buffers, int rows) {
  buffers_.assign(buffers, ChangedRows(rows));
  undelivered_ = true;
}

void StaleBuffers::reset(int rows) {
  for (ChangedRows& buffer : buffers_) buffer.reset(rows);
  undelivered_ = true;
}

void StaleBuffers::markAll() {
  for (ChangedRows& buffer : buffers_) buffer.markAll();
  undelivered_ = true;
}

void StaleBuffers::mark(int first, int count) {
  for (ChangedRows& buffer : buffers_) buffer.mark(first, count);
  undelivered_ = true;
}

void StaleBuffers::mark(const ChangedRows& rows) {
  // An empty set must not raise the flag; a change without rows goes through noteChange().
  if (rows.empty()) return;
  for (ChangedRows& buffer : buffers_) buffer.mark(rows);
  undelivered_ = true;
}

}  // namespace ovc::platform::frames
