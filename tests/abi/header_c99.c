/* The public header must stand alone as strict C99. */
#include <stddef.h>

#include "OrvantaCapture.h"

static void onFrame(int32_t width, int32_t height, const uint8_t* baseAddress, int32_t bytesPerRow,
                    void* userData) {
  (void)width;
  (void)height;
  (void)baseAddress;
  (void)bytesPerRow;
  (void)userData;
}

int headerCompilesAsC99(void) {
  OVC_FrameCallback callback = onFrame;
  bool (*start)(int32_t, int32_t, int32_t, int32_t, OVC_FrameCallback, void*) = OVC_StartCapture;
  void (*stop)(void) = OVC_StopCapture;
  bool (*capturing)(void) = OVC_IsCapturing;
  const char* (*lastError)(void) = OVC_GetLastError;
  int32_t (*list)(OVC_DisplayInfo*, int32_t, int32_t*, char*, int32_t) = OVC_ListDisplays;
  return callback != 0 && start != 0 && stop != 0 && capturing != 0 && lastError != 0 && list != 0;
}

/* The layout the ctypes and P/Invoke declarations of the examples spell out. */
typedef char displayInfoIs280Bytes[sizeof(OVC_DisplayInfo) == 280 ? 1 : -1];
typedef char nameFollowsSixInts[offsetof(OVC_DisplayInfo, name) == 24 ? 1 : -1];
typedef char kindsAreDistinct[OVC_DISPLAYS_ALL != OVC_DISPLAYS_GRANTED ? 1 : -1];
