// H.264, HEVC and VP9 streams made by the ffmpeg program decode through the run-time-loaded
// libavcodec to the caller's layouts, matching the program's own decode of the same stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/video_codec_holder.hpp"
#include "color/color.hpp"
#include "stream_maker.hpp"

namespace {

using namespace Processing::QIV::Codecs;
using namespace codecs_test;

// Used only as the -r value of the raw input in make_stream, because raw video carries no rate of
// its own. The picture checks compare the made-up timecodes of decode_and_compare instead.
constexpr int frame_rate = 25;

// Synthetic 8-bit 4:2:0 pictures: gradients that move from frame to frame.
std::vector<std::uint8_t> synthetic_i420(int w, int h, int frames) {
    std::vector<std::uint8_t> out;
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.push_back(static_cast<std::uint8_t>(16 + ((x * 3 + y * 2 + f * 5) % 200)));
        for (int plane = 0; plane < 2; ++plane)
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x)
                    out.push_back(static_cast<std::uint8_t>(
                        plane == 0 ? 60 + ((x * 4 + f * 3) % 120) : 200 - ((y * 5 + f) % 120)));
    }
    return out;
}

// Describes one encoder setup. Each one has to yield one packet per picture in display order,
// because the tests match packet i with reference frame i.
struct stream_kind {
    // Serves as the base of the temporary file names and as the suffix of the parameterized test
    // name, so it must be unique and made of letters and digits.
    const char* name;
    std::uint32_t fourcc;
    std::vector<std::string> encoder;  // codec options of the ffmpeg command line
    // Also used as the extension of the coded file.
    const char* format;                // muxer of the coded stream
    // Selects the pixel format of the reference decode, the sample size of made_stream and the
    // native layout expected from the holder.
    bool ten_bit;
};

// Without B-frames (-bf 0) the coded order equals the display order. The key frame interval of 6
// gives the key frames at 6 and 12 on which the key frame test relies.
const stream_kind h264{
    "h264",
    fourcc::H264,
    {"-c:v", "libx264", "-g", "6", "-bf", "0", "-x264-params", "aud=1", "-pix_fmt", "yuv420p"},
    "h264",
    false};
// The x265 settings go through -x265-params: keyint and min-keyint are both 6 for a fixed key
// frame distance, and bframes=0 keeps coded and display order the same.
const stream_kind hevc8{"hevc8",
                        fourcc::HEVC,
                        {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                         "aud=1:keyint=6:min-keyint=6:bframes=0:log-level=none"},
                        "hevc",
                        false};
// The raw input is 8-bit here too; the yuv420p10le output format makes ffmpeg widen the samples
// before encoding.
const stream_kind hevc10{"hevc10",
                         fourcc::HEVC,
                         {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                          "aud=1:keyint=6:min-keyint=6:bframes=0:log-level=none"},
                         "hevc",
                         true};
// No lag and no alternate reference frames, so the encoder emits one packet for each picture
// instead of adding hidden ones that would upset the packet count.
const stream_kind vp9{"vp9",
                      fourcc::VP90,
                      {"-c:v", "libvpx-vp9", "-g", "6", "-deadline", "realtime", "-lag-in-frames",
                       "0", "-auto-alt-ref", "0", "-pix_fmt", "yuv420p"},
                      "ivf",
                      false};

// A coded stream and the ffmpeg program's own decode of it (planar, native depth).
struct made_stream {
    std::vector<coded_packet> packets;
    std::vector<std::uint8_t> reference;
    int width = 0;
    int height = 0;
    bool ten_bit = false;

    std::size_t frame_bytes() const {
        // Three halves of the luma size for 4:2:0, doubled for 10-bit samples stored in two bytes:
        // 4608 bytes at 64 x 48 in 8-bit and 9216 in 10-bit.
        return static_cast<std::size_t>(width) * height * 3 / 2 * (ten_bit ? 2 : 1);
    }
    std::size_t frames() const { return reference.size() / frame_bytes(); }
    const std::uint8_t* frame(std::size_t i) const { return reference.data() + i * frame_bytes(); }
};

// Writes the raw pictures, encodes them, then has the program decode its own result as the
// reference. The result holds everything in memory, so a second call with the same kind and
// directory may overwrite the files, as the resize step of the key frame test does.
made_stream make_stream(const temp_dir& dir, const stream_kind& kind, int w, int h, int frames,
                        const std::vector<std::uint8_t>& raw_i420,
                        std::vector<std::string> extra = {}) {
    const std::string raw = dir.file(std::string(kind.name) + ".yuv");
    const std::string coded = dir.file(std::string(kind.name) + "." + kind.format);
    const std::string ref = dir.file(std::string(kind.name) + ".ref");
    write_file(raw, raw_i420);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> encode = {"ffmpeg",
                                       "-nostdin",
                                       "-y",
                                       "-f",
                                       "rawvideo",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-s",
                                       size,
                                       "-r",
                                       std::to_string(frame_rate),
                                       "-i",
                                       raw,
                                       "-frames:v",
                                       std::to_string(frames)};
    encode.insert(encode.end(), kind.encoder.begin(), kind.encoder.end());
    // Extra options must come after the input and before the output name for ffmpeg to apply them
    // to the coded file.
    encode.insert(encode.end(), extra.begin(), extra.end());
    encode.insert(encode.end(), {"-f", kind.format, coded});
    made_stream s;
    if (!run_program(encode))
        return s;
    // The reference is decoded from the coded file, not taken from the raw input, because lossy
    // coding changes the samples. Asking for the stream's own depth avoids a conversion that would
    // spoil the exact comparison.
    if (!run_program({"ffmpeg", "-nostdin", "-y", "-threads", "1", "-i", coded, "-f", "rawvideo",
                      "-pix_fmt", kind.ten_bit ? "yuv420p10le" : "yuv420p", ref}))
        return s;
    const auto bytes = read_file(coded);
    // VP9 comes in an IVF container, while the other kinds are Annex B byte streams, whose unit
    // headers differ between H.264 and HEVC; hence the flag.
    s.packets = kind.fourcc == fourcc::VP90 ? split_ivf_vp9(bytes)
                                            : split_annex_b(bytes, kind.fourcc == fourcc::HEVC);
    s.reference = read_file(ref);
    s.width = w;
    s.height = h;
    s.ten_bit = kind.ten_bit;
    return s;
}

// What the caller's buffer must hold for one layout, computed from the reference planes
// with plain loops (repacks) or the colour library (RGB).
std::vector<std::uint8_t> expected_layout(const made_stream& s, std::size_t index,
                                          std::uint32_t code, std::int64_t stride) {
    const int w = s.width, h = s.height;
    const std::uint8_t* f = s.frame(index);
    const int unit = s.ten_bit ? 2 : 1;
    // Finds a sample in the planar reference. For 64 x 48 in 8-bit, the second plane starts at
    // byte 3072 and the third at 3840; in 10-bit both offsets double. Ten-bit samples are read low
    // byte first, as yuv420p10le stores them.
    auto sample = [&](int plane, int x, int y) -> unsigned {  // 10-bit values stay 10-bit
        std::size_t offset = 0;
        int pw = w;
        if (plane > 0) {
            offset = static_cast<std::size_t>(w) * h * unit;
            pw = w / 2;
            if (plane == 2)
                offset += static_cast<std::size_t>(w / 2) * (h / 2) * unit;
        }
        const std::uint8_t* p = f + offset + (static_cast<std::size_t>(y) * pw + x) * unit;
        return s.ten_bit ? (p[0] | p[1] << 8) : p[0];
    };
    // Drops the two low bits without rounding, so 515 becomes 128. The layouts built with it are
    // compared with zero tolerance, so the decoder's conversion has to truncate as well.
    auto to8 = [&](unsigned v) { return static_cast<std::uint8_t>(s.ten_bit ? v >> 2 : v); };
    // Two times h rows cover the tallest layout, P216, whose chroma plane is as tall as its luma
    // plane.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * h * 2, 0);
    // Places the 10-bit value in the top bits of a little-endian 16-bit word: 1023 becomes 0xFFC0,
    // stored as C0 then FF.
    auto put16 = [&](std::size_t at, unsigned v) {
        const unsigned shifted = v << 6;
        out[at] = static_cast<std::uint8_t>(shifted);
        out[at + 1] = static_cast<std::uint8_t>(shifted >> 8);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t row = static_cast<std::size_t>(y) * stride;
            const std::size_t chroma_row = static_cast<std::size_t>(h) * stride + row;
            switch (code) {
                // Each pair of pixels shares four bytes: for x = 3 the luma goes to byte 7 and the
                // chroma to bytes 4 and 6. Using y / 2 repeats each chroma row on two picture
                // rows, without interpolation.
                case fourcc::UYVY:
                    out[row + 2 * x + 1] = to8(sample(0, x, y));
                    out[row + 4 * (x / 2)] = to8(sample(1, x / 2, y / 2));
                    out[row + 4 * (x / 2) + 2] = to8(sample(2, x / 2, y / 2));
                    break;
                case fourcc::NV12:
                    out[row + x] = to8(sample(0, x, y));
                    // Chroma has half the rows, so only even picture rows write it; row 6 fills
                    // chroma row 3 below the luma plane.
                    if (y % 2 == 0) {
                        const std::size_t c = static_cast<std::size_t>(h) * stride +
                                              static_cast<std::size_t>(y / 2) * stride;
                        out[c + 2 * (x / 2)] = to8(sample(1, x / 2, y / 2));
                        out[c + 2 * (x / 2) + 1] = to8(sample(2, x / 2, y / 2));
                    }
                    break;
                case fourcc::P216:
                    // Offsets are in bytes, two per sample: for x = 3 the luma starts at byte 6,
                    // and the chroma pair at bytes 4 and 6 of the chroma row.
                    put16(row + 2 * x, sample(0, x, y));
                    put16(chroma_row + 4 * (x / 2), sample(1, x / 2, y / 2));
                    put16(chroma_row + 4 * (x / 2) + 2, sample(2, x / 2, y / 2));
                    break;
                // BGRA lands here and is filled after the loop, since the colour library converts
                // whole pictures. Any other layout leaves the expectation all zero.
                default:
                    break;
            }
        }
    if (code == fourcc::BGRA) {
        const std::uint8_t* y0 = f;
        const std::uint8_t* u0 = f + static_cast<std::size_t>(w) * h * unit;
        const std::uint8_t* v0 = u0 + static_cast<std::size_t>(w / 2) * (h / 2) * unit;
        // The bit depth chooses the colour matrix: BT.2020 for 10-bit and BT.709 for 8-bit. Source
        // strides are in bytes, so a 10-bit chroma row of w / 2 samples is w bytes long.
        if (s.ten_bit)
            qiv::color::i010_to_bgra_2020(reinterpret_cast<const std::uint16_t*>(y0), 2 * w,
                                          reinterpret_cast<const std::uint16_t*>(u0), w,
                                          reinterpret_cast<const std::uint16_t*>(v0), w, out.data(),
                                          static_cast<std::int32_t>(stride), w, h);
        else
            qiv::color::i420_to_bgra_709(y0, w, u0, w / 2, v0, w / 2, out.data(),
                                         static_cast<std::int32_t>(stride), w, h);
    }
    return out;
}

// Bytes of the layout that carry the picture (padding between rows is not compared).
void expect_layout_equal(const std::vector<std::uint8_t>& got,
                         const std::vector<std::uint8_t>& want, std::uint32_t code, int w, int h,
                         std::int64_t stride, int tolerance, const std::string& what) {
    // With w = 64 and h = 48, NV12 compares 72 rows of 64 bytes, P216 96 rows of 128, UYVY 48 rows
    // of 128 and BGRA 48 rows of 256.
    const int row_bytes = code == fourcc::BGRA ? 4 * w : code == fourcc::NV12 ? w : 2 * w;
    const int rows = code == fourcc::NV12 ? h + h / 2 : code == fourcc::P216 ? 2 * h : h;
    // Both loops stop after five mismatches, so a wholly wrong picture does not flood the log.
    int mismatches = 0;
    for (int y = 0; y < rows && mismatches < 5; ++y)
        for (int x = 0; x < row_bytes && mismatches < 5; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * stride + x;
            if (std::abs(int(got[at]) - int(want[at])) > tolerance) {
                ADD_FAILURE() << what << ": byte " << x << " of row " << y << " is " << int(got[at])
                              << ", expected " << int(want[at]);
                ++mismatches;
            }
        }
}

// Feeds packets through tracker and holder the way the receiver does; returns for each
// decoded picture the index of its packet's reference frame check. `first` is the first
// reference frame the decoded pictures line up with.
struct decode_run {
    // Pictures that get_output wrote, counted even when they lie beyond the reference and are not
    // compared.
    int decoded = 0;
    // Packets the tracker turned down. A packet the holder fails to decode is not counted here but
    // reported as a test failure.
    int refused = 0;
};

// Tracker and holder keep their state between calls, so a test can feed one stream in several
// parts; the counts start again at zero each time.
decode_run decode_and_compare(video_format_tracker& tracker, video_codec_holder& holder,
                              const made_stream& s, std::uint32_t code,
                              const std::vector<std::size_t>& packet_order, std::size_t first,
                              const std::vector<std::uint32_t>& layouts, const std::string& what) {
    decode_run run;
    const std::int64_t stride = 4 * s.width + 32;  // padded rows
    std::uint16_t sequence = 100;
    for (std::size_t i : packet_order) {
        // The sequence number follows the packet's index, not its place in the order. Leaving out
        // packet 8 makes it jump from 107 to 109, which is the gap the tracker has to notice.
        auto frame = wrap(s.packets[i], static_cast<std::uint16_t>(sequence + i),
                          static_cast<std::int64_t>(i), code);
        video_frame_header in;
        in.fourcc = code;
        in.width = s.width;
        in.height = s.height;
        // Ties a picture to its packet: the picture expected from packet 6 must come back with
        // timecode 1006.
        in.timecode = 1000 + static_cast<std::int64_t>(i);
        // The text lives only as long as this call: the codec keeps its own copy.
        std::string metadata = "<frame n=\"" + std::to_string(i) + "\"/>";
        in.metadata = metadata.c_str();
        if (!tracker.accept(in, frame.data(), frame.size())) {
            ++run.refused;
            continue;
        }
        video_frame_header out;
        if (!holder.decode(out, in, frame.data(), frame.size())) {
            ADD_FAILURE() << what << ": packet " << i << " not decoded";
            continue;
        }
        // A zero header means no picture is waiting. Each get_output call writes the current
        // picture and announces the following one in next, so the loop drains all that one packet
        // released.
        while (!out.is_zero()) {
            EXPECT_EQ(out.width, s.width);
            EXPECT_EQ(out.height, s.height);
            EXPECT_EQ(out.fourcc, s.ten_bit ? fourcc::P216 : fourcc::UYVY);
            const std::size_t ref = first + run.decoded;
            EXPECT_EQ(out.timecode, 1000 + static_cast<std::int64_t>(ref)) << what;
            EXPECT_STREQ(out.metadata, ("<frame n=\"" + std::to_string(ref) + "\"/>").c_str())
                << what;
            // Successive pictures take turns through the layouts: 12 pictures over three layouts
            // give each of them four.
            const std::uint32_t layout = layouts[run.decoded % layouts.size()];
            // Only the layout may differ from the announced picture; a request of another size is
            // refused.
            video_frame_header request = out;
            request.fourcc = layout;
            std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * s.height * 2, 0);
            video_frame_header next;
            if (!holder.get_output(next, request, picture.data(), stride)) {
                ADD_FAILURE() << what << ": picture " << ref << " not written";
                break;
            }
            // Keeps frame() from pointing past the reference data. BGRA may differ by one per byte
            // to allow for rounding in the colour conversion, while the repacked layouts must
            // match exactly.
            if (ref < s.frames())
                expect_layout_equal(picture, expected_layout(s, ref, layout, stride), layout,
                                    s.width, s.height, stride, layout == fourcc::BGRA ? 1 : 0,
                                    what + " picture " + std::to_string(ref));
            ++run.decoded;
            out = next;
        }
    }
    return run;
}

std::vector<std::size_t> all_packets(const made_stream& s) {
    std::vector<std::size_t> order(s.packets.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    return order;
}

class FfmpegVideo : public ::testing::TestWithParam<stream_kind> {};

TEST_P(FfmpegVideo, DecodesToEveryLayoutLikeTheProgramsOwnDecode) {
    const stream_kind& kind = GetParam();
    temp_dir dir;
    const int w = 64, h = 48, frames = 12;
    const made_stream s = make_stream(dir, kind, w, h, frames, synthetic_i420(w, h, frames));
    // Must come before the frames() check, and also proves that one packet was made per picture.
    ASSERT_EQ(s.packets.size(), static_cast<std::size_t>(frames)) << "stream not made";
    ASSERT_EQ(s.frames(), static_cast<std::size_t>(frames));
    ASSERT_TRUE(s.packets[0].key);

    // P216 is asked for only from the 10-bit stream, as there is no conversion to it from 8-bit
    // 4:2:0 pictures.
    const std::vector<std::uint32_t> layouts =
        kind.ten_bit
            ? std::vector<std::uint32_t>{fourcc::P216, fourcc::BGRA, fourcc::NV12, fourcc::UYVY}
            : std::vector<std::uint32_t>{fourcc::BGRA, fourcc::UYVY, fourcc::NV12};
    video_format_tracker tracker;
    video_codec_holder holder(decoder_option_ffmpeg, {});
    const auto run =
        decode_and_compare(tracker, holder, s, kind.fourcc, all_packets(s), 0, layouts, kind.name);
    // Nothing flushes the decoder at the end, so a decoder that held back even one picture would
    // fail here.
    EXPECT_EQ(run.decoded, frames);
    EXPECT_EQ(run.refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegVideo, ::testing::Values(h264, hevc8, hevc10, vp9),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegVideoStream, WaitsForKeyFramesAndRecreatesOnFormatChange) {
    temp_dir dir;
    const int w = 64, h = 48, frames = 18;
    const made_stream s = make_stream(dir, h264, w, h, frames, synthetic_i420(w, h, frames));
    ASSERT_EQ(s.packets.size(), static_cast<std::size_t>(frames));
    ASSERT_TRUE(s.packets[6].key && s.packets[12].key && !s.packets[7].key);

    video_format_tracker tracker;
    video_codec_holder holder(decoder_option_ffmpeg, {});
    // Starts on packet 1: refused until the key frame at 6; then packet 8 goes missing, so
    // 9 to 11 are refused until the key frame at 12.
    std::vector<std::size_t> order = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14};
    decode_run run;
    {
        std::vector<std::size_t> first_part = {1, 2, 3, 4, 5, 6, 7};
        // The first picture expected is number 6, because packets 1 to 5 depend on a key frame
        // that was never fed.
        run = decode_and_compare(tracker, holder, s, fourcc::H264, first_part, 6, {fourcc::UYVY},
                                 "start");
        EXPECT_EQ(run.refused, 5);
        EXPECT_EQ(run.decoded, 2);
    }
    {
        // The gap: nothing from 9 to 11 reaches the decoder.
        std::vector<std::size_t> gap = {9, 10, 11};
        run = decode_and_compare(tracker, holder, s, fourcc::H264, gap, 0, {fourcc::UYVY}, "gap");
        EXPECT_EQ(run.refused, 3);
        EXPECT_EQ(run.decoded, 0);
        std::vector<std::size_t> after = {12, 13, 14};
        // Decoding resumes at reference frame 12, so the first picture is matched by timecode and
        // content against that frame, not against the one after 7.
        run = decode_and_compare(tracker, holder, s, fourcc::H264, after, 12, {fourcc::UYVY},
                                 "after");
        EXPECT_EQ(run.refused, 0);
        EXPECT_EQ(run.decoded, 3);
    }

    // A new size re-creates the decoder, which then decodes the new stream from its key frame.
    const int w2 = 96, h2 = 64, frames2 = 6;
    const made_stream bigger =
        make_stream(dir, h264, w2, h2, frames2, synthetic_i420(w2, h2, frames2));
    ASSERT_EQ(bigger.packets.size(), static_cast<std::size_t>(frames2));
    // The same tracker and holder go on, now with 96 x 64 pictures and sequence numbers starting
    // again at 100; the key frame in packet 0 lets the stream be accepted.
    run = decode_and_compare(tracker, holder, bigger, fourcc::H264, all_packets(bigger), 0,
                             {fourcc::BGRA, fourcc::UYVY}, "resized");
    EXPECT_EQ(run.refused, 0);
    EXPECT_EQ(run.decoded, frames2);
}

TEST(FfmpegVideoStream, DamagedPacketsAreRefusedWithoutHarm) {
    temp_dir dir;
    const int w = 64, h = 48, frames = 6;
    const made_stream s = make_stream(dir, h264, w, h, frames, synthetic_i420(w, h, frames));
    ASSERT_EQ(s.packets.size(), static_cast<std::size_t>(frames));
    // No tracker here: the damaged frames go straight to the holder, so its own checks have to
    // refuse them.
    video_codec_holder holder(decoder_option_ffmpeg, {});
    video_frame_header in;
    in.fourcc = fourcc::H264;
    in.width = w;
    in.height = h;
    auto first = wrap(s.packets[0], 1, 0, fourcc::H264);
    video_frame_header out;
    ASSERT_TRUE(holder.decode(out, in, first.data(), first.size()));
    // This picture is deliberately left unfetched, to see whether it survives the refused frames
    // below.
    ASSERT_FALSE(out.is_zero());

    // Truncated header, a payload size past the end, an empty payload: refused, out zero.
    std::vector<std::uint8_t> short_frame(first.begin(), first.begin() + 20);
    auto past_end = wrap(s.packets[1], 2, 1, fourcc::H264);
    past_end[36] = 0xFF;
    past_end[37] = 0xFF;
    // Has no coded bytes, so wrapping it gives a frame with nothing to decode.
    coded_packet empty;
    auto no_payload = wrap(empty, 2, 1, fourcc::H264);
    for (auto* bad : {&short_frame, &past_end, &no_payload}) {
        video_frame_header refused;
        EXPECT_FALSE(holder.decode(refused, in, bad->data(), bad->size()));
        EXPECT_TRUE(refused.is_zero());
    }
    // The decoder still works: the waiting picture is written, and the next packet decodes.
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(2 * w) * h);
    video_frame_header request = out;
    request.fourcc = fourcc::UYVY;
    video_frame_header next;
    EXPECT_TRUE(holder.get_output(next, request, picture.data(), 2 * w));
    // The undamaged packet 1 reuses the sequence number of its damaged copies.
    auto second = wrap(s.packets[1], 2, 1, fourcc::H264);
    EXPECT_TRUE(holder.decode(out, in, second.data(), second.size()));
    EXPECT_FALSE(out.is_zero());

    // A request of another size, or a layout the picture cannot take, is refused.
    request = out;
    // Each refusal starts from a fresh copy of the valid header, so exactly one field is wrong:
    // first the width, 32 instead of 64, then the layout.
    request.width = w / 2;
    EXPECT_FALSE(holder.get_output(next, request, picture.data(), 2 * w));
    request = out;
    request.fourcc = fourcc::PA16;
    EXPECT_FALSE(holder.get_output(next, request, picture.data(), 2 * w));
}

TEST(FfmpegVideoStream, DecodesOnlyWhenTheOptionsAllowFfmpeg) {
    temp_dir dir;
    const int w = 64, h = 48, frames = 1;
    const made_stream s = make_stream(dir, h264, w, h, frames, synthetic_i420(w, h, frames));
    ASSERT_EQ(s.packets.size(), 1u);
    struct fixture {
        std::uint64_t options;
        bool decodes;
    };
    // Only the ffmpeg bit decides the outcome; the hardware and software bits neither enable
    // decoding alone nor prevent it when combined with that bit.
    const fixture cases[] = {
        {0, false},
        {decoder_option_software, false},
        {decoder_option_hardware | decoder_option_software, false},
        {decoder_option_ffmpeg, true},
        {decoder_option_ffmpeg | decoder_option_hardware | decoder_option_software, true}};
    for (const auto& f : cases) {
        // A new holder per case, so no decoder made under earlier options can be reused. The GPU
        // preference must not change the result.
        video_codec_holder holder(f.options, {{"any GPU", preferred_gpu::substring}});
        auto frame = wrap(s.packets[0], 1, 0, fourcc::H264);
        video_frame_header in;
        in.fourcc = fourcc::H264;
        in.width = w;
        in.height = h;
        video_frame_header out;
        EXPECT_EQ(holder.decode(out, in, frame.data(), frame.size()), f.decodes) << f.options;
        // With the ffmpeg bit missing, the holder must end up with no codec at all, not with one
        // that merely fails to decode.
        EXPECT_EQ(holder.has_codec(), f.decodes) << f.options;
    }
}

}  // namespace
