// The encoder's own copy of the Quorvex code tables, written out from the codec
// description independently of the decoder's tables.
#pragma once

#include <string>

namespace qvx_enc {

// Size code of a DC difference of `size` bits (0..11), in reading order.
const std::string& dc_size_code(bool chroma, int size);

// Run/level code without the sign bit, in reading order; empty when the pair has no code
// of its own and must be escaped.
const std::string& ac_code(int run, int level);

inline constexpr const char* eob_code = "0110";
inline constexpr const char* escape_code = "000001";

}  // namespace qvx_enc
