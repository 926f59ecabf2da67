// Flattens arbitrary bytes as a configuration file.
#include <cstddef>
#include <cstdint>

#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qiv::core::config_store store;
    store.parse_text(reinterpret_cast<const char*>(data), size);
    (void)qiv::core::config_lookup_in(nullptr, store, "qiv.log.level");
    return 0;
}
