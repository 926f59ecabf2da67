#pragma once
// The part of a receiver front that every receiver made for it reads.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/config.hpp"
#include "core/log.hpp"
#include "recv/frame_allocators.hpp"

namespace qiv::reference::mdns {
class finder;
}

namespace qiv::reference::recv {

struct front_context {
    video_allocator_registry video_allocators;
    audio_allocator_registry audio_allocators;
    std::shared_ptr<Processing::QIV::Config::logger> logger;
    // The front's own finder, through which receivers look their source up by name;
    // null when the front has none.
    mdns::finder* finder = nullptr;
    std::unique_ptr<core::config_store> config;

    mutable std::shared_mutex lock;  // guards the fields below
    bool metadata_only = false;
    bool audio_only = false;
    bool lowest_bandwidth = false;
    uint64_t quality_timestamp = 0;
    std::string quality_text;
};

}  // namespace qiv::reference::recv
