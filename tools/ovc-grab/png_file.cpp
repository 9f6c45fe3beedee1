#include "png_file.h"

#include <png.h>

#include <cstring>

namespace ovc::grab {

std::string writePng(const std::string& path, const Frame& frame) {
  if (frame.empty()) return "no frame to write";
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(frame.width);
  image.height = png_uint_32(frame.height);
  // libpng reorders BGRA to the file's RGBA itself; the stride is counted in
  // components, which are bytes at 8 bits.
  image.format = PNG_FORMAT_BGRA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, frame.pixels.data(), frame.stride,
                               nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return path + ": " + message;
  }
  return {};
}

}  // namespace ovc::grab
