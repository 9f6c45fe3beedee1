/* A host built against the installed library: the version macros agree with
 * the version it was installed as (argv[1]), and the library loads and answers. */
#include <OrvantaCapture.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(OVC_VERSION) || OVC_VERSION < 10000
#error "OVC_VERSION is not usable in #if"
#endif

int main(int argc, char** argv) {
  char parts[32];
  snprintf(parts, sizeof parts, "%d.%d.%d", OVC_VERSION_MAJOR, OVC_VERSION_MINOR,
           OVC_VERSION_PATCH);
  if (argc != 2 || strcmp(argv[1], OVC_VERSION_STRING) != 0 ||
      strcmp(parts, OVC_VERSION_STRING) != 0 ||
      OVC_VERSION != OVC_VERSION_MAJOR * 10000 + OVC_VERSION_MINOR * 100 + OVC_VERSION_PATCH) {
    printf("FAILED: version %s, parts %s, number %d, installed as %s\n", OVC_VERSION_STRING, parts,
           OVC_VERSION, argc > 1 ? argv[1] : "?");
    return 1;
  }
  const char* error = OVC_GetLastError();
  const int fresh = error && error[0] == '\0' && !OVC_IsCapturing();
  free((void*)error);
  if (!fresh) {
    printf("FAILED: a fresh library has an error or a capture\n");
    return 1;
  }
  printf("PASSED %s\n", OVC_VERSION_STRING);
  return 0;
}
