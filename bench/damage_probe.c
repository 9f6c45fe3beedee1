// ovc-damage-probe: how much of each frame a PipeWire video node says has
// changed. It joins the node as one more consumer (32-bit frames, variable
// rate of at most 30 a second, the same metas the portal service asks for),
// maps nothing of the pixels and, after the given seconds, prints one line:
//
//   damage: N buffers, D with a damage list, area A % and rows R % of the frame
//   (mean over the buffers with a list), whole frame in W of them; metas: M
//
// M names the metas the producer put on its buffers (header, damage, ...).
//
//   ovc-damage-probe NODE SECONDS

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct {
  struct pw_main_loop* loop;
  struct pw_stream* stream;
  int width, height;
  long buffers, withDamage, whole;
  char metas[64];  // the metas on the first buffer
  double areaShare, rowShare;
  unsigned char* rows;  // one flag a row, for the rows' union
} probe;

static void onParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
  (void)data;
  if (id != SPA_PARAM_Format || !param) return;
  struct spa_video_info_raw info;
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  probe.width = (int)info.size.width;
  probe.height = (int)info.size.height;
  free(probe.rows);
  probe.rows = calloc((size_t)probe.height, 1);
}

// One buffer's damage: the rectangles' area (clipped to the frame; overlaps
// count twice, the sum at most the frame) and the rows they touch, as shares.
static void count(const struct spa_buffer* buffer) {
  const struct spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
  if (!meta || !meta->data || !probe.rows) return;
  const double frame = (double)probe.width * probe.height;
  double area = 0;
  memset(probe.rows, 0, (size_t)probe.height);
  const struct spa_meta_region* region;
  spa_meta_for_each(region, meta) {
    if (!spa_meta_region_is_valid(region)) break;
    long long left = region->region.position.x, top = region->region.position.y;
    long long right = left + region->region.size.width, bottom = top + region->region.size.height;
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right > probe.width) right = probe.width;
    if (bottom > probe.height) bottom = probe.height;
    if (right <= left || bottom <= top) continue;
    area += (double)(right - left) * (double)(bottom - top);
    memset(probe.rows + top, 1, (size_t)(bottom - top));
  }
  long rows = 0;
  for (int y = 0; y < probe.height; ++y) rows += probe.rows[y];
  if (area > frame) area = frame;
  probe.withDamage++;
  probe.areaShare += area / frame;
  probe.rowShare += (double)rows / probe.height;
  if (area >= frame) probe.whole++;
}

static void onProcess(void* data) {
  (void)data;
  struct pw_buffer* b = pw_stream_dequeue_buffer(probe.stream);
  if (!b) return;
  if (probe.buffers++ == 0) {
    static const char* const names[] = {"", "header", "crop", "damage", "bitmap", "cursor"};
    for (uint32_t i = 0; i < b->buffer->n_metas; ++i) {
      const uint32_t type = b->buffer->metas[i].type;
      if (type < sizeof(names) / sizeof(*names))
        snprintf(probe.metas + strlen(probe.metas), sizeof(probe.metas) - strlen(probe.metas),
                 " %s", names[type]);
    }
  }
  count(b->buffer);
  pw_stream_queue_buffer(probe.stream, b);
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .param_changed = onParamChanged,
    .process = onProcess,
};

static void onTimeout(void* data, uint64_t expirations) {
  (void)data;
  (void)expirations;
  pw_main_loop_quit(probe.loop);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ovc-damage-probe NODE SECONDS\n");
    return 2;
  }
  const uint32_t node = (uint32_t)strtoul(argv[1], NULL, 10);
  const double seconds = strtod(argv[2], NULL);
  pw_init(&argc, &argv);
  probe.loop = pw_main_loop_new(NULL);
  probe.stream = pw_stream_new_simple(
      pw_main_loop_get_loop(probe.loop), "ovc-damage-probe",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Screen", NULL),
      &events, NULL);

  uint8_t storage[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  struct spa_rectangle size = {1920, 1080}, minSize = {1, 1}, maxSize = {16384, 16384};
  struct spa_fraction variable = {0, 1}, maxRate = {30, 1}, minMaxRate = {0, 1};
  const int region = sizeof(struct spa_meta_region);
  const struct spa_pod* params[3];
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minMaxRate, &maxRate));
  params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                         SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                         SPA_PARAM_META_size,
                                         SPA_POD_Int(sizeof(struct spa_meta_header)));
  params[2] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(region * 16, region, region * 16));
  if (pw_stream_connect(probe.stream, PW_DIRECTION_INPUT, node,
                        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, params, 3) < 0) {
    fprintf(stderr, "ovc-damage-probe: cannot connect to node %u\n", node);
    return 1;
  }
  struct spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(probe.loop), onTimeout, NULL);
  struct timespec after = {(time_t)seconds, (long)((seconds - (long)seconds) * 1e9)};
  pw_loop_update_timer(pw_main_loop_get_loop(probe.loop), timer, &after, NULL, false);
  pw_main_loop_run(probe.loop);

  const long n = probe.withDamage ? probe.withDamage : 1;
  printf("damage: %ld buffers, %ld with a damage list, area %.1f %% and rows %.1f %% of the "
         "frame (mean over the buffers with a list), whole frame in %ld of them; metas:%s\n",
         probe.buffers, probe.withDamage, 100 * probe.areaShare / n, 100 * probe.rowShare / n,
         probe.whole, probe.metas[0] ? probe.metas : " none");
  pw_stream_destroy(probe.stream);
  pw_main_loop_destroy(probe.loop);
  pw_deinit();
  free(probe.rows);
  return 0;
}
