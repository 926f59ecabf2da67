// The lifetime calls of the exported API.
#include <memory>
#include <mutex>

#include "core/api_guard.hpp"
#include "core/cpu_features.hpp"
#include "core/library_context.hpp"
#include "qivlib.h"

namespace {

struct lifetime_state {
    std::mutex lock;
    int32_t count = 0;
    // Held while an initialise is outstanding; a reference still held at exit (a missing
    // destroy) is released with the state.
    std::shared_ptr<qiv::core::qivlib_init> reference;
};

lifetime_state& lifetime() {
    static lifetime_state state;
    return state;
}

[[maybe_unused]] const bool built_at_load = (lifetime(), true);

}  // namespace

extern "C" {

QIVLIB_API bool QIVlib_is_supported_CPU(void) {
    return qiv::core::cpu_is_supported();
}

QIVLIB_API bool QIVlib_initialize(void) {
    if (!qiv::core::cpu_is_supported())
        return false;
    auto& state = lifetime();
    std::lock_guard lock(state.lock);
    if (state.count != 0) {
        ++state.count;
        return true;
    }
    // The first initialisation counts only once the context exists: a failure (no memory,
    // no thread) leaves the runtime uninitialised and unwinds no further.
    if (!qiv::core::call_or(false, [&] {
            state.reference = std::make_shared<qiv::core::qivlib_init>(true);
            return true;
        })) {
        return false;
    }
    state.count = 1;
    return true;
}

QIVLIB_API void QIVlib_destroy(void) {
    auto& state = lifetime();
    std::lock_guard lock(state.lock);
    if (state.count-- != 1)
        return;
    state.reference.reset();
}

QIVLIB_API const char* QIVlib_version(void) {
    static const char version[] = "QIV SDK LINUX 09:01:28 Dec 20 2024 " QIV_LIBRARY_VERSION;
    return version;
}

}  // extern "C"
