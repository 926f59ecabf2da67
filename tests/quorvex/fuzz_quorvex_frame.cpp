// Arbitrary frames, formats, sizes, layouts and field kinds through the Quorvex decompress port.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/quorvex_port/decompress_port.hpp"

using namespace Processing::QIV::Codecs;
using details::video_codec_impl::quorvex::decompress_port;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first six bytes choose the parameters and the rest is the frame, which may be empty.
    if (size < 6)
        return 0;
    static const uint32_t layouts[] = {fourcc::UYVY, fourcc::UYVA,  fourcc::P216, fourcc::PA16,
                                       fourcc::BGRA, fourcc::RGB24, fourcc::NV12, fourcc::UYVY};
    static const uint32_t formats[] = {fourcc::QVX2, fourcc::QVX0, fourcc::QVX4, fourcc::QVX7,
                                       fourcc::QVX9};
    video_frame_header in;
    in.fourcc = formats[data[5] % 5];
    in.width = 1 + (data[0] | ((data[1] & 1) << 8));  // up to 512
    in.height = 1 + (data[2] & 127);
    // Bits 0-1 of this byte give the frame kind and bits 2-4 the layout; three bits cannot index
    // past the eight layouts.
    in.frame_kind = data[3] & 3;
    const uint32_t layout = layouts[(data[3] >> 2) & 7];
    // The stride runs from 8 * width - 8 to 8 * width + 7, so it is never negative, even for width
    // 1.
    const int64_t stride = 8 * int64_t{in.width} + (data[4] & 15) - 8;  // sometimes too small
    data += 6;
    size -= 6;
    std::vector<uint8_t> frame(data, data + size);  // exact size: ASan sees any over-read
    decompress_port port(in, frame.data(), frame.size(), 0);
    video_frame_header out;
    if (!port.accepted() || !port.submit(out, in, frame.data(), frame.size()))
        return 0;
    // The output request keeps the size and frame kind of the input and changes the layout alone.
    video_frame_header request = in;
    request.fourcc = layout;
    // Each line has one byte more than the largest stride, and there is room for three planes of
    // full height.
    std::vector<uint8_t> destination(static_cast<size_t>(8 * in.width + 8) * in.height * 3);
    port.get_output(out, request, destination.data(), stride);
    return 0;
}
