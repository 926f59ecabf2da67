// The media the test source streams: coded test pictures and a sine tone.
#include "media_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "codecs/codec_interface.hpp"
#include "codecs/stream_maker.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace qiv::test {
namespace fcc = Processing::QIV::Codecs::fourcc;
using Processing::QIV::Codecs::compressed_frame_header;

namespace {

uint8_t clamp_byte(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The payload starts with a compressed frame header, which restamp_compressed later finds and
// rewrites in place.
coded_picture wrapped(const codecs_test::coded_packet& packet, uint32_t fourcc) {
    return {codecs_test::wrap(packet, 0, 0, fourcc), packet.key};
}

// Uncompressed header of a VP9 frame: a key frame has show_existing_frame and frame_type 0.
bool vp9_key_frame(const std::vector<uint8_t>& frame) {
    // Bits 3 and 2 of the first byte hold the two flags: 0x82 & 0x0C is 0, a key frame, while 0x86
    // & 0x0C is 4, which is not. An empty frame counts as no key frame.
    return !frame.empty() && (frame[0] & 0x0C) == 0;
}

}  // namespace

yuv422_planes moving_picture(int width, int height, int index, int period) {
    yuv422_planes p;
    p.width = width;
    p.height = height;
    const int cw = (width + 1) / 2;
    p.y.resize(static_cast<size_t>(width) * height);
    p.cb.resize(static_cast<size_t>(cw) * height);
    p.cr.resize(static_cast<size_t>(cw) * height);
    const int shift = index * 8;
    const int box = std::max(16, height / 4);
    // With width 640, box 90 and period 10, frame 5 puts the box at 5 * 550 / 10 = 275. The last
    // frame stops at 495, short of the right edge, because the next one starts again at 0.
    const int box_x = period > 0 ? (index % period) * std::max(1, width - box) / period : 0;
    const int box_y = (height - box) / 2;
    // The + 1 gives frame 0 a visible bar and the last frame a full one: 360 lines and period 10
    // give 36 and 360 lines. counter_bar_index inverts this formula, so the two must change
    // together.
    const int bar_height = period > 0 ? (index % period + 1) * height / period : height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A triangle wave over 512 steps, scaled to the luma range 16 to 235. A sum of 300
            // gives 255 - 44 = 211, then 211 * 219 / 255 = 181, so luma is 197.
            int luma = 16 + ((x + y + shift) % 512 < 256 ? (x + y + shift) % 256
                                                         : 255 - (x + y + shift) % 256) *
                                219 / 255;
            if (x >= box_x && x < box_x + box && y >= box_y && y < box_y + box)
                luma = 235;
            // Tested after the box, so the counter stays readable where the box covers the left
            // edge, as in frame 0.
            if (x < counter_bar_width)
                luma = y >= height - bar_height ? 235 : 16;
            p.y[static_cast<size_t>(y) * width + x] = clamp_byte(luma);
        }
        for (int x = 0; x < cw; ++x) {
            p.cb[static_cast<size_t>(y) * cw + x] = clamp_byte(128 + (2 * x * 96) / width - 48);
            p.cr[static_cast<size_t>(y) * cw + x] = clamp_byte(128 + (y * 96) / height - 48);
        }
    }
    return p;
}

uint32_t quorvex_fourcc(int format_code) {
    if (format_code < 0 || format_code > 9)
        throw std::invalid_argument("no Quorvex layout");
    return Processing::QIV::Codecs::make_fourcc('Q', 'V', 'X',
                                                static_cast<char>('0' + format_code));
}

uint8_t moving_alpha(int x, int width, int index, int period) {
    // Opaque, falling to a quarter within a band a quarter of the picture wide.
    const int band = std::max(8, width / 4);
    // The band does not wrap around, so frame 0, with its centre at column 0, shows just the right
    // half.
    const int centre = period > 0 ? (index % period) * width / period : 0;
    const int distance = std::abs(x - centre);
    if (distance >= band / 2)
        return 255;
    // With width 640 the band is 160 wide: alpha is 64 at the centre, 64 + 95 = 159 at distance 40
    // and 252 at distance 79, the last column before the opaque part.
    return clamp_byte(64 + distance * 191 * 2 / band);
}

namespace {

// Converts the 4:2:2 planes of moving_picture to the sampling of the format code; luma is copied
// unchanged. Codes other than 0, 2 and 7 fall through to 4:4:4, so quorvex_loop has to reject
// unknown ones first.
qvx_enc::picture quorvex_picture(int width, int height, int index, int period, int format_code) {
    const yuv422_planes planes = moving_picture(width, height, index, period);
    const bool alpha = format_code == 7 || format_code == 9;
    const qvx_enc::sampling chroma = format_code == 0 ? qvx_enc::sampling::s420
                                     : format_code == 2 || format_code == 7
                                         ? qvx_enc::sampling::s422
                                         : qvx_enc::sampling::s444;
    qvx_enc::picture picture(width, height, chroma, alpha);
    picture.y = planes.y;
    const int cw422 = (width + 1) / 2;
    const int cw = picture.chroma_width();
    for (int y = 0; y < picture.chroma_height(); ++y)
        for (int x = 0; x < cw; ++x) {
            // 4:4:4 repeats each pair's sample; 4:2:0 averages each pair of lines.
            const int sx = chroma == qvx_enc::sampling::s444 ? x / 2 : x;
            const size_t out = static_cast<size_t>(y) * cw + x;
            if (chroma == qvx_enc::sampling::s420) {
                const size_t top = static_cast<size_t>(2 * y) * cw422 + sx;
                const size_t bottom =
                    static_cast<size_t>(std::min(2 * y + 1, height - 1)) * cw422 + sx;
                picture.cb[out] =
                    static_cast<uint8_t>((planes.cb[top] + planes.cb[bottom] + 1) / 2);
                picture.cr[out] =
                    static_cast<uint8_t>((planes.cr[top] + planes.cr[bottom] + 1) / 2);
            } else {
                const size_t in = static_cast<size_t>(y) * cw422 + sx;
                picture.cb[out] = planes.cb[in];
                picture.cr[out] = planes.cr[in];
            }
        }
    if (alpha)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.a[static_cast<size_t>(y) * width + x] =
                    moving_alpha(x, width, index, period);
    return picture;
}

}  // namespace

std::vector<coded_picture> quorvex_loop(int width, int height, int count, int quality,
                                        int format_code) {
    if (format_code != 0 && format_code != 2 && format_code != 4 && format_code != 7 &&
        format_code != 9)
        throw std::invalid_argument("no Quorvex layout " + std::to_string(format_code));
    std::vector<coded_picture> loop;
    qvx_enc::options options;
    options.quality = quality;
    // The count is also the period, so box, counter bar and alpha band make one pass and the list
    // can be repeated. Each picture is encoded by its own call and marked as a key frame.
    for (int i = 0; i < count; ++i)
        loop.push_back(
            {qvx_enc::encode(quorvex_picture(width, height, i, count, format_code), options).bytes,
             true});
    return loop;
}

std::vector<coded_picture> h264_loop(int width, int height, int rate_numerator,
                                     int rate_denominator, int count, int gop) {
    codecs_test::temp_dir dir;
    const std::string coded = dir.file("loop.h264");
    const std::string source = "testsrc2=size=" + std::to_string(width) + "x" +
                               std::to_string(height) + ":rate=" + std::to_string(rate_numerator) +
                               "/" + std::to_string(rate_denominator);
    // Equal keyint and min-keyint with scenecut off fix the key frame distance at gop. The
    // delimiters from aud=1 separate the frames, and without B frames decoding order is display
    // order, so restamp_compressed can use one value for both times.
    const std::string params = "aud=1:keyint=" + std::to_string(gop) +
                               ":min-keyint=" + std::to_string(gop) +
                               ":bframes=0:scenecut=0:log-level=none";
    // testsrc2 has no end of its own, so -frames:v is what stops ffmpeg. With yuv420p, libx264
    // refuses an odd width or height, and the call then throws.
    const std::vector<std::string> command = {"ffmpeg",       "-nostdin",  "-y",
                                              "-f",           "lavfi",     "-i",
                                              source,         "-frames:v", std::to_string(count),
                                              "-c:v",         "libx264",   "-preset",
                                              "veryfast",     "-pix_fmt",  "yuv420p",
                                              "-x264-params", params,      "-f",
                                              "h264",         coded};
    if (!codecs_test::run_program(command))
        throw std::runtime_error("ffmpeg could not make the H.264 test stream");
    std::vector<coded_picture> loop;
    for (const auto& packet : codecs_test::split_annex_b(codecs_test::read_file(coded), false))
        loop.push_back(wrapped(packet, fcc::H264));
    // A decoder can start only at a key frame, so the list must begin with one.
    if (loop.empty() || !loop.front().key)
        throw std::runtime_error("the H.264 test stream does not start with a key frame");
    return loop;
}

std::vector<coded_picture> frames_from_file(const std::string& path, uint32_t fourcc) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<coded_picture> frames;
    for (;;) {
        uint8_t length_bytes[4];
        in.read(reinterpret_cast<char*>(length_bytes), 4);
        // No bytes at all means the file ended between two frames, the normal end; one to three
        // bytes are an error.
        if (in.gcount() == 0)
            break;
        if (in.gcount() != 4)
            throw std::runtime_error(path + ": frame length cut short");
        const uint32_t length = static_cast<uint32_t>(length_bytes[0]) |
                                static_cast<uint32_t>(length_bytes[1]) << 8 |
                                static_cast<uint32_t>(length_bytes[2]) << 16 |
                                static_cast<uint32_t>(length_bytes[3]) << 24;
        std::vector<uint8_t> frame(length);
        in.read(reinterpret_cast<char*>(frame.data()), length);
        if (static_cast<uint64_t>(in.gcount()) != length)
            throw std::runtime_error(path + ": frame cut short");
        if (fourcc == fcc::H264 || fourcc == fcc::HEVC) {
            // One frame may hold several delimiters; it stays one packet.
            codecs_test::coded_packet whole;
            for (auto& part : codecs_test::split_annex_b(frame, fourcc == fcc::HEVC)) {
                whole.key = whole.key || part.key;
                whole.payload.insert(whole.payload.end(), part.payload.begin(), part.payload.end());
                whole.extra.insert(whole.extra.end(), part.extra.begin(), part.extra.end());
            }
            frames.push_back(wrapped(whole, fourcc));
        } else if (fourcc == fcc::VP90) {
            codecs_test::coded_packet packet;
            // Has to run before the frame's bytes are moved into the packet.
            packet.key = vp9_key_frame(frame);
            packet.payload = std::move(frame);
            frames.push_back(wrapped(packet, fourcc));
        } else {
            frames.push_back({std::move(frame), true});
        }
    }
    if (frames.empty())
        throw std::runtime_error(path + ": no frames");
    return frames;
}

int counter_bar_index(const uint8_t* bgra, int width, int height, int period) {
    if (width < counter_bar_width || height <= 0 || period <= 0)
        return -1;
    int rows = 0;
    const int x = counter_bar_width / 2;
    // Counts the lines whose green byte is bright in the middle column of the bar. The picture
    // must be tightly packed, 4 bytes a pixel, with no padding between lines.
    for (int y = 0; y < height; ++y)
        rows += bgra[(static_cast<size_t>(y) * width + x) * 4 + 1] > 128 ? 1 : 0;
    // With 100 lines and period 30, frame 6 draws 7 * 100 / 30 = 23 lines; 23 * 30 / 100 = 6.9
    // rounds to 7, less 1 is 6. Rounding recovers the fraction lost in drawing as long as the
    // height is at least twice the period.
    return std::max(0,
                    static_cast<int>(std::lround(static_cast<double>(rows) * period / height)) - 1);
}

void restamp_compressed(coded_picture& picture, uint16_t sequence, int64_t dts) {
    auto header = compressed_frame_header::parse(picture.payload.data(), picture.payload.size());
    // A payload without a header that parses is left untouched.
    if (!header)
        return;
    header->sequence = sequence;
    header->pts = dts;
    header->dts = dts;
    header->write(picture.payload.data());
}

// The step is the phase advance per sample in radians: 1000 Hz at 48000 samples a second gives
// about 0.131, or 48 samples a cycle.
sine_tone::sine_tone(double frequency, int sample_rate, int channels)
    : step_(2 * M_PI * frequency / sample_rate), channels_(channels) {}

std::vector<uint8_t> sine_tone::next_block(int samples) {
    // One 4-byte float scale per channel comes first, then 16-bit samples interleaved by channel.
    // Two channels and 480 samples take 8 + 1920 = 1928 bytes.
    std::vector<uint8_t> payload(4 * static_cast<size_t>(channels_) +
                                 2 * static_cast<size_t>(samples) * channels_);
    const float scale = 1.0f;
    for (int c = 0; c < channels_; ++c)
        std::memcpy(payload.data() + 4 * c, &scale, 4);
    uint8_t* out = payload.data() + 4 * channels_;
    for (int s = 0; s < samples; ++s) {
        // A quarter of full scale, so the peak is 8192.
        const auto value = static_cast<int16_t>(std::lround(std::sin(phase_) * 0.25 * 32767));
        for (int c = 0; c < channels_; ++c, out += 2)
            std::memcpy(out, &value, 2);
        // Wrapping keeps the phase small, so its precision does not fade over a long run.
        phase_ = std::fmod(phase_ + step_, 2 * M_PI);
    }
    return payload;
}

uint32_t parse_fourcc(const std::string& text) {
    if (text.size() != 4)
        throw std::runtime_error("a FourCC has four characters: " + text);
    return Processing::QIV::Codecs::make_fourcc(text[0], text[1], text[2], text[3]);
}

}  // namespace qiv::test
