// ovc-test-producer: a PipeWire video source of the tests' own, for what real
// producers send wrongly. It offers BGRx frames of one size at a variable rate
// of at most 30 a second (as xdg-desktop-portal-wlr does) and sends, 30 times
// a second, a gray picture with a white band of 16 rows that moves 4 rows a
// frame, together with its damage (the band's old and new rows).
//
//   --size=WxH          the frame size (default 640x480)
//   --faults            between good frames, buffers that hold no frame: a
//                       chunk of 0 bytes, a corrupted chunk, a corrupted
//                       header, a stride below the width, a chunk smaller
//                       than the frame, an offset off a pixel; their pixels
//                       are red, and their damage counts
//   --hostile-damage    adds rectangles outside the frame, overflowing ones
//                       and, now and then, one over everything
//   --still             also resends the same picture with an empty damage list
//   --resize-every=N    renegotiates the size every N frames, halving and back
//   --pause-every=N     sends nothing for a second after every N frames
//   --silent            streams, but never sends a buffer (as a backend that
//                       waits for damage that never comes)
//   --lost-buffers      now and then a picture is made but its buffer never
//                       sent (as PipeWire drops buffers a slow consumer did
//                       not take): the next one's damage covers only its own
//                       change, and its number skips the lost one
//
// Buffers are numbered in their header, one after another, as mutter does.
//
// It prints "node ID" once its node exists, "maxrate N/D" for the maximum
// rate the format settled on, "size WxH" for each size, "picture N" for each
// new picture sent (N counts them), "paused" and "resumed", one line each.

#include <limits.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kBand = 16, kStep = 4, kGray = 0x40 };
enum Step { good, empty, corruptChunk, corruptHeader, badStride, small, misaligned, still, kSteps };

static struct {
  int width, height;
  int faults, hostile, still, resizeEvery, pauseEvery, lostBuffers, silent;
} options = {640, 480, 0, 0, 0, 0, 0, 0, 0};

static struct {
  struct pw_main_loop* loop;
  struct pw_stream* stream;
  struct spa_source* timer;
  int width, height;              // the size negotiated
  int wantedWidth, wantedHeight;  // the size offered
  int negotiated;
  int printedNode;
  unsigned frame;   // pictures sent
  unsigned step;    // place in the sequence of steps
  int bandTop;      // where the band was in the last picture sent
  int pausedUntil;  // ticks
  unsigned ticks;
  uint64_t seq;  // the number of the last buffer sent
} s;

static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

static const struct spa_pod* formatParam(struct spa_pod_builder* b) {
  struct spa_rectangle size = SPA_RECTANGLE((uint32_t)s.wantedWidth, (uint32_t)s.wantedHeight);
  struct spa_fraction variable = SPA_FRACTION(0, 1), max = SPA_FRACTION(30, 1),
                      min = SPA_FRACTION(1, 1);
  return spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&max, &min, &max));
}

static void onParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
  (void)data;
  if (id != SPA_PARAM_Format || param == NULL) return;
  struct spa_video_info_raw info;
  memset(&info, 0, sizeof info);
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  char line[64];
  snprintf(line, sizeof line, "maxrate %u/%u", info.max_framerate.num, info.max_framerate.denom);
  say(line);
  snprintf(line, sizeof line, "size %ux%u", info.size.width, info.size.height);
  say(line);
  s.negotiated = 1;
  s.width = (int)info.size.width;
  s.height = (int)info.size.height;
  s.bandTop = 0;
  uint8_t storage[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const int stride = (int)info.size.width * 4;
  const struct spa_pod* params[3];
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * (int)info.size.height), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd));
  params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                         SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                         SPA_PARAM_META_size,
                                         SPA_POD_Int(sizeof(struct spa_meta_header)));
  params[2] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(struct spa_meta_region) * 16, sizeof(struct spa_meta_region),
                               sizeof(struct spa_meta_region) * 16));
  pw_stream_update_params(s.stream, params, 3);
}

static void onStateChanged(void* data, enum pw_stream_state old, enum pw_stream_state state,
                           const char* error) {
  (void)data;
  (void)old;
  if (state == PW_STREAM_STATE_ERROR) {
    fprintf(stderr, "ovc-test-producer: %s\n", error ? error : "stream error");
    pw_main_loop_quit(s.loop);
  }
  if (!s.printedNode && pw_stream_get_node_id(s.stream) != SPA_ID_INVALID) {
    s.printedNode = 1;
    char line[32];
    snprintf(line, sizeof line, "node %u", pw_stream_get_node_id(s.stream));
    say(line);
  }
}

static void fillRows(uint8_t* data, int stride, int top, int rows, int width, uint32_t pixel) {
  for (int y = top; y < top + rows; ++y) {
    uint32_t* row = (uint32_t*)(data + (size_t)y * stride);
    for (int x = 0; x < width; ++x) row[x] = pixel;
  }
}

// Appends a damage rectangle; the list ends at the first invalid one.
static void addRegion(struct spa_meta* meta, unsigned* n, int x, int y, uint32_t w, uint32_t h) {
  if (meta == NULL || (*n + 1) * sizeof(struct spa_meta_region) > meta->size) return;
  struct spa_meta_region* r = (struct spa_meta_region*)meta->data + *n;
  r->region = SPA_REGION(x, y, w, h);
  ++*n;
}

static void endRegions(struct spa_meta* meta, unsigned n) {
  if (meta && (n + 1) * sizeof(struct spa_meta_region) <= meta->size) {
    ((struct spa_meta_region*)meta->data)[n].region = SPA_REGION(0, 0, 0, 0);
  }
}

static enum Step nextStep(void) {
  static const enum Step faulty[] = {good, empty,     good, corruptChunk, good, corruptHeader,
                                     good, badStride, good, small,        good, misaligned};
  static const enum Step plain[] = {good};
  static const enum Step withStill[] = {good, still};
  unsigned i = s.step++;
  if (options.faults) return faulty[i % (sizeof faulty / sizeof faulty[0])];
  if (options.still) return withStill[i % 2];
  return plain[i % 1];
}

static void onProcess(void* data) {
  (void)data;
  struct pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
  if (buffer == NULL) return;
  struct spa_buffer* b = buffer->buffer;
  struct spa_data* d = &b->datas[0];
  if (d->data == NULL || (uint64_t)s.width * 4 * s.height > d->maxsize) {
    // A buffer of the size before: nothing in it.
    if (d->chunk) d->chunk->size = 0;
    pw_stream_queue_buffer(s.stream, buffer);
    return;
  }
  const int stride = s.width * 4;
  struct spa_meta* damage = spa_buffer_find_meta(b, SPA_META_VideoDamage);
  struct spa_meta_header* header = spa_buffer_find_meta_data(b, SPA_META_Header,
                                                             sizeof(struct spa_meta_header));
  if (header) {
    memset(header, 0, sizeof *header);
    header->seq = ++s.seq;
  }
  d->chunk->offset = 0;
  d->chunk->stride = stride;
  d->chunk->size = (uint32_t)(stride * s.height);
  d->chunk->flags = SPA_CHUNK_FLAG_NONE;
  unsigned n = 0;
  const enum Step step = nextStep();
  if (step == still) {
    // The last picture again, nothing changed.
    const int top = s.bandTop;
    fillRows(d->data, stride, 0, s.height, s.width, 0xff000000u | kGray * 0x010101u);
    fillRows(d->data, stride, top, kBand, s.width, 0xffffffffu);
  } else {
    // Every buffer holds the whole new picture, or red where it holds none.
    const int range = s.height - kBand;
    const int faulty = step != good;
    if (options.lostBuffers && !faulty && s.frame % 10 == 5) {
      // A picture whose buffer is lost on the way: its change and its
      // number never reach the consumer.
      s.bandTop = range > 0 ? (int)((s.frame * kStep) % (unsigned)range) : 0;
      ++s.frame;
      if (header) header->seq = ++s.seq;
    }
    const int top = range > 0 ? (int)((s.frame * kStep) % (unsigned)range) : 0;
    fillRows(d->data, stride, 0, s.height, s.width,
             faulty ? 0xffff0000u : 0xff000000u | kGray * 0x010101u);
    if (!faulty) {
      fillRows(d->data, stride, top, kBand, s.width, 0xffffffffu);
      char line[32];
      snprintf(line, sizeof line, "picture %u", s.frame + 1);
      say(line);
    }
    addRegion(damage, &n, 0, s.bandTop, (uint32_t)s.width, kBand);
    addRegion(damage, &n, 0, top, (uint32_t)s.width, kBand);
    s.bandTop = top;
    ++s.frame;
    switch (step) {
      case empty: d->chunk->size = 0; break;
      case corruptChunk: d->chunk->flags = SPA_CHUNK_FLAG_CORRUPTED; break;
      case corruptHeader:
        if (header)
          header->flags = SPA_META_HEADER_FLAG_CORRUPTED;
        else
          d->chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
        break;
      case badStride: d->chunk->stride = stride - 4; break;
      case small: d->chunk->size = (uint32_t)(stride * (s.height - 1)); break;
      case misaligned:
        d->chunk->offset = 2;
        d->chunk->size -= 2;
        break;
      default: break;
    }
    if (faulty) {
      // The picture that the faulty buffer would have shown is still to come.
      s.frame--;
      s.bandTop = top;
    }
  }
  if (options.hostile) {
    addRegion(damage, &n, -100, -200, 50, 100);
    addRegion(damage, &n, INT_MAX - 2, INT_MAX - 2, UINT32_MAX, UINT32_MAX);
    addRegion(damage, &n, 0, s.height + 10, (uint32_t)s.width, 10);
    addRegion(damage, &n, s.width, 0, 10, (uint32_t)s.height);
    if (s.ticks % 7 == 0) addRegion(damage, &n, INT_MIN, INT_MIN, UINT32_MAX, UINT32_MAX);
  }
  endRegions(damage, n);
  pw_stream_queue_buffer(s.stream, buffer);
}

static void renegotiate(void) {
  const int half = s.wantedWidth == options.width;
  s.wantedWidth = half ? options.width / 2 : options.width;
  s.wantedHeight = half ? options.height / 2 : options.height;
  uint8_t storage[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const struct spa_pod* params[] = {formatParam(&b)};
  pw_stream_update_params(s.stream, params, 1);
}

static void onTick(void* data, uint64_t expirations) {
  (void)data;
  (void)expirations;
  ++s.ticks;
  if (!s.negotiated || pw_stream_get_state(s.stream, NULL) != PW_STREAM_STATE_STREAMING) return;
  if (options.silent) return;
  if (s.pausedUntil) {
    if ((int)s.ticks < s.pausedUntil) return;
    s.pausedUntil = 0;
    say("resumed");
  }
  pw_stream_trigger_process(s.stream);
  if (options.pauseEvery && s.frame > 0 && s.frame % (unsigned)options.pauseEvery == 0 &&
      !s.pausedUntil) {
    s.pausedUntil = (int)s.ticks + 30;
    say("paused");
  }
  if (options.resizeEvery && s.frame > 0 && s.frame % (unsigned)options.resizeEvery == 0) {
    s.frame++;  // once for this frame
    renegotiate();
  }
}

static const struct pw_stream_events kEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = onStateChanged,
    .param_changed = onParamChanged,
    .process = onProcess,
};

static void onSignal(void* data, int signal) {
  (void)data;
  (void)signal;
  pw_main_loop_quit(s.loop);
}

static const char* valueOf(const char* arg, const char* option) {
  size_t n = strlen(option);
  return strncmp(arg, option, n) == 0 && arg[n] == '=' ? arg + n + 1 : NULL;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* v;
    if ((v = valueOf(argv[i], "--size")))
      sscanf(v, "%dx%d", &options.width, &options.height);
    else if ((v = valueOf(argv[i], "--resize-every")))
      options.resizeEvery = atoi(v);
    else if ((v = valueOf(argv[i], "--pause-every")))
      options.pauseEvery = atoi(v);
    else if (strcmp(argv[i], "--faults") == 0)
      options.faults = 1;
    else if (strcmp(argv[i], "--hostile-damage") == 0)
      options.hostile = 1;
    else if (strcmp(argv[i], "--still") == 0)
      options.still = 1;
    else if (strcmp(argv[i], "--silent") == 0)
      options.silent = 1;
    else if (strcmp(argv[i], "--lost-buffers") == 0)
      options.lostBuffers = 1;
    else {
      fprintf(stderr, "ovc-test-producer: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  pw_init(&argc, &argv);
  s.wantedWidth = options.width;
  s.wantedHeight = options.height;
  s.loop = pw_main_loop_new(NULL);
  struct pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGINT, onSignal, NULL);
  pw_loop_add_signal(loop, SIGTERM, onSignal, NULL);
  struct pw_context* context = pw_context_new(loop, NULL, 0);
  struct pw_core* core = context ? pw_context_connect(context, NULL, 0) : NULL;
  if (core == NULL) {
    fprintf(stderr, "ovc-test-producer: no PipeWire\n");
    return 1;
  }
  s.stream = pw_stream_new(core, "ovc-test-producer",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", NULL));
  struct spa_hook listener;
  pw_stream_add_listener(s.stream, &listener, &kEvents, NULL);
  uint8_t storage[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const struct spa_pod* params[] = {formatParam(&b)};
  if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
    fprintf(stderr, "ovc-test-producer: cannot connect the stream\n");
    return 1;
  }
  s.timer = pw_loop_add_timer(loop, onTick, NULL);
  struct timespec first = {0, 1}, interval = {0, 33333333};
  pw_loop_update_timer(loop, s.timer, &first, &interval, false);
  pw_main_loop_run(s.loop);
  pw_stream_destroy(s.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  return 0;
}
