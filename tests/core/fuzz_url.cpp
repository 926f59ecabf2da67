// Parses arbitrary text as a URL and builds it back; nothing may crash or read out of
// bounds, and a parsed URL must build to text that parses again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/url.hpp"

using Processing::QIV::Plugins::Lib::URL::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    parser url(std::string(reinterpret_cast<const char*>(data), size));
    try {
        url.parse();
    } catch (const parser::parse_error&) {
        return 0;
    }
    const std::string built = url.text();
    parser again(built);
    try {
        again.parse();
    } catch (const parser::parse_error&) {
        __builtin_trap();
    }
    return 0;
}
