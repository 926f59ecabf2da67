#pragma once
// The part of a receiver front that every receiver made for it reads.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "recv/frame_allocators.hpp"

namespace qiv::reference::recv {

// Where a front and its receivers look a source up by name: the front's own finder.
class source_directory {
public:
    struct entry {
        std::string name;
        std::string url;
    };
    virtual ~source_directory() = default;
    // The address ("a.b.c.d:port") of the source listed under this name, ignoring case.
    virtual bool find_address(const std::string& name, std::string& address) = 0;
    virtual std::vector<entry> sources() = 0;
    // True when the list changed within the time-out.
    virtual bool wait_for_change(int64_t timeout_ms) = 0;
};

struct front_context {
    video_allocator_registry video_allocators;
    audio_allocator_registry audio_allocators;
    std::shared_ptr<Processing::QIV::Config::logger> logger;
    // Null when the front has no finder.
    std::unique_ptr<source_directory> directory;
    std::unique_ptr<core::config_store> config;
    // Names of the configured applications, as the finder lists them.
    std::vector<std::string> app_names;

    mutable std::shared_mutex lock;  // guards the fields below
    bool metadata_only = false;
    bool audio_only = false;
    bool lowest_bandwidth = false;
    uint64_t quality_timestamp = 0;
    std::string quality_text;
};

}  // namespace qiv::reference::recv
