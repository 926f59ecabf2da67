#pragma once
// Every text that a receiver hands to the caller (metadata frames, per-frame
// metadata, query results) is allocated and freed here, one way for every receiver
// kind, so a text freed after its receiver was replaced is still released correctly.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qiv::reference::recv {

// A NUL-terminated copy of the first `size` bytes (a NUL among them ends the text
// early for the reader, but the copy keeps every byte). Null for no bytes.
inline char* text_copy(const char* bytes, std::size_t size) {
    if (!bytes)
        return nullptr;
    char* copy = new char[size + 1];
    if (size)
        std::memcpy(copy, bytes, size);
    copy[size] = '\0';
    return copy;
}

inline char* text_copy(std::string_view text) {
    return text_copy(text.data(), text.size());
}

inline void text_free(const char* text) {
    delete[] text;
}

}  // namespace qiv::reference::recv
