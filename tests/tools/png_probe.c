/* png-probe FILE [X Y]: prints "WIDTH HEIGHT" of a PNG, and with X Y also the
 * pixel there as RRGGBBAA. Lets the shell tests look into ovc-grab's PNGs. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: png-probe FILE [X Y]\n");
    return 2;
  }
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    fprintf(stderr, "png-probe: %s: %s\n", argv[1], image.message);
    return 1;
  }
  const int hasAlpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  png_bytep pixels = malloc(PNG_IMAGE_SIZE(image));
  if (!pixels || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
    fprintf(stderr, "png-probe: %s: %s\n", argv[1], image.message);
    return 1;
  }
  printf("%u %u%s\n", image.width, image.height, hasAlpha ? "" : " no-alpha");
  if (argc == 4) {
    const unsigned long x = strtoul(argv[2], NULL, 10), y = strtoul(argv[3], NULL, 10);
    if (x >= image.width || y >= image.height) {
      fprintf(stderr, "png-probe: %lu,%lu lies outside\n", x, y);
      return 1;
    }
    const png_bytep p = pixels + (y * image.width + x) * 4;
    printf("%02x%02x%02x%02x\n", p[0], p[1], p[2], p[3]);
  }
  free(pixels);
  return 0;
}
