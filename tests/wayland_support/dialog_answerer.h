#pragma once

// A person at GNOME's "Screen Share" dialog, for a gtest on a GNOME stack
// (WaylandStackOptions::Desktop::Gnome): runs ovc-share-dialog, which watches
// the screen and clicks the dialog's buttons through mutter's D-Bus APIs.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace ovc::waylandsupport {

struct DialogAnswer {
  bool cancel = false;                 // Cancel instead of Share
  bool forget = false;                 // untick "Remember this selection" first
  bool look = false;                   // only see the dialog come up, answer nothing
  std::chrono::milliseconds after{0};  // how long the dialog stays up before the answer
};

class DialogAnswerer {
 public:
  // Returns once it watches the screen, so that a start after it cannot
  // bring the dialog up unseen. Throws std::runtime_error when it cannot.
  explicit DialogAnswerer(const DialogAnswer& answer = {});
  ~DialogAnswerer();  // ends it, by its pid, when it still runs
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  // Whether it answered a dialog and saw it close, within `timeout`.
  bool answered(std::chrono::milliseconds timeout);
  // Whether it saw a dialog come up within `timeout`.
  bool sawDialog(std::chrono::milliseconds timeout);
  // What it said so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what it says until a line that starts with `prefix`.
  bool readUntil(const std::string& prefix, std::chrono::steady_clock::time_point deadline);

  pid_t child_ = -1;
  int output_fd_ = -1;
  std::string output_, pending_;
};

}  // namespace ovc::waylandsupport
