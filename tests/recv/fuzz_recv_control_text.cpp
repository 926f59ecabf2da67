// Control texts from a source: status handling, delivery test and the decoder
// preference reader must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recv/source_status.hpp"
#include "recv/source_texts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qiv::reference::recv::source_status status(8);
    status.handle_text(text, false);
    qiv::reference::recv::parse_decoder_preference(text);
    qiv::reference::recv::inspect_video_text(text);
    return 0;
}
