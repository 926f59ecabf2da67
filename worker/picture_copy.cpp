// Packs a captured picture into rows of exactly width * 4 bytes.
#include "picture_copy.hpp"

#include <cstring>
#include <limits>

namespace tolvrane {

namespace {
constexpr std::uint64_t kBytesPerPixel = 4;
}

std::vector<std::uint8_t> copy_packed_picture(const std::uint8_t* data, std::int32_t width,
                                              std::int32_t height, std::int32_t bytes_per_row) {
    if (data == nullptr || width <= 0 || height <= 0 || bytes_per_row <= 0) {
        return {};
    }
    const std::uint64_t row = static_cast<std::uint64_t>(width) * kBytesPerPixel;
    const std::uint64_t stride = static_cast<std::uint64_t>(bytes_per_row);
    if (stride < row) {
        return {};  // rows would overlap and the last one would run past the buffer
    }
    // row < 2^33 and height < 2^31: the product fits in 64 bits.
    const std::uint64_t total = row * static_cast<std::uint64_t>(height);
    if (total > std::numeric_limits<std::size_t>::max() / 2) {
        return {};
    }
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(total));
    if (stride == row) {
        std::memcpy(packed.data(), data, packed.size());
        return packed;
    }
    for (std::uint64_t r = 0; r < static_cast<std::uint64_t>(height); ++r) {
        std::memcpy(packed.data() + r * row, data + r * stride, static_cast<std::size_t>(row));
    }
    return packed;
}

}  // namespace tolvrane
