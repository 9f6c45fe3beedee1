/*
 * Keeps one byte per row plus a running count of the marked ones, so empty() and all() need no
 * scan. Each change to the marks must therefore keep count_ in step.
 */
#include "platform/frames/changed_rows.h"

#include <algorithm>
#include <cstring>

namespace ovc::platform::frames {

void ChangedRows::reset(int rows) {
  marks_.assign(static_cast<size_t>(std::max(rows, 0)), 1);
  count_ = this->rows();
}

void ChangedRows::markAll() {
  std::memset(marks_.data(), 1, marks_.size());
  count_ = rows();
}

void ChangedRows::mark(int first, int count) {
  const int begin = std::max(first, 0);
  const int end = std::min(first + std::max(count, 0), rows());
  for (int y = begin; y < end; ++y) {
    // Only a row not yet marked adds to the count, so overlapping ranges are not counted twice.
    count_ += marks_[size_t(y)] == 0;
    marks_[size_t(y)] = 1;
  }
}

void ChangedRows::mark(const ChangedRows& other) {
  if (other.empty()) return;
  // A full but shorter mask takes the loop instead, leaving the rows past its end as they were.
  if (other.all() && other.rows() >= rows()) {
    markAll();
    return;
  }
  const int end = std::min(rows(), other.rows());
  for (int y = 0; y < end; ++y) {
    if (other.marks_[size_t(y)] && !marks_[size_t(y)]) {
      marks_[size_t(y)] = 1;
      ++count_;
    }
  }
}

void ChangedRows::clear() {
  if (count_ == 0) return;
  std::memset(marks_.data(), 0, marks_.size());
  count_ = 0;
}

void ChangedRows::runs(int gap, std::vector<RowRun>& runs) const {
  runs.clear();
  if (empty()) return;
  if (all()) {
    runs.push_back({0, rows()});
    return;
  }
  int y = 0;
  while (y < rows()) {
    if (!marks_[size_t(y)]) {
      ++y;
      continue;
    }
    int end = y + 1;
    while (end < rows() && marks_[size_t(end)]) ++end;
    // With gap 2 and rows 0, 1 and 4 marked, 4 - (0 + 2) = 2 joins them into {0, 5}.
    if (!runs.empty() && y - (runs.back().first + runs.back().count) <= gap) {
      runs.back().count = end - runs.back().first;
    } else {
      runs.push_back({y, end - y});
    }
    y = end;
  }
}

}  // namespace ovc::platform::frames
