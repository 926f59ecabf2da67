// Packs a captured 4-byte-per-pixel picture into rows of exactly width * 4 bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvrane {

// Copies height rows of width * 4 bytes, row r starting at data + r * bytes_per_row.
// Sizes are checked in 64-bit arithmetic; an empty buffer comes back when the picture
// cannot be copied safely (no data, a size of 0 or below, rows shorter than width * 4,
// or a size beyond what memory can hold).
std::vector<std::uint8_t> copy_packed_picture(const std::uint8_t* data, std::int32_t width,
                                              std::int32_t height, std::int32_t bytes_per_row);

}  // namespace tolvrane
