// Arbitrary frames and sizes into the Quorvex decoder.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvex/decompressor.hpp"

using namespace qiv::quorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const int width = 1 + (data[0] | ((data[1] & 1) << 8));  // up to 512
    const int height = 1 + (data[2] & 127);
    const int kind = (data[3] & 1) ? qvx_output_p216 : qvx_output_uyvy;
    const bool alpha = data[3] & 2;
    const bool progressive = !(data[3] & 4);
    data += 4;
    size -= 4;
    qvx_decompressor d;
    if (!d.setup(qvx_format_422, width, height, progressive))
        return 0;
    const int32_t stride = 4 * ((width + 1) / 2);
    std::vector<uint8_t> planes(static_cast<size_t>(stride) * height * 3);
    qvx_planes p;
    p.plane0 = planes.data();
    p.stride0 = stride;
    if (kind == qvx_output_p216) {
        p.plane1 = planes.data() + static_cast<size_t>(stride) * height;
        p.stride1 = stride;
    }
    if (alpha) {
        p.alpha = planes.data() + static_cast<size_t>(stride) * height * 2;
        p.alpha_stride = stride;
    }
    std::vector<uint8_t> frame(data, data + size);  // exact size: ASan sees any over-read
    d.decode_frame(frame.data(), frame.size(), p, kind);
    return 0;
}
