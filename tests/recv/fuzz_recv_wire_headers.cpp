// Media header extensions of any length and content.
#include <cstddef>
#include <cstdint>

#include "recv/wire_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no version to read, and size - 1 would wrap around.
    if (size < 1)
        return 0;
    // Masking keeps versions within 0 to 7: 0x0D gives 5.
    const uint16_t version = data[0] & 7;
    qiv::reference::recv::read_video_header(data + 1, size - 1, version, size);
    qiv::reference::recv::read_audio_header(data + 1, size - 1, version, size);
    qiv::reference::recv::compressed_key_frame(data + 1, size - 1);
    return 0;
}
