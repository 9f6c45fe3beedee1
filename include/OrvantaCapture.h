/*
 * libOrvantaCapture: captures one display and hands every frame, as 32-bit BGRA
 * pixels, to a callback of the host.
 *
 * Threads: every function may be called from any thread, also at the same time,
 * and from inside the frame callback. No function but OVC_ListDisplays (for
 * 2 s at most) waits for the capture service.
 *
 * Errors: none of the four capture functions reports failure through its
 * result. A failure becomes the text returned by OVC_GetLastError and a line in
 * the log. OVC_ListDisplays answers for itself, through its own result.
 *
 * Versions: OVC_StartCapture, OVC_StopCapture, OVC_IsCapturing and
 * OVC_GetLastError came with 1.0 (symbol version OVC_1.0), OVC_ListDisplays
 * with 1.1 (OVC_1.1). A host that needs it checks OVC_VERSION >= 10100 when it
 * is built, or looks the symbol up with dlsym.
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

/* Since 1.0. */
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

/* Since 1.0. */
/*
 * Stops the capture, asynchronously: returns at once, and OVC_IsCapturing is
 * false from then on. One frame callback that was already under way may still
 * run (or begin) after this returns, with the old userData; no later one does.
 * The last error is kept.
 */
OVC_API void OVC_StopCapture(void);

/* Since 1.0. True while a capture is starting or running. */
OVC_API bool OVC_IsCapturing(void);

/* Since 1.0. */
/*
 * The text of the last error as a new UTF-8 string, empty when there is none.
 * The caller releases it with free(). Null only when memory ran out.
 */
OVC_API const char* OVC_GetLastError(void);

/* Since 1.1. */
#define OVC_DISPLAY_NAME_SIZE 256

/* One display, as OVC_ListDisplays gives it: plain fixed-size fields, so that
   ctypes and P/Invoke read an array of them without custom marshalling
   (sizeof: 280 bytes, alignment 4). */
typedef struct OVC_DisplayInfo {
  int32_t displayID; /* the value OVC_StartCapture takes */
  int32_t x, y;      /* top-left corner on the desktop, in pixels */
  int32_t width, height;
  int32_t isPrimary;                /* 1 for the primary display, else 0 */
  char name[OVC_DISPLAY_NAME_SIZE]; /* NUL-terminated UTF-8, cut at a character boundary */
} OVC_DisplayInfo;

/* What a list holds (*listKind of OVC_ListDisplays). */
enum { OVC_DISPLAYS_ALL = 0, OVC_DISPLAYS_GRANTED = 1 };

/*
 * Since 1.1. Lists the displays a capture can be started on, in the order the
 * capture picks them (the first one is what displayID 0 captures; on X11 the
 * primary display comes first).
 *
 * Fills up to `capacity` entries of `displays` (may be NULL when capacity is
 * 0) and returns how many displays there are (call again with more room when
 * that is larger), or -1 when they cannot be listed, with the reason written
 * to errorText (NUL-terminated, at most errorTextSize bytes; may be NULL).
 * *listKind (may be NULL) gets OVC_DISPLAYS_ALL, or OVC_DISPLAYS_GRANTED on a
 * Wayland session, where only the displays of a grant already given to this
 * process are known: no dialog is ever shown, and before the first start of
 * the process the list is empty.
 *
 * Synchronous, and bounded: a display server that does not answer makes it
 * return -1 within 2 s. Any thread, also inside the frame callback. It never
 * changes the capture, OVC_IsCapturing or the last error. A displayID is the
 * X11 RandR monitor's name atom (stable while the X server runs) or, on
 * Wayland, the PipeWire node id of the grant's stream (new in every session).
 */
OVC_API int32_t OVC_ListDisplays(OVC_DisplayInfo* displays, int32_t capacity, int32_t* listKind,
                                 char* errorText, int32_t errorTextSize);

#ifdef __cplusplus
}
#endif

#endif /* ORVANTA_CAPTURE_H */
