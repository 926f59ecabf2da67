// The XML well-formedness check on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)qiv::core::xml_is_well_formed(text.c_str());
    return 0;
}
