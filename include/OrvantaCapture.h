/*
 * libOrvantaCapture: captures one display and hands every frame, as 32-bit BGRA
 * pixels, to a callback of the host.
 *
 * Threads: every function may be called from any thread, also at the same time,
 * and from inside the frame callback. No function waits for the capture service.
 *
 * Errors: no function reports failure through its result. A failure becomes the
 * text returned by OVC_GetLastError and a line in the log.
 *
 * fork(): the child of a process that has used the library has none of its
 * background threads. The child may only call exec or the queries
 * OVC_IsCapturing (false there) and OVC_GetLastError; a start or stop in the
 * child may never return.
 */
#ifndef ORVANTA_CAPTURE_H
#define ORVANTA_CAPTURE_H

#include <stdbool.h>
#include <stdint.h>

#include "OrvantaCapture/version.h" /* OVC_VERSION and its parts */

#if defined(OVC_BUILDING_LIBRARY)
#define OVC_API __attribute__((visibility("default")))
#else
#define OVC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Called once per captured frame, on a private serial queue of the capture:
 * calls of one capture never overlap. Frames come when the picture changes
 * (the cursor included), at most at the rate asked for: the first one at once,
 * then none while the screen stays still.
 *   width, height  frame size in pixels
 *   baseAddress    first byte of the first row; never null. Pixels are 32-bit
 *                  BGRA (bytes blue, green, red, alpha in memory order). The
 *                  memory belongs to the library and is valid only until the
 *                  callback returns: copy what you need.
 *   bytesPerRow    row stride; at least 4 * width and possibly more. Row r
 *                  starts at baseAddress + r * bytesPerRow.
 *   userData       the pointer given to OVC_StartCapture, unchanged.
 */
typedef void (*OVC_FrameCallback)(int32_t width, int32_t height, const uint8_t* baseAddress,
                                  int32_t bytesPerRow, void* userData);

/*
 * Starts capturing a display, asynchronously: the call returns at once, and the
 * stream comes up on a background task. Always returns true; a failure is only
 * visible through OVC_GetLastError, and OVC_IsCapturing turns false. A start
 * while one is starting or running is refused: the last error becomes "capture
 * already running", and the running capture carries on.
 *   displayID            a display's id; 0, negative or unknown: the first display
 *   targetMaxWidth/Height upper bounds of the frame size, aspect ratio kept;
 *                         0 or negative: no bound on that side
 *   fps                  clamped to 1..30
 *   callback, userData   may be null; frames can arrive before the start is complete
 */
OVC_API bool OVC_StartCapture(int32_t displayID, int32_t targetMaxWidth, int32_t targetMaxHeight,
                              int32_t fps, OVC_FrameCallback callback, void* userDataPtr);

/*
 * Stops the capture, asynchronously: returns at once, and OVC_IsCapturing is
 * false from then on. One frame callback that was already under way may still
 * run (or begin) after this returns, with the old userData; no later one does.
 * The last error is kept.
 */
OVC_API void OVC_StopCapture(void);

/* True while a capture is starting or running. */
OVC_API bool OVC_IsCapturing(void);

/*
 * The text of the last error as a new UTF-8 string, empty when there is none.
 * The caller releases it with free(). Null only when memory ran out.
 */
OVC_API const char* OVC_GetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANTA_CAPTURE_H */
