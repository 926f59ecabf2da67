// Size and nesting guards applied to peers' XML before it is parsed.
#include "discovery/xml_message.hpp"

namespace qiv::reference::mdns {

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
