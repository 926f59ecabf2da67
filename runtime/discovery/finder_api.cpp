// The finder calls of the exported API.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/api_guard.hpp"
#include "core/config.hpp"
#include "core/library_context.hpp"
#include "discovery/finder.hpp"
#include "discovery/source_filter.hpp"
#include "qivlib.h"

namespace {

using qiv::reference::mdns::finder;
using qiv::reference::mdns::source_list;
using qiv::reference::mdns::source_name_filter;

// Backs the exported finder calls with one heap object per handle. Both create calls end in
// QIVlib_find_create_v2, which builds a finder and a name filter from the same configuration
// store. The query calls cast the handle back, wait on the finder if asked to, and let list() turn
// a snapshot into a plain C array. That array and its strings belong to the instance, so they last
// until the next list() on the same handle or until it is destroyed.
struct find_instance {
    find_instance(const qiv::core::config_store* store, const QIVlib_find_create_t& settings)
        : finder_(store, finder_settings_of(settings)),
          filter_(qiv::core::config_get_string(store, "qiv.sourcefilter.regex")) {}

    static qiv::reference::mdns::finder_settings finder_settings_of(
        const QIVlib_find_create_t& settings) {
        qiv::reference::mdns::finder_settings result;
        result.groups = settings.groups ? settings.groups : "";
        result.extra_addresses = settings.extra_addresses ? settings.extra_addresses : "";
        result.show_local = settings.show_local;
        return result;
    }

    const QIVlib_source_t* list(uint32_t* count) {
        current_ = finder_.snapshot();
        // One slot more than there are records keeps data() non-null for an empty list and leaves
        // a default entry behind the last source. With three records of which the filter hides
        // one, four slots are made, two are filled and the count is 2.
        handed_out_.assign(current_->size() + 1, QIVlib_source_t());
        size_t filled = 0;
        for (const auto& record : *current_) {
            if (!filter_.shows(record.name))
                continue;
            // Only pointers are stored here. current_ keeps the snapshot alive behind them, and
            // replacing it above may free the strings of the previous call.
            handed_out_[filled].name = record.name.c_str();
            handed_out_[filled].url =
                record.url.empty() ? record.address.c_str() : record.url.c_str();
            ++filled;
        }
        if (count)
            *count = static_cast<uint32_t>(filled);
        return handed_out_.data();
    }

    // Declared first, so it is built before finder_ and released only after finder_ is gone.
    qiv::core::qivlib_init library_share{false};
    finder finder_;
    std::shared_ptr<const source_list> current_;  // what handed_out_ points into
    std::vector<QIVlib_source_t> handed_out_;
    source_name_filter filter_;
};

find_instance* instance_of(finder_handle handle) {
    return static_cast<find_instance*>(handle);
}

// The largest uint32_t means to wait without a practical limit; other values are only widened, so
// 1000 stays 1000.
int64_t wait_time(uint32_t timeout_in_ms) {
    return timeout_in_ms == 0xFFFFFFFFu ? INT64_MAX : int64_t(timeout_in_ms);
}

}  // namespace

extern "C" {

QIVLIB_API finder_handle QIVlib_find_create_v2(const QIVlib_find_create_t* p_create_settings) {
    QIVlib_find_create_t settings = p_create_settings ? *p_create_settings : QIVlib_find_create_t();
    try {
        auto store = qiv::core::config_store_from_json(nullptr);
        return new find_instance(store.get(), settings);
    } catch (...) {
        return nullptr;  // no memory or no thread: nothing may escape into the caller
    }
}

QIVLIB_API finder_handle QIVlib_find_create(const QIVlib_find_create_v1_t* p_create_settings) {
    if (!p_create_settings)
        return QIVlib_find_create_v2(nullptr);
    // The older settings have no extra addresses; the null passed here becomes an empty string in
    // finder_settings_of.
    QIVlib_find_create_t settings(p_create_settings->show_local, p_create_settings->groups,
                                  nullptr);
    return QIVlib_find_create_v2(&settings);
}

QIVLIB_API finder_handle QIVlib_find_create2(const QIVlib_find_create_t* p_create_settings) {
    return QIVlib_find_create_v2(p_create_settings);
}

// A null handle is accepted, since deleting null does nothing.
QIVLIB_API void QIVlib_find_destroy(finder_handle p_instance) {
    delete instance_of(p_instance);
}

QIVLIB_API bool QIVlib_find_wait_for_sources(finder_handle p_instance, uint32_t timeout_in_ms) {
    if (!p_instance)
        return false;
    return qiv::core::call_or(false, [&] {
        return instance_of(p_instance)->finder_.wait_for_change(wait_time(timeout_in_ms));
    });
}

QIVLIB_API const QIVlib_source_t* QIVlib_find_get_current_sources(finder_handle p_instance,
                                                                  uint32_t* p_no_sources) {
    // Cleared before the handle check, so each failing return leaves a count of 0 beside the null
    // pointer.
    if (p_no_sources)
        *p_no_sources = 0;
    if (!p_instance)
        return nullptr;
    try {
        return instance_of(p_instance)->list(p_no_sources);
    } catch (...) {
        if (p_no_sources)
            *p_no_sources = 0;
        return nullptr;
    }
}

QIVLIB_API const QIVlib_source_t* QIVlib_find_get_sources(finder_handle p_instance,
                                                          uint32_t* p_no_sources,
                                                          uint32_t timeout_in_ms) {
    if (p_no_sources)
        *p_no_sources = 0;
    if (!p_instance)
        return nullptr;
    if (timeout_in_ms == 0)
        return QIVlib_find_get_current_sources(p_instance, p_no_sources);
    // A wait that returns false yields null and 0 even when sources are already known. list() is
    // not reached then, so an array handed out earlier stays valid.
    if (!QIVlib_find_wait_for_sources(p_instance, timeout_in_ms))
        return nullptr;
    return QIVlib_find_get_current_sources(p_instance, p_no_sources);
}

}  // extern "C"
