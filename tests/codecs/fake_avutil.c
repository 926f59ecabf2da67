/* A library that has every libavutil entry point the codecs use but reports another major
   version: loading it must leave FFmpeg unavailable. */
#include <libavutil/version.h>

void* av_frame_alloc(void) {
    return 0;
}
void av_frame_free(void** frame) {
    (void)frame;
}
void av_channel_layout_default(void* layout, int channels) {
    (void)layout;
    (void)channels;
}
unsigned avutil_version(void) {
    return (unsigned)(LIBAVUTIL_VERSION_MAJOR + 1) << 16;
}
