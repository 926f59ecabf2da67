#pragma once
// The body of an exported call runs through these: nothing may unwind into the caller's
// C code, so an exception (no memory, no thread) becomes the call's failure value.

namespace qiv::core {

template <typename Result, typename Body>
Result call_or(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void call_or_nothing(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace qiv::core
