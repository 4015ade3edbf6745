// pw-stream-probe: a PipeWire video consumer of the plainest kind (one pw_stream asking for one
// format), for tests that need to see what a program is told about its stream.
//
//   pw-stream-probe TARGET FORMAT NAME
//
// Links to the node TARGET (node.name) as a stream named NAME that takes only FORMAT (I420, NV12,
// YUY2, BGRA, BGRx, RGB) at any size and rate. Prints "format FORMAT" when negotiated and exits 0
// at the first buffer; prints "error: MESSAGE" and exits 2 when the stream fails.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

struct Probe {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    int status = 1;
};

void finish(Probe& p, int status) {
    p.status = status;
    pw_main_loop_quit(p.loop);
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, spa_video_format> formats = {
        {"I420", SPA_VIDEO_FORMAT_I420}, {"NV12", SPA_VIDEO_FORMAT_NV12},
        {"YUY2", SPA_VIDEO_FORMAT_YUY2}, {"BGRA", SPA_VIDEO_FORMAT_BGRA},
        {"BGRx", SPA_VIDEO_FORMAT_BGRx}, {"RGB", SPA_VIDEO_FORMAT_RGB}};
    if (argc != 4 || formats.count(argv[2]) == 0) {
        std::fprintf(stderr, "usage: pw-stream-probe TARGET I420|NV12|YUY2|BGRA|BGRx|RGB NAME\n");
        return 64;
    }
    pw_init(&argc, &argv);
    Probe probe;
    probe.loop = pw_main_loop_new(nullptr);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
        auto& p = *static_cast<Probe*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            std::printf("error: %s\n", error != nullptr ? error : "");
            std::fflush(stdout);
            finish(p, 2);
        }
    };
    events.param_changed = [](void*, std::uint32_t id, const spa_pod* param) {
        spa_video_info_raw info{};
        if (id != SPA_PARAM_Format || param == nullptr ||
            spa_format_video_raw_parse(param, &info) < 0)
            return;
        std::printf("format %u\n", unsigned(info.format));
        std::fflush(stdout);
    };
    events.process = [](void* data) {
        auto& p = *static_cast<Probe*>(data);
        if (pw_buffer* b = pw_stream_dequeue_buffer(p.stream)) pw_stream_queue_buffer(p.stream, b);
        finish(p, 0);
    };
    probe.stream = pw_stream_new_simple(
        pw_main_loop_get_loop(probe.loop), argv[3],
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_NODE_NAME, argv[3], PW_KEY_TARGET_OBJECT, argv[1], nullptr),
        &events, &probe);
    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle minSize{1, 1}, defSize{1280, 720}, maxSize{8192, 8192};
    const spa_fraction minRate{0, 1}, defRate{30, 1}, maxRate{1000, 1};
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(formats.at(argv[2])),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)))};
    pw_stream_connect(
        probe.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_main_loop_run(probe.loop);
    pw_stream_destroy(probe.stream);
    pw_main_loop_destroy(probe.loop);
    pw_deinit();
    return probe.status;
}
