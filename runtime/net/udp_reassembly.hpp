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
    // Drops every group and sets the window base.
    void reset(uint16_t base);
    // Drops the n oldest groups and moves the base on by 16 n.
    void advance(unsigned groups);
    uint16_t base() const { return base_; }

private:
    udp_group& group_at(uint16_t group_start) {
        return groups_[(group_start >> 4) % window_groups];
    }
    void on_group_full(uint16_t group_start);
    bool deliver(uint16_t first, uint16_t last);
    void note(const char* text) {
        if (note_)
            note_(text);
    }

    QIV_multicast::buffer_destination_t* destination_;
    std::function<void(const char*)> note_;
    std::array<udp_group, window_groups> groups_;
    uint16_t base_ = 0;
};

}  // namespace qiv::net
