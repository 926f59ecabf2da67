// The XML nesting check against the parser it guards. Whenever the check lets a text
// through at the discovery depth (64), the parser reads it, with each set of flags the
// runtime parses with, on a thread whose stack only fits that depth: a text that takes the
// parser deeper crashes on the stack's guard page, and a parsed document deeper than the
// check allowed aborts.
// Depth comes from repetition, which short inputs cannot spell out: an input of the form
// head \x01 body \x01 tail is also read as head, 128 bodies and tail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/xml_parser_probe.hpp"

namespace {

constexpr int allowed_depth = 64;
constexpr int repeats = 2 * allowed_depth;
constexpr char repeat_mark = '\x01';
size_t stack_bytes = 0;

void check_and_parse(const std::string& text) {
    (void)qiv::core::xml_is_well_formed(text.c_str());
    if (qiv::core::xml_depth_within(text, allowed_depth))
        qiv::test::parse_on_fitting_stack(text, allowed_depth, stack_bytes);
}

// head + body x repeats + tail, or nothing when the input has no two marks.
std::string repeated(std::string_view input) {
    const size_t first = input.find(repeat_mark);
    const size_t second =
        first == std::string_view::npos ? first : input.find(repeat_mark, first + 1);
    if (second == std::string_view::npos)
        return {};
    std::string text(input.substr(0, first));
    const std::string_view body = input.substr(first + 1, second - first - 1);
    for (int i = 0; i < repeats; ++i)
        text += body;
    text += input.substr(second + 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stack_bytes = qiv::test::parser_stack_bytes(allowed_depth);
    std::fprintf(stderr, "fuzz_xml_check: the parser runs on %zu bytes of stack\n", stack_bytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_and_parse(std::string(input));
    if (const std::string text = repeated(input); !text.empty())
        check_and_parse(text);
    return 0;
}
