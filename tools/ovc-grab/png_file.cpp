/*
 * Hands a frame's pixels to libpng's simplified write API, and can test beforehand whether a path
 * would take the file. Both functions report through the returned text, which is empty on success
 * and otherwise names the destination or directory at fault, except for an empty frame.
 */
#include "png_file.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "options.h"

namespace ovc::grab {

std::string writePng(const std::string& path, const Frame& frame) {
  if (frame.empty()) return "no frame to write";
  png_image image;
  // Zeroing clears the control pointer and flags, which libpng expects before a write; only the
  // fields set below differ from zero.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(frame.width);
  image.height = png_uint_32(frame.height);
  // libpng reorders BGRA to the file's RGBA itself; the stride is counted in
  // components, which are bytes at 8 bits.
  image.format = PNG_FORMAT_BGRA;
  if (path == kStdout) {
    const bool written = png_image_write_to_stdio(&image, stdout, 0, frame.pixels.data(),
                                                  frame.stride, nullptr) != 0;
    if (!written) {
      std::string message = image.message;
      png_image_free(&image);
      return "stdout: " + message;
    }
    // Encoded bytes may still sit in stdio's buffer, so a full disk or closed pipe can show only
    // at this flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return std::string("stdout: ") + std::strerror(errno);
    return {};
  }
  if (!png_image_write_to_file(&image, path.c_str(), 0, frame.pixels.data(), frame.stride,
                               nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return path + ": " + message;
  }
  return {};
}

std::string checkPngDestination(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + ": is a directory";
    if (access(path.c_str(), W_OK) != 0) return path + ": " + std::strerror(errno);
    return {};
  }
  // ENOENT also covers a missing directory: for "shots/a.png" without "shots", the check of the
  // parent below reports "shots".
  if (errno != ENOENT) return path + ": " + std::strerror(errno);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "a.png" has an empty parent, which stands for the working directory.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (stat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  // Creating an entry takes both write and search permission on the directory.
  if (access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
  return {};
}

}  // namespace ovc::grab
