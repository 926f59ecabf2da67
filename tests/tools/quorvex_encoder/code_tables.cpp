// The test encoder's own copy of the Quorvex code tables.
#include "tools/quorvex_encoder/code_tables.hpp"

#include <map>
#include <utility>
#include <vector>

namespace qvx_enc {
namespace {

// prefix followed by v as four bits, most significant first.
std::string grouped(const char* prefix, int v) {
    std::string s = prefix;
    // Only the low four bits of v are used, so callers keep it within 0..15: prefix "0000000001"
    // with v = 5 gives "00000000010101".
    for (int b = 3; b >= 0; --b)
        s += ((v >> b) & 1) ? '1' : '0';
    return s;
}

// Fills a map from (run, level magnitude) to code. Pairs left out have no code, which is what
// makes put_ac fall back to an escape.
std::map<std::pair<int, int>, std::string> build_ac() {
    std::map<std::pair<int, int>, std::string> t;
    // The position in the list sets the level: the first code is for level 1, the second for level
    // 2.
    auto run_levels = [&](int run, std::vector<std::string> codes) {
        for (size_t i = 0; i < codes.size(); ++i)
            t[{run, static_cast<int>(i) + 1}] = codes[i];
    };
    run_levels(0, {"10", "110", "0111", "11100", "11101", "000101", "000100", "1111011", "1111100",
                   "00100011", "00100010", "11111010", "11111011", "11111110", "11111111"});
    // The suffix counts down as the level rises: level 16 ends in 1111 and level 31 in 0000.
    for (int level = 16; level <= 31; ++level)
        t[{0, level}] = grouped("0000000001", 31 - level);
    for (int level = 32; level <= 40; ++level)
        t[{0, level}] = grouped("00000000001", 40 - level);
    run_levels(
        1, {"010", "00110", "1111001", "00100111", "00100000", "0000000010110", "0000000010101"});
    // Shares its prefix with run 0, levels 32 to 40. Those take suffixes 8 down to 0 and these
    // take 15 down to 9, so no code is used twice.
    for (int level = 8; level <= 14; ++level)
        t[{1, level}] = grouped("00000000001", 23 - level);
    // The twelve-digit prefix is split among several groups: suffixes 3 to 0 here, 4 for run 6
    // level 3, 10 to 5 for level 2 of runs 11 to 16, and 15 to 11 for runs 27 to 31. Changing one
    // range can make it collide with another.
    for (int level = 15; level <= 18; ++level)
        t[{1, level}] = grouped("000000000001", 18 - level);
    t[{1, 19}] = "0000000011000";
    t[{1, 20}] = "0000000010111";
    run_levels(2,
               {"00101", "0000111", "11111100", "0000001100", "0000000010100", "000000011000",
                "000000010100", "000000010011", "000000010000", "0000000011010", "0000000011001"});
    run_levels(3, {"00111", "00100110", "000000011100", "0000000010011", "000000011011"});
    run_levels(4, {"000110", "11111101", "000000010010", "000000011101"});
    run_levels(5, {"000111", "000000100", "0000000010010"});
    run_levels(6, {"0000110", "000000011110", grouped("000000000001", 4)});
    run_levels(7, {"0000100", "000000010101"});
    run_levels(8, {"0000101", "000000010001"});
    run_levels(9, {"1111000", "0000000010001"});
    run_levels(10, {"1111010", "0000000010000"});
    run_levels(11, {"00100001"});
    run_levels(12, {"00100101"});
    run_levels(13, {"00100100"});
    run_levels(14, {"000000101"});
    run_levels(15, {"000000111"});
    run_levels(16, {"0000001101"});
    for (int run = 11; run <= 16; ++run)
        t[{run, 2}] = grouped("000000000001", 21 - run);
    const char* level1[] = {"000000011111",  "000000011010",  "000000011001",  "000000010111",
                            "000000010110",  "0000000011111", "0000000011110", "0000000011101",
                            "0000000011100", "0000000011011"};  // runs 17..26
    for (int run = 17; run <= 26; ++run)
        t[{run, 1}] = level1[run - 17];
    for (int run = 27; run <= 31; ++run)
        t[{run, 1}] = grouped("000000000001", 42 - run);
    return t;
}

}  // namespace

// The size indexes the table directly, so it must lie in 0..11. Size 0, an unchanged DC, has a
// code of its own.
const std::string& dc_size_code(bool chroma, int size) {
    static const std::string luma[12] = {"100",     "00",       "01",        "101",
                                         "110",     "1110",     "11110",     "111110",
                                         "1111110", "11111110", "111111110", "111111111"};
    static const std::string chroma_codes[12] = {
        "00",     "01",      "10",       "110",       "1110",       "11110",
        "111110", "1111110", "11111110", "111111110", "1111111110", "1111111111"};
    return chroma ? chroma_codes[size] : luma[size];
}

const std::string& ac_code(int run, int level) {
    // Built on the first call and kept, so the returned references stay valid; none is static for
    // the same reason. The level is a magnitude, as the sign is written separately by put_ac.
    static const auto table = build_ac();
    static const std::string none;
    const auto it = table.find({run, level});
    return it == table.end() ? none : it->second;
}

}  // namespace qvx_enc
