/*
 * A host that loads the library at run time, as real hosts do, and checks what
 * it sees through the four functions and on stderr. Usage:
 *   dlopen_host LIBRARY no-display      no DISPLAY at all: the start fails with a clear text
 *   dlopen_host LIBRARY silent-display  a display that never answers: the start stays
 *                                       pending, so a second start is refused
 *   dlopen_host LIBRARY idle-unload     load, ask, unload
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "OrvantaCapture.h"

typedef bool (*StartFn)(int32_t, int32_t, int32_t, int32_t, OVC_FrameCallback, void*);
typedef void (*StopFn)(void);
typedef bool (*IsCapturingFn)(void);
typedef const char* (*LastErrorFn)(void);

static StartFn start;
static StopFn stop;
static IsCapturingFn isCapturing;
static LastErrorFn lastError;
static char logPath[] = "/tmp/ovc-dlopen-host-XXXXXX";

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stdout, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      exit(1);                                                          \
    }                                                                   \
  } while (0)

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause10ms(void) {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, NULL);
}

/* The last error as a string of ours. */
static char* copyLastError(void) {
  const char* text = lastError();
  CHECK(text != NULL);
  char* copy = strdup(text);
  free((void*)text);
  return copy;
}

static char* readLog(void) {
  fflush(stderr);
  FILE* f = fopen(logPath, "r");
  CHECK(f != NULL);
  static char buffer[65536];
  size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  buffer[n] = 0;
  fclose(f);
  return buffer;
}

/* Waits up to 10 s for the log to hold `line` (as a whole line prefix). */
static int logHasWithin(const char* line) {
  for (double end = now() + 10; now() < end; pause10ms()) {
    if (strstr(readLog(), line)) return 1;
  }
  return 0;
}

static int idleWithin(void) {
  for (double end = now() + 10; now() < end; pause10ms()) {
    if (!isCapturing()) return 1;
  }
  return 0;
}

static void noDisplay(void) {
  CHECK(getenv("DISPLAY") == NULL);
  CHECK(!isCapturing());
  const char* first = lastError();
  const char* second = lastError();
  CHECK(first && second && first != second && first[0] == 0 && second[0] == 0);
  free((void*)first);
  free((void*)second);

  CHECK(start(0, 1280, 720, 30, NULL, NULL));
  CHECK(idleWithin());
  char* error = copyLastError();
  CHECK(strstr(error, "DISPLAY") != NULL);

  char expected[4096];
  snprintf(expected, sizeof expected, "[OrvantaCapture] Start failed: %s\n", error);
  CHECK(logHasWithin(expected));

  stop();
  CHECK(!isCapturing());
  char* afterStop = copyLastError();
  CHECK(strcmp(afterStop, error) == 0);
  CHECK(logHasWithin("[OrvantaCapture] Previous capture stopped\n"));
  free(afterStop);
  free(error);
}

/* A socket where an X server would be, which never answers. */
static int listenSilently(char* display, size_t size) {
  mkdir("/tmp/.X11-unix", 01777);
  for (int n = 600 + getpid() % 300; n < 1000; ++n) {
    struct sockaddr_un address = {0};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", n);
    if (access(address.sun_path, F_OK) == 0) continue;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) == 0 && listen(fd, 4) == 0) {
      snprintf(display, size, ":%d", n);
      return fd;
    }
    close(fd);
  }
  CHECK(!"no free display number");
  return -1;
}

static void silentDisplay(void) {
  char display[32];
  int listener = listenSilently(display, sizeof display);
  setenv("DISPLAY", display, 1);

  CHECK(start(0, 0, 0, 30, NULL, NULL));
  CHECK(isCapturing());
  CHECK(start(0, 0, 0, 30, NULL, NULL));
  char* refused = copyLastError();
  CHECK(strcmp(refused, "capture already running") == 0);
  CHECK(isCapturing());

  stop();
  CHECK(!isCapturing());
  char* afterStop = copyLastError();
  CHECK(strcmp(afterStop, "capture already running") == 0);
  CHECK(logHasWithin("[OrvantaCapture] Previous capture stopped\n"));

  /* Hang up: the pending start now fails, but it is stale, so only the log hears of it. */
  close(listener);
  char path[64];
  snprintf(path, sizeof path, "/tmp/.X11-unix/X%s", display + 1);
  unlink(path);
  CHECK(logHasWithin("[OrvantaCapture] Start failed: "));
  char* afterFailure = copyLastError();
  CHECK(strcmp(afterFailure, "capture already running") == 0);
  CHECK(!isCapturing());
  free(refused);
  free(afterStop);
  free(afterFailure);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY no-display|silent-display|idle-unload\n", argv[0]);
    return 2;
  }
  int logFd = mkstemp(logPath);
  CHECK(logFd >= 0);
  fflush(stderr);
  int savedStderr = dup(2);
  dup2(logFd, 2);

  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  CHECK(library != NULL);
  *(void**)&start = dlsym(library, "OVC_StartCapture");
  *(void**)&stop = dlsym(library, "OVC_StopCapture");
  *(void**)&isCapturing = dlsym(library, "OVC_IsCapturing");
  *(void**)&lastError = dlsym(library, "OVC_GetLastError");
  CHECK(start && stop && isCapturing && lastError);

  if (strcmp(argv[2], "no-display") == 0) {
    noDisplay();
  } else if (strcmp(argv[2], "silent-display") == 0) {
    silentDisplay();
  } else if (strcmp(argv[2], "idle-unload") == 0) {
    CHECK(!isCapturing());
  } else {
    return 2;
  }
  CHECK(dlclose(library) == 0);

  dup2(savedStderr, 2);
  fputs(readLog(), stdout);
  unlink(logPath);
  printf("PASSED %s\n", argv[2]);
  return 0;
}
