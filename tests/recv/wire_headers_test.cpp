// Reading media header extensions: fields only when they fit, texts bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <qivlib.h>

#include "recv/wire_headers.hpp"

namespace qr = qiv::reference::recv;
namespace fcc = Processing::QIV::Codecs::fourcc;

namespace {

// Writes the value's bytes in host order at a byte offset, zero-filling any growth. An offset
// inside the vector overwrites in place and keeps the length, which lets a test alter one field of
// a finished extension. memcpy avoids any alignment demand on the offset.
template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value)
        bytes.resize(offset + sizeof value);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Builds a 56-byte extension: the last field, the timestamp, takes bytes 48 to 55, and metadata
// text is appended from byte 56.
std::vector<uint8_t> video_extension() {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, fcc::A264);
    put<int32_t>(ext, 4, 1280);
    put<int32_t>(ext, 8, 720);
    put<int32_t>(ext, 12, 50);
    put<int32_t>(ext, 16, 1);
    put<float>(ext, 20, 1.5f);
    put<int32_t>(ext, 24, 3);
    put<int32_t>(ext, 28, 0);
    put<int64_t>(ext, 32, 77);
    put<int64_t>(ext, 40, 1234);
    put<int64_t>(ext, 48, 5678);
    return ext;
}

}  // namespace

TEST(WireHeaders, VideoByVersion) {
    auto ext = video_extension();
    const char meta[] = "<m/>";
    // sizeof counts the terminating NUL, so five bytes are added and the reader must stop at the
    // NUL to return four characters.
    ext.insert(ext.end(), meta, meta + sizeof meta);
    const auto v3 = qr::read_video_header(ext.data(), ext.size(), 3, 999);
    EXPECT_EQ(v3.descriptor.fourcc, fcc::A264);
    EXPECT_EQ(v3.descriptor.width, 1280);
    EXPECT_EQ(v3.descriptor.frame_kind, 3);
    // Zero shows that the field was really read, since its default is 1.
    EXPECT_EQ(v3.descriptor.wire_flag, 0);
    EXPECT_EQ(v3.descriptor.has_alpha, 1);
    EXPECT_EQ(v3.descriptor.timestamp, 5678);
    EXPECT_TRUE(v3.has_timestamp);
    EXPECT_EQ(v3.metadata, "<m/>");
    EXPECT_EQ(v3.descriptor.data_size, 999u);

    // The same bytes read as version 2: timestamp and metadata are present but must be ignored, so
    // length alone does not decide.
    const auto v2 = qr::read_video_header(ext.data(), ext.size(), 2, 0);
    EXPECT_FALSE(v2.has_timestamp);
    EXPECT_TRUE(v2.metadata.empty());
}

TEST(WireHeaders, ShortAndOddExtensions) {
    auto ext = video_extension();
    // A version-3 header whose extension stops before the timestamp.
    const auto cut = qr::read_video_header(ext.data(), 50, 3, 0);
    // Fifty bytes hold the timecode at 40 to 47 but only two of the timestamp's eight bytes, so it
    // counts as absent.
    EXPECT_FALSE(cut.has_timestamp);
    EXPECT_EQ(cut.descriptor.timecode, 1234);
    const auto tiny = qr::read_video_header(ext.data(), 6, 3, 0);
    EXPECT_EQ(tiny.descriptor.fourcc, fcc::A264);
    // Six bytes cover the fourcc and half of the width; a partly present field stays 0 rather than
    // being read in part.
    EXPECT_EQ(tiny.descriptor.width, 0);
    // Metadata without a NUL ends at the extension's end.
    ext.resize(56);
    ext.push_back('<');
    ext.push_back('x');
    EXPECT_EQ(qr::read_video_header(ext.data(), ext.size(), 3, 0).metadata, "<x");
    // Out-of-range kind and flag keep their defaults.
    auto odd = video_extension();
    // Both values are overwritten in place, so the length stays valid and only the range check can
    // reject them.
    put<int32_t>(odd, 24, 9);
    put<int32_t>(odd, 28, 5);
    const auto h = qr::read_video_header(odd.data(), odd.size(), 3, 0);
    EXPECT_EQ(h.descriptor.frame_kind, 0);
    EXPECT_EQ(h.descriptor.wire_flag, 1);
}

// Reads one 32-byte extension as version 1 and as version 2; only the latter may report the
// timestamp at offset 24.
TEST(WireHeaders, Audio) {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, fcc::Opus);
    put<int32_t>(ext, 4, 960);
    put<int32_t>(ext, 8, 2);
    put<int32_t>(ext, 12, 48000);
    put<int64_t>(ext, 16, 11);
    put<int64_t>(ext, 24, 22);
    const auto v1 = qr::read_audio_header(ext.data(), ext.size(), 1, 100);
    EXPECT_EQ(v1.descriptor.samples, 960);
    EXPECT_FALSE(v1.has_timestamp);
    const auto v2 = qr::read_audio_header(ext.data(), ext.size(), 2, 100);
    EXPECT_TRUE(v2.has_timestamp);
    EXPECT_EQ(v2.descriptor.timestamp, 22);
    const auto cut = qr::read_audio_header(ext.data(), 10, 2, 100);
    // Ten bytes end in the middle of the channel count at 8 to 11, so it stays 0.
    EXPECT_EQ(cut.descriptor.channels, 0);
}

TEST(WireHeaders, KeyFrameFlag) {
    std::vector<uint8_t> data(44, 0);
    EXPECT_FALSE(qr::compressed_key_frame(data.data(), data.size()));
    data[32] = 1;
    EXPECT_TRUE(qr::compressed_key_frame(data.data(), data.size()));
    // Byte 32 is still set and inside the 35 bytes, yet the answer is false: data too short for
    // the header never counts as a key frame.
    EXPECT_FALSE(qr::compressed_key_frame(data.data(), 35));
    EXPECT_TRUE(qr::is_long_gop(fcc::H264, false));
    // The fourcc's case matters: uppercase H264 is long-GOP even with the flag false, lowercase
    // h264 only with it true, and QVX2 not even then.
    EXPECT_FALSE(qr::is_long_gop(QIVLIB_FOURCC('h', '2', '6', '4'), false));
    EXPECT_TRUE(qr::is_long_gop(QIVLIB_FOURCC('h', '2', '6', '4'), true));
    EXPECT_FALSE(qr::is_long_gop(fcc::QVX2, true));
}
