#pragma once
// Reassembly of one UDP stream: a window of 512 groups (8192 sequence numbers),
// one lost datagram per group rebuilt from parity, whole messages handed to the
// destination in order, resynchronisation on sequence jumps.
//
// Used by one thread only (the stream's decode thread).

#include <array>
#include <cstdint>
#include <functional>

#include "net/message_destination.hpp"
#include "net/udp_datagram.hpp"

namespace qiv::net {

class udp_reassembly {
public:
    static constexpr unsigned window_groups = 512;

    // `note` receives diagnostic texts; it may be empty.
    explicit udp_reassembly(QIV_multicast::buffer_destination_t* destination,
                            std::function<void(const char*)> note = {});

    // Takes ownership of one data or parity datagram (type 0..3).
    void reassemble(udp_datagram* datagram);
    // Drops every group and sets the window base. Costs what the window holds: a
    // stranger's sequence jumps may force one on every datagram.
    void reset(uint16_t base);
    // Drops the n oldest groups and moves the base on by 16 n; costs what those hold.
    void advance(unsigned groups);
    uint16_t base() const { return base_; }

private:
    static unsigned place_of(uint16_t group_start) { return (group_start >> 4) % window_groups; }
    udp_group& group_at(uint16_t group_start) { return groups_[place_of(group_start)]; }
    // Clears the groups that hold something among the `count` places from `first` on
    // (wrapping at the window's end).
    void clear_places(unsigned first, unsigned count);
    void on_group_full(uint16_t group_start);
    bool deliver(uint16_t first, uint16_t last);
    void note(const char* text) {
        if (note_)
            note_(text);
    }

    QIV_multicast::buffer_destination_t* destination_;
    std::function<void(const char*)> note_;
    std::array<udp_group, window_groups> groups_;
    // One bit per place: set while its group may hold datagrams (or a tag), so that
    // clearing skips the empty ones.
    std::array<uint64_t, window_groups / 64> occupied_{};
    uint16_t base_ = 0;
};

}  // namespace qiv::net
