// Text helpers shared by the runtime: list splitting, printf into a string, the natural
// case-insensitive order of source names, FNV-1a hashes, base64 decoding, XML-text
// escaping and the XML well-formedness check.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::core {

// Comma-separated items; an item in double quotes may hold commas. Blanks before an item
// are dropped, empty items never appear.
std::vector<std::string> split_quoted_list(const char* text, size_t length);
std::vector<std::string> split_quoted_list_str(std::string_view text);

// The pieces between separators, empty pieces included; an empty text gives no piece.
std::vector<std::string> split_on_char(std::string_view text, char separator);

std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char* format, va_list args);

// -1, 0 or 1: case-insensitive order in which runs of digits compare as numbers
// ("Cam 9" < "cam 10", "cam 007" == "CAM 7").
int natural_compare_nocase(const char* a, const char* b);

constexpr uint32_t fnv1a32_offset_basis = 2166136261u;
constexpr uint64_t fnv1a64_offset_basis = 14695981039346656037ull;

// FNV-1a from a given start value, so that hashes can be chained.
uint32_t fnv1a32(const void* bytes, size_t length, uint32_t start);
uint64_t fnv1a64_str(const char* text, uint64_t start);

// Standard base64 alphabet; the first character outside it ("=", a blank, the end) ends
// the input. A single leftover character is ignored.
std::vector<uint8_t> base64_decode(const char* text);
std::string base64_encode(const void* bytes, size_t length);

// The plain form of a protected plugin source entry: the bytes as they are.
std::vector<uint8_t> url_payload_decipher(const std::vector<uint8_t>& bytes, const char* key,
                                          int flag);

// Text made safe for XML character data and attribute values (& < > " ').
std::string xml_escape(std::string_view text);

// Deepest element nesting that any XML text is allowed to reach before it is parsed; the
// parser recurses per level, so deeper input from outside is refused, never parsed.
constexpr int xml_max_depth = 256;

// True when the element nesting of the text stays within max_depth. The text is read with
// the parser's own character classes and grammar (a quote opens a value only after '=';
// comments, CDATA, processing instructions and document types as the parser skips them;
// the first NUL ends the text), so the count is the parser's recursion. A text the parser
// rejects at some point passes when it is within the limit up to there. A null text passes.
bool xml_depth_within(std::string_view text, int max_depth = xml_max_depth);
bool xml_depth_within(const char* text, int max_depth = xml_max_depth);

// True when the text parses as XML (a UTF-8 byte-order mark skipped); false for null and
// for text nested deeper than xml_max_depth.
bool xml_is_well_formed(const char* text);

}  // namespace qiv::core
