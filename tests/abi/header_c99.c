/* The public header must stand alone as strict C99. */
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
  return callback != 0 && start != 0 && stop != 0 && capturing != 0 && lastError != 0;
}
