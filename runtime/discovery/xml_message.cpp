#include "discovery/xml_message.hpp"

namespace qiv::reference::mdns {
namespace {

// Position just past `terminator` at or after `from`, or the end of the text.
size_t skip_past(std::string_view text, size_t from, std::string_view terminator) {
    size_t at = text.find(terminator, from);
    return at == std::string_view::npos ? text.size() : at + terminator.size();
}

// Position just past the '>' that closes the tag starting at `from`, honouring quoted
// attribute values; `self_closing` tells whether the tag ended with "/>".
size_t skip_tag(std::string_view text, size_t from, bool& self_closing) {
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            self_closing = i > from && text[i - 1] == '/';
            return i + 1;
        }
    }
    self_closing = false;
    return text.size();
}

}  // namespace

bool xml_depth_within(std::string_view text, int limit) {
    int depth = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i = skip_past(text, i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skip_past(text, i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skip_past(text, i + 2, "?>");
        } else if (rest.starts_with("<!DOCTYPE") && rest.size() > 9 &&
                   (rest[9] == ' ' || rest[9] == '\t' || rest[9] == '\n' || rest[9] == '\r')) {
            // A bracketed internal subset may hold '>' characters.
            size_t j = i + 10;
            while (j < text.size() && text[j] != '>') {
                if (text[j] == '[') {
                    int brackets = 1;
                    for (++j; j < text.size() && brackets > 0; ++j) {
                        if (text[j] == '[')
                            ++brackets;
                        else if (text[j] == ']')
                            --brackets;
                    }
                } else {
                    ++j;
                }
            }
            i = j < text.size() ? j + 1 : text.size();
        } else if (rest.starts_with("<!")) {
            i = skip_past(text, i + 2, ">");
        } else if (rest.starts_with("</")) {
            if (depth > 0)
                --depth;
            i = skip_past(text, i + 2, ">");
        } else {
            bool self_closing = false;
            i = skip_tag(text, i + 1, self_closing);
            if (!self_closing && ++depth > limit)
                return false;
        }
    }
    return true;
}

std::vector<char> xml_parse_buffer(std::string_view text) {
    if (!xml_depth_within(text, max_xml_depth))
        return {};
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

}  // namespace qiv::reference::mdns

namespace qiv::reference::mdns {

bool parse_port_text(std::string_view text, uint16_t& port) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > 65535)
            return false;
    }
    if (digits == 0 || (negative && value != 0))
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace qiv::reference::mdns
