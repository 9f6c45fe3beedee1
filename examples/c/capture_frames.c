/*
 * capture_frames: a complete C host of libOrvantaCapture. It lists the
 * displays, captures one (the first by default) at its own size, counts frames,
 * reads one pixel of the last frame, stops, and prints what it saw and the
 * library's last error.
 *
 *   capture_frames [DISPLAY_ID [FRAMES [X Y]]]   default: display 0 (the first),
 *                                                5 frames, pixel (0, 0)
 *
 * Frames come when the picture changes: the first one at once (it is the
 * screen), then none while the screen stands still. So the capture ends after
 * FRAMES frames, or once no frame has come for a second; it waits up to 10 s
 * for the first one. Exit status 0 when at least one frame came, 1 otherwise.
 */
#include <OrvantaCapture.h>

#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* What the callback shares with main. Static: a callback that was already
 * under way may still run after OVC_StopCapture returns, so the user data
 * must outlive the capture; here it lives as long as the process. */
struct Capture {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  long frames;
  int width, height;
  int x, y;         /* the pixel to read */
  int pixelInFrame; /* 0 while (x, y) lies outside the frames */
  uint8_t bgra[4];  /* that pixel of the last frame */
};

static struct Capture capture = {.lock = PTHREAD_MUTEX_INITIALIZER,
                                 .changed = PTHREAD_COND_INITIALIZER};

/* Runs on the capture's own queue, one frame at a time. The pixels are the
 * library's and valid only until this returns: copy what is needed. */
static void onFrame(int32_t width, int32_t height, const uint8_t* baseAddress, int32_t bytesPerRow,
                    void* userData) {
  struct Capture* c = userData;
  pthread_mutex_lock(&c->lock);
  c->frames++;
  c->width = width;
  c->height = height;
  c->pixelInFrame = c->x < width && c->y < height;
  if (c->pixelInFrame) {
    /* Rows are bytesPerRow apart, which may be more than 4 * width. */
    memcpy(c->bgra, baseAddress + (size_t)c->y * (size_t)bytesPerRow + (size_t)c->x * 4, 4);
  }
  pthread_cond_signal(&c->changed);
  pthread_mutex_unlock(&c->lock);
}

static int parseCount(const char* text, long max, long* value) {
  char* end = NULL;
  long v = strtol(text, &end, 10);
  if (end == text || *end || v < 0 || v > max) return 0;
  *value = v;
  return 1;
}

/* The last error, printed and released: every call returns a new string. */
static void printLastError(void) {
  const char* error = OVC_GetLastError();
  printf("last error: \"%s\"\n", error ? error : "(out of memory)");
  free((void*)error);
}

/* Prints the displays a capture can be started on: their ids are what
 * OVC_StartCapture takes. Room for a few, asked again when there are more. */
static void printDisplays(void) {
  OVC_DisplayInfo few[4];
  OVC_DisplayInfo* displays = few;
  int32_t room = 4, kind = OVC_DISPLAYS_ALL;
  char error[256];
  int32_t count = OVC_ListDisplays(displays, room, &kind, error, sizeof error);
  if (count > room) {
    room = count;
    displays = malloc((size_t)room * sizeof *displays);
    if (!displays) {
      printf("displays: out of memory\n");
      return;
    }
    count = OVC_ListDisplays(displays, room, &kind, error, sizeof error);
  }
  if (count < 0) {
    printf("displays: cannot list them: %s\n", error);
  } else if (count == 0 && kind == OVC_DISPLAYS_GRANTED) {
    printf("displays: chosen in the desktop's sharing dialog when the capture starts\n");
  }
  /* More may have come since: print what the array holds. */
  for (int32_t i = 0; i < count && i < room; i++) {
    const OVC_DisplayInfo* d = &displays[i];
    printf("display %" PRId32 ": %s %" PRId32 "x%" PRId32 "%+" PRId32 "%+" PRId32 "%s\n",
           d->displayID, d->name[0] ? d->name : "-", d->width, d->height, d->x, d->y,
           d->isPrimary ? " primary" : "");
  }
  if (displays != few) free(displays);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Until `wanted` frames have come, the capture has ended by itself (a failed
 * start, a display that went away), no first frame came within 10 s, or no
 * new frame within a second: the screen stands still. True in the last case. */
static int waitForFrames(long wanted) {
  double giveUp = now() + 10;
  long seen = 0;
  int still = 0;
  pthread_mutex_lock(&capture.lock);
  while (capture.frames < wanted) {
    if (capture.frames > seen) { /* each frame gives the next one a second */
      seen = capture.frames;
      giveUp = now() + 1;
    }
    if (now() >= giveUp) {
      still = seen > 0;
      break;
    }
    pthread_mutex_unlock(&capture.lock);
    if (!OVC_IsCapturing()) return 0;
    pthread_mutex_lock(&capture.lock);
    /* A frame wakes us; so does the timeout, to look at OVC_IsCapturing again. */
    struct timespec wake;
    clock_gettime(CLOCK_REALTIME, &wake);
    wake.tv_nsec += 100L * 1000 * 1000;
    if (wake.tv_nsec >= 1000L * 1000 * 1000) {
      wake.tv_sec += 1;
      wake.tv_nsec -= 1000L * 1000 * 1000;
    }
    pthread_cond_timedwait(&capture.changed, &capture.lock, &wake);
  }
  pthread_mutex_unlock(&capture.lock);
  return still;
}

int main(int argc, char** argv) {
  long displayID = 0, wanted = 5, x = 0, y = 0;
  const int argsOk = (argc <= 3 || argc == 5) &&
                     (argc < 2 || parseCount(argv[1], INT32_MAX, &displayID)) &&
                     (argc < 3 || parseCount(argv[2], 1000000, &wanted)) &&
                     (argc < 5 ||
                      (parseCount(argv[3], 65535, &x) && parseCount(argv[4], 65535, &y)));
  if (!argsOk) {
    fprintf(stderr, "Usage: capture_frames [DISPLAY_ID [FRAMES [X Y]]]\n");
    return 2;
  }
  capture.x = (int)x;
  capture.y = (int)y;
  printf("libOrvantaCapture %s\n", OVC_VERSION_STRING);
  printDisplays();

  /* Display 0: the first display; no bounds: its own size; 30 frames a second.
   * The start returns at once: a failure shows as OVC_IsCapturing turning false. */
  OVC_StartCapture((int32_t)displayID, 0, 0, 30, onFrame, &capture);

  const int still = waitForFrames(wanted);
  OVC_StopCapture();

  pthread_mutex_lock(&capture.lock);
  const long frames = capture.frames;
  if (still) {
    printf("the screen stood still for 1 s: %ld of %ld frames came (frames come when the "
           "picture changes)\n",
           frames, wanted);
  }
  printf("frames: %ld\n", frames);
  if (frames > 0) printf("size: %dx%d\n", capture.width, capture.height);
  if (capture.pixelInFrame) {
    printf("pixel (%d,%d): B=%u G=%u R=%u A=%u\n", capture.x, capture.y, capture.bgra[0],
           capture.bgra[1], capture.bgra[2], capture.bgra[3]);
  }
  pthread_mutex_unlock(&capture.lock);
  printLastError();
  return frames > 0 || wanted == 0 ? 0 : 1;
}
