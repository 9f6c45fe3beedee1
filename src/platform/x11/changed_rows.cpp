/*
 * Keeps one mark and one column span per row for what must be grabbed again, and turns them into
 * rectangles. The mark overloads clip to the frame and end in markRow, which checks nothing
 * itself. count_ follows the number of marked rows, so empty() and all() need no scan.
 */
#include "platform/x11/changed_rows.h"

#include <algorithm>
#include <cstring>

namespace ovc::platform::x11 {

void ChangedRows::reset(int rows, int columns) {
  const auto n = static_cast<size_t>(std::max(rows, 0));
  columns_ = std::max(columns, 0);
  marks_.assign(n, 1);
  left_.assign(n, 0);
  right_.assign(n, columns_);
  count_ = this->rows();
}

void ChangedRows::markRow(int y, int left, int right) {
  const auto i = static_cast<size_t>(y);
  // clear() resets only the marks, so an unmarked row may hold an old span: it is replaced here,
  // not widened.
  if (!marks_[i]) {
    marks_[i] = 1;
    left_[i] = left;
    right_[i] = right;
    ++count_;
    return;
  }
  left_[i] = std::min(left_[i], left);
  right_[i] = std::max(right_[i], right);
}

void ChangedRows::markAll() {
  std::memset(marks_.data(), 1, marks_.size());
  std::fill(left_.begin(), left_.end(), 0);
  std::fill(right_.begin(), right_.end(), columns_);
  count_ = rows();
}

void ChangedRows::mark(int first, int count) { mark(first, count, 0, columns_); }

void ChangedRows::mark(int first, int count, int left, int width) {
  const int begin = std::max(first, 0);
  // Uses the unclipped first: first -2 with count 5 gives rows 0 to 2, not 0 to 4.
  const int end = std::min(first + std::max(count, 0), rows());
  const int l = std::max(left, 0);
  const int r = std::min(left + std::max(width, 0), columns_);
  // An empty span must not mark its rows, or they would count as changed with nothing to grab.
  if (l >= r) return;
  for (int y = begin; y < end; ++y) markRow(y, l, r);
}

void ChangedRows::mark(const ChangedRows& other, bool wholeRows) {
  if (other.empty()) return;
  const int end = std::min(rows(), other.rows());
  for (int y = 0; y < end; ++y) {
    const auto i = static_cast<size_t>(y);
    if (!other.marks_[i]) continue;
    if (wholeRows) {
      markRow(y, 0, columns_);
    } else {
      markRow(y, std::min(other.left_[i], columns_), std::min(other.right_[i], columns_));
    }
  }
}

void ChangedRows::clear() {
  if (count_ == 0) return;
  std::memset(marks_.data(), 0, marks_.size());
  count_ = 0;
}

void ChangedRows::runs(int64_t requestCost, std::vector<RowRun>& runs) const {
  runs.clear();
  for (int y = 0; y < rows(); ++y) {
    const auto i = static_cast<size_t>(y);
    if (!marks_[i] || left_[i] >= right_[i]) continue;
    const int l = left_[i], r = right_[i];
    if (!runs.empty()) {
      RowRun& run = runs.back();
      const int left = std::min(run.left, l);
      const int right = std::max(run.left + run.width, r);
      // One rectangle over both, the rows between included, against two.
      const int64_t joined = int64_t{y + 1 - run.first} * (right - left);
      // With requestCost 10, rows 0 and 2 each spanning columns [0, 10) give joined 3 * 10 = 30
      // and apart 10 + 10 + 10 = 30, so they merge and unmarked row 1 is grabbed too.
      const int64_t apart = int64_t{run.count} * run.width + (r - l) + requestCost;
      if (joined <= apart) {
        run.count = y + 1 - run.first;
        run.left = left;
        run.width = right - left;
        continue;
      }
    }
    runs.push_back({y, 1, l, r - l});
  }
}

}  // namespace ovc::platform::x11
