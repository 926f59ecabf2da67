// Fuzzes the plugin file parser: any bytes give a result, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/plugin_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto contents = Processing::QIV::plugins::parse_plugin_file(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!contents.usable && (!contents.plugins.empty() || !contents.sources.empty()))
        __builtin_trap();
    return 0;
}
