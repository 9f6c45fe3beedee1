/* The public header must stand alone as C++. */
#include "OrvantaCapture.h"

static void onFrame(int32_t width, int32_t height, const uint8_t* baseAddress, int32_t bytesPerRow,
                    void* userData) {
  (void)width;
  (void)height;
  (void)baseAddress;
  (void)bytesPerRow;
  (void)userData;
}

// Each pointer type is written out by hand, so a changed parameter or return type in the header
// stops the build here. The returned value adds little, as the address of a function is not null.
int headerCompilesAsCxx() {
  OVC_FrameCallback callback = onFrame;
  bool (*start)(int32_t, int32_t, int32_t, int32_t, OVC_FrameCallback, void*) = OVC_StartCapture;
  void (*stop)(void) = OVC_StopCapture;
  bool (*capturing)(void) = OVC_IsCapturing;
  const char* (*lastError)(void) = OVC_GetLastError;
  return callback != nullptr && start != nullptr && stop != nullptr && capturing != nullptr &&
         lastError != nullptr;
}
