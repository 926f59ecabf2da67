// Intra-frame codec pictures reach their decoder through the tracker and the holder, and a
// change between kinds re-creates the decoder each time.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/quorvex_port/decompress_port.hpp"
#include "codecs/video_codec_holder.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace {

using namespace Processing::QIV::Codecs;

std::vector<std::uint8_t> intra_frame(int w, int h) {
    qvx_enc::picture422 picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.y[y * w + x] = static_cast<std::uint8_t>(30 + x + 2 * y);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < picture.chroma_width(); ++x) {
            picture.cb[y * picture.chroma_width() + x] = static_cast<std::uint8_t>(100 + x);
            picture.cr[y * picture.chroma_width() + x] = static_cast<std::uint8_t>(160 - y);
        }
    return qvx_enc::encode(picture, qvx_enc::options{}).bytes;
}

TEST(IntraThroughHolder, DecodesLikeTheDecompressPortItself) {
    const int w = 64, h = 32;
    auto frame = intra_frame(w, h);
    video_frame_header in;
    in.fourcc = fourcc::QVX2;
    in.width = w;
    in.height = h;
    const std::int64_t stride = 2 * w;

    // The port on its own.
    auto copy = frame;
    details::video_codec_impl::quorvex::decompress_port port(in, copy.data(), copy.size(),
                                                             decoder_option_ffmpeg);
    ASSERT_TRUE(port.accepted());
    video_frame_header out;
    ASSERT_TRUE(port.submit(out, in, copy.data(), copy.size()));
    std::vector<std::uint8_t> direct(static_cast<std::size_t>(stride) * h);
    video_frame_header request = out;
    video_frame_header next;
    ASSERT_TRUE(port.get_output(next, request, direct.data(), stride));

    // The same frame through tracker and holder, twice, with a long-GOP format between.
    video_format_tracker tracker;
    video_codec_holder holder(decoder_option_ffmpeg, {});
    for (int round = 0; round < 2; ++round) {
        copy = frame;
        ASSERT_TRUE(tracker.accept(in, copy.data(), copy.size()));
        ASSERT_TRUE(holder.decode(out, in, copy.data(), copy.size()));
        EXPECT_EQ(out.fourcc, fourcc::UYVY);
        std::vector<std::uint8_t> through(direct.size(), 0);
        request = out;
        ASSERT_TRUE(holder.get_output(next, request, through.data(), stride));
        EXPECT_EQ(through, direct) << "round " << round;

        // A long-GOP frame that is not a key frame: the tracker refuses the new format.
        video_frame_header gop = in;
        gop.fourcc = fourcc::H264;
        compressed_frame_header header;
        header.header_size = 44;
        header.payload_size = 1;
        std::vector<std::uint8_t> packet(45, 0);
        header.write(packet.data());
        EXPECT_FALSE(tracker.accept(gop, packet.data(), packet.size()));
        // The holder, handed it anyway, makes the long-GOP decoder, which takes the packet
        // without a picture to show; the next intra frame makes the intra decoder again.
        EXPECT_TRUE(holder.decode(out, gop, packet.data(), packet.size()));
        EXPECT_TRUE(out.is_zero());
    }
}

}  // namespace
