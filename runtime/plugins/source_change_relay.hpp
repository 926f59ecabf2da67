#pragma once
// An observer of a find interface that passes each change notice on to its owner.
//
// An owner that registers itself as the observer and removes itself in its destructor races
// with a notice that arrives on another thread meanwhile: the destructor rewrites the owner's
// table pointer on entry, before the removal has waited the notice out, and the notice's
// virtual call reads that pointer. A relay held as a member keeps its own table pointer until
// the owner's destructor body has removed it, and the owner's members that the notice reaches
// are all alive until then.

#include "plugins/plugin_interface.hpp"

namespace Processing::QIV::plugins {

template <typename Owner>
class source_change_relay final
    : public QIV_plugin_interface_v2::find_interface::find_changed_interface {
public:
    explicit source_change_relay(Owner& owner) : owner_(owner) {}
    source_change_relay(const source_change_relay&) = delete;
    source_change_relay& operator=(const source_change_relay&) = delete;

    void sources_changed() override { owner_.sources_changed(); }

private:
    Owner& owner_;
};

}  // namespace Processing::QIV::plugins
