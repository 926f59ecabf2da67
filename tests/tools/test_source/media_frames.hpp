// What the test source streams: a moving synthetic picture coded with the test Quorvex
// encoder or by the ffmpeg program as H.264, coded frames read from a file, and a sine
// tone in the runtime's own audio format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qiv::test {

// One coded picture as it goes behind the video extension.
struct coded_picture {
    std::vector<uint8_t> payload;  // with its compressed frame header for long-GOP streams
    bool key = true;
};

// The picture of frame `index`: a diagonal ramp scrolling right, a bright box crossing the
// picture once per `period` frames and, on the left edge, a bright bar on black whose
// height counts the frames, so that a relayed file shows motion and a receiver of the
// pictures can tell which frame of the loop it got.
struct yuv422_planes {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, cb, cr;  // one chroma sample per pixel pair
};
yuv422_planes moving_picture(int width, int height, int index, int period);
constexpr int counter_bar_width = 16;
// The loop index (0 .. period-1) a relayed BGRA/BGRX picture shows in its counter bar.
int counter_bar_index(const uint8_t* bgra, int width, int height, int period);

// `count` consecutive moving pictures coded in the Quorvex layout of `format_code`: 0 (4:2:0),
// 2 (4:2:2), 4 (4:4:4), 7 (4:2:2 with alpha) or 9 (4:4:4 with alpha), header form. With
// alpha, a soft vertical band of transparency sweeps across the picture once per loop.
// Throws std::invalid_argument for another format code.
std::vector<coded_picture> quorvex_loop(int width, int height, int count, int quality,
                                        int format_code = 2);
// The FourCC of a Quorvex format code ("QVX0" for 0 ...).
uint32_t quorvex_fourcc(int format_code);
// The alpha of pixel column `x` in loop frame `index` of a picture with alpha.
uint8_t moving_alpha(int x, int width, int index, int period);

// `count` frames of a moving test picture coded as H.264 by the ffmpeg program (Annex B,
// key frame every `gop` frames, no B frames), each behind a compressed frame header.
// Throws std::runtime_error when ffmpeg fails.
std::vector<coded_picture> h264_loop(int width, int height, int rate_numerator,
                                     int rate_denominator, int count, int gop);

// Frames of a file where each frame is a 32-bit little-endian length and the frame's bytes,
// prepared for `fourcc`: H.264 and HEVC frames get a compressed frame header (parameter
// sets of key frames as its extra data), VP9 frames likewise; other FourCCs go as they are.
// Throws std::runtime_error for a file that cannot be read or a frame cut short.
std::vector<coded_picture> frames_from_file(const std::string& path, uint32_t fourcc);

// Gives each long-GOP frame its place in the stream: sequence and decoding time.
void restamp_compressed(coded_picture& picture, uint16_t sequence, int64_t dts);

// A sine tone in the runtime's own audio format: every channel carries the tone with a
// scale of 1.0; successive blocks continue the phase.
class sine_tone {
public:
    sine_tone(double frequency, int sample_rate, int channels);
    std::vector<uint8_t> next_block(int samples);

private:
    double step_;
    double phase_ = 0;
    int channels_;
};

uint32_t parse_fourcc(const std::string& text);  // four characters; throws otherwise

}  // namespace qiv::test
