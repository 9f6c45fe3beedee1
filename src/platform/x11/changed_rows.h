#pragma once

// Which parts of a frame differ from the screen: the parts to grab again
// before the frame is handed out once more. Kept per row as the span of
// columns that changed, so that a change inside a window costs its own
// width, not the frame's; a run of rows becomes one rectangle to grab.

#include <cstdint>
#include <vector>

namespace ovc::platform::x11 {

// Rows [first, first + count), columns [left, left + width).
struct RowRun {
  int first = 0;
  int count = 0;
  int left = 0;
  int width = 0;
  bool operator==(const RowRun&) const = default;
};

class ChangedRows {
 public:
  // `rows` rows of `columns` columns, all of them changed: a frame never
  // filled shows nothing yet.
  explicit ChangedRows(int rows = 0, int columns = 0) { reset(rows, columns); }

  void reset(int rows, int columns);
  int rows() const { return static_cast<int>(marks_.size()); }
  int columns() const { return columns_; }
  bool empty() const { return count_ == 0; }
  bool all() const { return count_ == rows(); }  // every row changed, in part at least

  void markAll();
  // Rows [first, first + count) whole, or only columns [left, left + width);
  // clipped to the frame.
  void mark(int first, int count);
  void mark(int first, int count, int left, int width);
  // What `other` marks; with `wholeRows`, the whole of each row it marks.
  void mark(const ChangedRows& other, bool wholeRows = false);
  void clear();

  // The changed parts as rectangles, each over a run of rows and the union
  // of their spans. Neighbours are joined while the rectangle that holds
  // both has at most `requestCost` pixels more than the two: one request for
  // a few extra pixels is cheaper than two. `runs` is reused: no allocation
  // once it has grown.
  void runs(int64_t requestCost, std::vector<RowRun>& runs) const;
  // One byte per row, non-zero where changed.
  const uint8_t* marks() const { return marks_.data(); }

 private:
  void markRow(int y, int left, int right);

  std::vector<uint8_t> marks_;
  std::vector<int> left_, right_;  // per changed row: its span [left, right)
  int columns_ = 0;
  int count_ = 0;
};

}  // namespace ovc::platform::x11
