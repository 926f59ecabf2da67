// Size and nesting guards applied to peers' XML before it is parsed.
#include "discovery/xml_message.hpp"

namespace qiv::reference::mdns {

std::vector<char> xml_parse_buffer(std::string_view text) {
    if (!xml_depth_within(text, max_xml_depth))
        return {};
    std::vector<char> buffer(text.begin(), text.end());
    // Even an empty text yields one byte here, so an empty vector can only mean that the nesting
    // check failed.
    buffer.push_back('\0');
    return buffer;
}

}  // namespace qiv::reference::mdns

namespace qiv::reference::mdns {

bool parse_port_number(std::string_view text, int64_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Tested after each digit, so a long run of digits cannot overflow the 64-bit magnitude.
        // The extra 1 lets 2147483648 through for the negative case.
        if (magnitude > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (digits == 0)
        return false;
    const int64_t signed_value = negative ? -magnitude : magnitude;
    // Without a minus sign, 2147483648 passes the loop and is refused here.
    if (signed_value > INT32_MAX || signed_value < INT32_MIN)
        return false;
    value = signed_value;
    return true;
}

bool parse_port_text(std::string_view text, uint16_t& port) {
    int64_t value = 0;
    if (!parse_port_number(text, value))
        return false;
    // The unsigned cast wraps a negative value modulo 2^64 before the mask, so "-1" gives port
    // 65535.
    port = static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xFFFFu);
    return true;
}

}  // namespace qiv::reference::mdns
