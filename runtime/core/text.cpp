// Text helpers: list splitting, formatting, natural name order, hashes, base64 and XML checks.
#include "core/text.hpp"

#include <rapidxml/rapidxml.hpp>

#include "core/xml_document.hpp"

#include <cstdio>
#include <cstring>

namespace qiv::core {

// A small state machine: terminator is 0 between items, '"' inside a quoted item and ',' inside a
// plain one. The text a b, "c,d" gives the items a b and c,d: the comma after b ends the first,
// the quote opens the second, and the comma within it is ordinary text.
std::vector<std::string> split_quoted_list(const char* text, size_t length) {
    std::vector<std::string> items;
    std::string item;
    char terminator = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // Both conditions are needed: just after an opening quote the item is still empty, yet
        // blanks and commas there already belong to it.
        if (item.empty() && terminator == 0) {
            if (c == ' ' || c == ',')
                continue;
            if (c == '"') {
                terminator = '"';
            } else {
                terminator = ',';
                item.push_back(c);
            }
            continue;
        }
        if (c == terminator) {
            if (!item.empty())
                items.push_back(std::move(item));
            // A moved-from string has an unspecified value, and the test at the top of the loop
            // relies on the item being empty.
            item.clear();
            terminator = 0;
            continue;
        }
        item.push_back(c);
    }
    // The last plain item has no comma after it, and an unclosed quote ends here too, so what was
    // collected is still delivered.
    if (!item.empty())
        items.push_back(std::move(item));
    return items;
}

std::vector<std::string> split_quoted_list_str(std::string_view text) {
    return split_quoted_list(text.data(), text.size());
}

std::vector<std::string> split_on_char(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, end - start));
        // start may now equal the text's size; find then reports npos and substr gives an empty
        // piece, so "a," yields "a" and "".
        start = end + 1;
    }
}

// Formats twice: the first pass only measures, the second writes into a string of that size. The
// caller's args are used up by the second pass, so the caller may only va_end them afterwards.
std::string string_vprintf(const char* format, va_list args) {
    va_list measure;
    // The measuring pass consumes its argument list, so it works on a copy and leaves args intact
    // for the real one.
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative count is a formatting error and zero is empty output; both return an empty
    // string.
    if (needed <= 0)
        return {};
    // vsnprintf needs room for its terminator, hence one extra character. The loop after the call
    // removes it, along with any NUL the format itself put at the end.
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

std::string string_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = string_vprintf(format, args);
    va_end(args);
    return out;
}

namespace {

// Characters are taken as signed bytes, so bytes from 0x80 order before ASCII.
int lower_signed(char c) {
    // The explicit cast gives the same order on platforms where plain char is unsigned: byte 0xE9
    // becomes -23 and sorts before 'A'.
    const auto s = static_cast<signed char>(c);
    return (s >= 'A' && s <= 'Z') ? s + ('a' - 'A') : s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int natural_compare_nocase(const char* a, const char* b) {
    for (;;) {
        if (*a == '\0')
            return *b == '\0' ? 0 : -1;
        if (*b == '\0')
            return 1;
        const int la = lower_signed(*a);
        const int lb = lower_signed(*b);
        if (la == lb) {
            ++a;
            ++b;
            continue;
        }
        if (!is_digit(*a) || !is_digit(*b))
            return la > lb ? 1 : -1;
        while (*a == '0')
            ++a;
        while (*b == '0')
            ++b;
        size_t na = 0;
        size_t nb = 0;
        while (is_digit(a[na]))
            ++na;
        while (is_digit(b[nb]))
            ++nb;
        // Without leading zeros the longer run is the larger number, and equal lengths are decided
        // by the first differing digit. Nothing is converted to an integer, so long runs cannot
        // overflow. For "cam 9" and "cam 10" the lengths are 1 and 2, which gives -1.
        if (na != nb)
            return na > nb ? 1 : -1;
        for (size_t i = 0; i < na; ++i) {
            if (a[i] != b[i])
                return a[i] > b[i] ? 1 : -1;
        }
        a += na;
        b += nb;
    }
}

// Each byte is xored in before the multiplication, which wraps modulo 2^32. A length of zero
// returns start unchanged, and passing one result as the next start equals hashing the joined
// bytes.
uint32_t fnv1a32(const void* bytes, size_t length, uint32_t start) {
    uint32_t h = start;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// The terminating NUL is not hashed, so chained texts leave no boundary: "ab" then "c" hashes like
// "a" then "bc". The text must not be null.
uint64_t fnv1a64_str(const char* text, uint64_t start) {
    uint64_t h = start;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0; ++p) {
        h ^= *p;
        h *= 1099511628211ull;
    }
    return h;
}

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Also the answer for NUL and '=', which is what stops the decoder's loop.
    return -1;
}

}  // namespace

std::vector<uint8_t> base64_decode(const char* text) {
    std::vector<uint8_t> out;
    if (text == nullptr)
        return out;
    // Collects six bits per character; four characters make 24 bits, written out as three bytes,
    // highest first.
    uint32_t bits = 0;
    int count = 0;
    for (const char* p = text; base64_value(*p) >= 0; ++p) {
        bits = (bits << 6) | static_cast<uint32_t>(base64_value(*p));
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A short last group holds 12 or 18 bits, of which the lowest 2 or 4 are padding and are
    // shifted away. "TQ" collects 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, the letter M.
    if (count == 2) {
        out.push_back(static_cast<uint8_t>(bits >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return out;
}

std::string base64_encode(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string out;
    // Every started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(base64_alphabet[(v >> 18) & 63]);
        out.push_back(base64_alphabet[(v >> 12) & 63]);
        out.push_back(base64_alphabet[(v >> 6) & 63]);
        out.push_back(base64_alphabet[v & 63]);
    }
    const size_t rest = length - i;
    // One or two bytes are left; they fill the high end of the 24 bits and the missing characters
    // become '='. The single byte 77 gives the values 19 and 16, so "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2)
            v |= uint32_t(p[i + 1]) << 8;
        out.push_back(base64_alphabet[(v >> 18) & 63]);
        out.push_back(base64_alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? base64_alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<uint8_t> url_payload_decipher(const std::vector<uint8_t>& bytes, const char*, int) {
    return bytes;
}

// Works in one pass over the input, so the '&' of an inserted entity is not escaped again. Text
// that is already escaped does get a second layer: "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

namespace {

// Reads a text the way rapidxml's recursive parser does, with the parser's own character
// tables and node grammar, to find how deep its element nesting takes the parser before
// the parser either finishes or stops at an error. Where the parser stops with an error
// the reading stops too: the parser never recurses past that point. Errors the parser
// finds without changing where the next node starts (entity references, mismatched
// closing names) are not looked for: reading on past them can only count more levels.
// Declarations and processing instructions are stepped over as plain "<?...?>", as the
// parser does unless asked for declaration nodes, which no caller is.
class xml_nesting_reader {
public:
    // The parser stops at the first NUL and steps over a UTF-8 byte-order mark.
    explicit xml_nesting_reader(std::string_view text) : text_(text.substr(0, text.find('\0'))) {
        if (text_.starts_with("\xEF\xBB\xBF"))
            pos_ = 3;
    }

    // False once the nesting goes deeper than max_depth.
    bool within(int max_depth) {
        // Depth counts the elements open at pos_. For "<a><b/></a>" it goes to 1 at a, stays 1
        // over the self-closed b and returns to 0, so a limit of 1 passes and 0 fails. The reading
        // advances pos_, so a reader serves one call.
        int depth = 0;
        while (true) {
            skip(tables::lookup_whitespace);
            const char c = at(pos_);
            if (c == '\0')
                return true;  // the end: fine at the top level, a parse error inside one
            if (c != '<') {
                if (depth == 0)
                    return true;  // "expected <"
                skip(tables::lookup_text);
                continue;
            }
            // At the top level there is nothing to close, so "</" falls through to node(), where
            // the empty element name makes it malformed. This keeps depth from going below zero.
            if (depth > 0 && at(pos_ + 1) == '/') {
                pos_ += 2;
                if (!closing_tag())
                    return true;
                --depth;
                continue;
            }
            ++pos_;
            switch (node()) {
                case node_kind::malformed:
                    return true;
                case node_kind::opens_element:
                    // The limit is inclusive: with 256, the 256th open element passes and the
                    // 257th ends the reading.
                    if (++depth > max_depth)
                        return false;
                    break;
                case node_kind::complete:
                    break;
            }
        }
    }

private:
    using tables = rapidxml::internal::lookup_tables<0>;
    enum class node_kind { complete, opens_element, malformed };

    // Reading past the end yields NUL, so look-ahead such as pos_ + 8 needs no bounds check of its
    // own.
    char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    // The tables hold zero for NUL, so each skip stops at the end of the text at the latest.
    void skip(const unsigned char (&table)[256]) {
        while (table[static_cast<unsigned char>(at(pos_))])
            ++pos_;
    }

    // Moves to just after the terminator, or leaves pos_ where it is when there is none.
    bool skip_past(std::string_view terminator) {
        const size_t found = text_.find(terminator, pos_);
        if (found == std::string_view::npos)
            return false;
        pos_ = found + terminator.size();
        return true;
    }

    // substr throws when pos_ lies beyond the text; the callers have already seen a '!' at pos_,
    // so it is inside.
    bool follows(std::string_view word) const { return text_.substr(pos_).starts_with(word); }

    // After "</": the name, blanks and '>'.
    bool closing_tag() {
        skip(tables::lookup_node_name);
        skip(tables::lookup_whitespace);
        if (at(pos_) != '>')
            return false;
        ++pos_;
        return true;
    }

    // After '<' of anything but a closing tag.
    node_kind node() {
        if (at(pos_) == '?') {
            ++pos_;
            return skip_past("?>") ? node_kind::complete : node_kind::malformed;
        }
        if (at(pos_) != '!')
            return element();
        if (follows("!--")) {
            // The '<' is already behind pos_, so 3 covers "!--". The search starts after those
            // dashes, so they cannot double as part of the closing "-->". Tags inside the comment
            // are passed over uncounted.
            pos_ += 3;
            return skip_past("-->") ? node_kind::complete : node_kind::malformed;
        }
        if (follows("![CDATA[")) {
            pos_ += 8;
            return skip_past("]]>") ? node_kind::complete : node_kind::malformed;
        }
        // The blank after the word is required and is the ninth character skipped below; without
        // it the text is treated as any other "<!...>" and ends at the first '>'.
        if (follows("!DOCTYPE") &&
            tables::lookup_whitespace[static_cast<unsigned char>(at(pos_ + 8))]) {
            pos_ += 9;
            return doctype() ? node_kind::complete : node_kind::malformed;
        }
        ++pos_;
        return skip_past(">") ? node_kind::complete : node_kind::malformed;
    }

    // To just past the '>' that ends a document type; its bracketed internal subset may
    // hold '>' and whole tags.
    bool doctype() {
        while (at(pos_) != '>') {
            if (at(pos_) == '\0')
                return false;
            if (at(pos_++) != '[')
                continue;
            // Starts behind the '[' with one bracket open and runs until the count is back to
            // zero, leaving pos_ after the matching ']'. In "r [<!ELEMENT r ANY>]>" the first '>'
            // is therefore passed over and the last one ends the document type.
            for (int brackets = 1; brackets > 0; ++pos_) {
                const char c = at(pos_);
                if (c == '\0')
                    return false;
                brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
            }
        }
        ++pos_;
        return true;
    }

    // A start tag: a name, then attributes; a quote opens a value only after '='.
    node_kind element() {
        const size_t name = pos_;
        skip(tables::lookup_node_name);
        // No name character after '<', as in "< a>", is where the parser gives up.
        if (pos_ == name)
            return node_kind::malformed;
        skip(tables::lookup_whitespace);
        while (tables::lookup_attribute_name[static_cast<unsigned char>(at(pos_))]) {
            skip(tables::lookup_attribute_name);
            skip(tables::lookup_whitespace);
            if (at(pos_) != '=')
                return node_kind::malformed;
            ++pos_;
            skip(tables::lookup_whitespace);
            const char quote = at(pos_);
            if (quote != '\'' && quote != '"')
                return node_kind::malformed;
            ++pos_;
            // Each table stops only at its own quote or at the end, so in <a t="x>y"> the inner
            // '>' does not close the tag, and the other kind of quote is plain data.
            skip(quote == '\'' ? tables::lookup_attribute_data_1 : tables::lookup_attribute_data_2);
            if (at(pos_) != quote)
                return node_kind::malformed;
            ++pos_;
            skip(tables::lookup_whitespace);
        }
        if (at(pos_) == '>') {
            ++pos_;
            return node_kind::opens_element;
        }
        if (at(pos_) == '/' && at(pos_ + 1) == '>') {
            pos_ += 2;
            return node_kind::complete;
        }
        return node_kind::malformed;
    }

    // Cut at the first NUL by the constructor, so a NUL from at() can only mean the end. It is a
    // view: the caller's text must outlive the reader.
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

bool xml_depth_within(std::string_view text, int max_depth) {
    return xml_nesting_reader(text).within(max_depth);
}

bool xml_depth_within(const char* text, int max_depth) {
    // The null test must come first, since a string_view cannot be built from a null pointer. The
    // explicit string_view selects the other overload; passing the pointer on would call this one
    // again.
    return text == nullptr || xml_depth_within(std::string_view(text), max_depth);
}

bool xml_is_well_formed(const char* text) {
    if (text == nullptr)
        return false;
    if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0)
        text += 3;
    // Must stay ahead of the parse, because the parser's recursion is bounded only by this check.
    // Passing it does not mean the text is well formed: broken text within the limit passes too
    // and is rejected by the parse.
    if (!xml_depth_within(text))
        return false;
    // rapidxml parses in place; work on a copy so the caller's text stays unchanged.
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    try {
        // rapidxml compares closing names only when asked to; without the validation flag
        // "<a></b>" would be accepted.
        new_xml_document()
            ->parse<rapidxml::parse_non_destructive | rapidxml::parse_validate_closing_tags>(
                copy.data());
        return true;
    } catch (const rapidxml::parse_error&) {
        // parse_error derives from std::exception, so it has to be caught first. Other failures
        // during the parse, such as running out of memory, also answer false.
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qiv::core
