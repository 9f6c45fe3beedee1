/*
 * capture_frames: a complete C host of libOrvantaCapture. It captures the first
 * display at its own size, counts frames, reads one pixel of the last frame,
 * stops, and prints what it saw and the library's last error.
 *
 *   capture_frames [FRAMES [X Y]]      default: 30 frames, pixel (0, 0)
 *
 * Exit status 0 when FRAMES frames arrived within 10 s, 1 otherwise.
 */
#include <OrvantaCapture.h>

#include <pthread.h>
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

/* Until `wanted` frames have come, the capture has ended by itself (a failed
 * start, a display that went away) or 10 s have passed. */
static void waitForFrames(long wanted) {
  const time_t giveUp = time(NULL) + 10;
  pthread_mutex_lock(&capture.lock);
  while (capture.frames < wanted && time(NULL) < giveUp) {
    pthread_mutex_unlock(&capture.lock);
    if (!OVC_IsCapturing()) return;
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
}

int main(int argc, char** argv) {
  long wanted = 30, x = 0, y = 0;
  const int argsOk = (argc == 1 || argc == 2 || argc == 4) &&
                     (argc < 2 || parseCount(argv[1], 1000000, &wanted)) &&
                     (argc < 4 ||
                      (parseCount(argv[2], 65535, &x) && parseCount(argv[3], 65535, &y)));
  if (!argsOk) {
    fprintf(stderr, "Usage: capture_frames [FRAMES [X Y]]\n");
    return 2;
  }
  capture.x = (int)x;
  capture.y = (int)y;
  printf("libOrvantaCapture %s\n", OVC_VERSION_STRING);

  /* Display 0: the first display; no bounds: its own size; 30 frames a second.
   * The start returns at once: a failure shows as OVC_IsCapturing turning false. */
  OVC_StartCapture(0, 0, 0, 30, onFrame, &capture);

  waitForFrames(wanted);
  OVC_StopCapture();

  pthread_mutex_lock(&capture.lock);
  const long frames = capture.frames;
  printf("frames: %ld\n", frames);
  if (frames > 0) printf("size: %dx%d\n", capture.width, capture.height);
  if (capture.pixelInFrame) {
    printf("pixel (%d,%d): B=%u G=%u R=%u A=%u\n", capture.x, capture.y, capture.bgra[0],
           capture.bgra[1], capture.bgra[2], capture.bgra[3]);
  }
  pthread_mutex_unlock(&capture.lock);
  printLastError();
  return frames >= wanted ? 0 : 1;
}
