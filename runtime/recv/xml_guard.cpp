#include "recv/xml_guard.hpp"

namespace qiv::reference::recv {

bool xml_depth_within(std::string_view text, int limit) {
    int depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] != '<') continue;
        if (i + 1 >= n) break;
        const char next = text[i + 1];
        if (next == '/') {
            if (depth > 0) --depth;
            continue;
        }
        if (next == '!' || next == '?') continue;  // comments, CDATA, declarations
        // An opening tag: find its end, honouring quoted attribute values, to see
        // whether it closes itself.
        char quote = 0;
        std::size_t j = i + 1;
        for (; j < n; ++j) {
            const char c = text[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        const bool self_closing = j < n && text[j - 1] == '/';
        if (!self_closing && ++depth > limit) return false;
        i = j;
    }
    return true;
}

}  // namespace qiv::reference::recv
