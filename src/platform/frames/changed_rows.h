#pragma once

// Which rows of a frame differ from the screen: the rows to grab again before
// the frame is handed out once more. Frames are refreshed in full-width bands,
// so rows are all that is kept.

#include <cstdint>
#include <vector>

namespace ovc::platform::frames {

struct RowRun {
  int first = 0;
  int count = 0;
};

class ChangedRows {
 public:
  // `rows` rows, all of them changed: a frame never filled shows nothing yet.
  explicit ChangedRows(int rows = 0) { reset(rows); }

  void reset(int rows);
  int rows() const { return static_cast<int>(marks_.size()); }
  bool empty() const { return count_ == 0; }
  bool all() const { return count_ == rows(); }

  void markAll();
  // Rows [first, first + count), clipped to the frame.
  void mark(int first, int count);
  void mark(const ChangedRows& other);
  void clear();

  // The changed rows as runs, neighbours with at most `gap` unchanged rows
  // between them joined: one request for a few extra rows is cheaper than two.
  // `runs` is reused: no allocation once it has grown.
  void runs(int gap, std::vector<RowRun>& runs) const;
  // One byte per row, non-zero where changed.
  const uint8_t* marks() const { return marks_.data(); }

 private:
  std::vector<uint8_t> marks_;
  int count_ = 0;
};

}  // namespace ovc::platform::frames
