#pragma once
// Scratch buffers of the codec layer sized to the picture at hand.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Processing::QIV::Codecs {

// Makes `scratch` hold at least `need` bytes and returns them. A buffer more than twice
// the need is let go first, so one large picture does not keep its memory for the rest of
// the stream. Throws std::bad_alloc as a vector does when memory runs out.
inline std::uint8_t* fit_scratch(std::vector<std::uint8_t>& scratch, std::size_t need) {
    if (scratch.capacity() / 2 > need)
        std::vector<std::uint8_t>().swap(scratch);
    if (scratch.size() < need)
        scratch.resize(need);
    return scratch.data();
}

}  // namespace Processing::QIV::Codecs
