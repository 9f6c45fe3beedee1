#pragma once

// For each buffer of a pool, the rows in which it is behind the picture it is
// to show, and whether the host has yet to see a change. A change marks every
// buffer, delivered or not, since each is filled again only when it next goes
// out: each gathers the rows it lacks until then.

#include <cstddef>
#include <vector>

#include "platform/frames/changed_rows.h"

namespace ovc::platform::frames {

class StaleBuffers {
 public:
  // `buffers` buffers of `rows` rows, wholly behind: nothing is delivered yet.
  void assign(size_t buffers, int rows);
  // Every buffer wholly behind, now with `rows` rows: each is filled afresh.
  void reset(int rows);
  bool empty() const { return buffers_.empty(); }

  void markAll();
  // Rows [first, first + count) of every buffer, clipped to the frame.
  void mark(int first, int count);
  void mark(const ChangedRows& rows);
  // A change that no buffer's rows show (a cursor that moved, rows still to
  // be grabbed elsewhere): the next frame is a new one all the same.
  void noteChange() { undelivered_ = true; }

  // The rows buffer `index` lacks; whoever fills it clears what it filled
  // (a cursor drawn into it may stay marked, to be grabbed over again).
  ChangedRows& of(size_t index) { return buffers_[index]; }
  // A frame went to the host: it has seen every change so far.
  void delivered() { undelivered_ = false; }
  bool undelivered() const { return undelivered_; }

 private:
  std::vector<ChangedRows> buffers_;
  bool undelivered_ = true;  // the first frame is a change
};

}  // namespace ovc::platform::frames
