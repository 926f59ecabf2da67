// Reassembles one UDP stream's datagrams into messages, rebuilding losses from parity.
#include "net/udp_reassembly.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "net/block_pool.hpp"
#include "net/scrambler.hpp"

namespace qiv::net {

// Sorts pooled datagrams into groups of sixteen by sequence number and hands finished messages to
// a destination. A record that passes the acceptance check goes into the group its sequence
// selects, and the window owns it from then on. The fifteenth datagram of a group triggers a
// search, through tags shared between neighbouring groups, for an unbroken run from a message's
// first group to its last. That run is repaired from parity and checked before the destination
// sees a byte, then the window moves past it and its records return to the pool.
udp_datagram* udp_packet_take() {
    void* record = udp_packet_pool().take(sizeof(udp_datagram));
    return new (record) udp_datagram;  // bytes stay uninitialised: the receive fills them
}

void udp_packet_release(udp_datagram* datagram) noexcept {
    if (datagram == nullptr)
        return;
    // The record was built by placement new, so its destructor is run by hand before the pool
    // takes back the raw memory.
    datagram->~udp_datagram();
    udp_packet_pool().release(datagram);
}

bool accept_datagram(udp_datagram& datagram, size_t bytes, uint32_t stream_id) {
    // This must come first: the type and stream id read below lie in the seven header bytes, which
    // a shorter datagram would not have filled.
    if (bytes < datagram_header_size || bytes > max_datagram_size)
        return false;
    datagram.payload_length = static_cast<uint32_t>(bytes - datagram_header_size);
    const uint8_t type = datagram.type();
    // Types above 4 are refused, so a received datagram cannot pass for the internal stop marker,
    // type 255.
    if (datagram.stream_id() != stream_id || type > datagram_probe)
        return false;
    const bool data_slot = (datagram.sequence() & 15) != parity_slot;
    // Only data slots are held to 1440 bytes; a parity payload also carries a 7-byte header image
    // and a 4-byte length sum, so it may reach 1451.
    return type == datagram_probe || !data_slot || datagram.payload_length <= max_datagram_payload;
}

// Takes ownership either way. A sixteenth datagram makes the count 16 and gives false, so a group
// is reported full only once.
bool udp_group::add(udp_datagram* datagram) {
    udp_datagram*& slot = slots_[datagram->sequence() & 15];
    if (slot != nullptr) {
        udp_packet_release(datagram);
        return false;
    }
    slot = datagram;
    return ++count_ == 15;
}

// A full group lacks at most one of its sixteen slots, so slot 0 or slot 1 is there to tell the
// base. An emptier group may give 0, so check full() first.
uint16_t udp_group::base_sequence() const {
    const udp_datagram* d = slots_[0] ? slots_[0] : slots_[1];
    return d ? static_cast<uint16_t>(d->sequence() & 0xfff0) : 0;
}

// The parity datagram's type stands in when slot 0 is the lost one; ends_message does the same for
// slot 14.
bool udp_group::starts_message() const {
    const udp_datagram* d = slots_[0] ? slots_[0] : slots_[parity_slot];
    return d && (d->type() & datagram_starts_message);
}

bool udp_group::ends_message() const {
    const udp_datagram* d = slots_[14] ? slots_[14] : slots_[parity_slot];
    return d && (d->type() & datagram_ends_message);
}

void udp_group::clear() {
    release_all();
    count_ = 0;
    tag = -1;
}

void udp_group::release_all() {
    for (auto*& slot : slots_) {
        udp_packet_release(slot);
        slot = nullptr;
    }
}

// Works in place: XORing the surviving datagrams into the parity payload leaves the lost one
// there. True also means that nothing needed rebuilding.
bool udp_group::recover() {
    udp_datagram* parity = slots_[parity_slot];
    if (count_ >= group_slots || parity == nullptr)
        return true;
    unsigned missing = group_slots;
    for (unsigned i = 0; i < parity_slot; ++i)
        if (slots_[i] == nullptr)
            missing = i;
    if (missing == group_slots)
        return true;

    // The parity payload is the XOR of the data datagrams taken whole (each padded
    // to the longest), then the sum of their payload lengths. Every datagram folded
    // in, and the rebuilt one, must fit inside the XOR part: a parity datagram too
    // short for the lengths it claims is refused, never read or written past.
    if (parity->payload_length < 4)
        return false;
    const size_t xor_length = parity->payload_length - 4;
    uint32_t remaining;
    std::memcpy(&remaining, parity->payload() + xor_length, 4);
    for (unsigned i = 0; i < parity_slot; ++i) {
        const udp_datagram* d = slots_[i];
        if (d == nullptr)
            continue;
        const size_t whole = datagram_header_size + d->payload_length;
        if (whole > xor_length)
            return false;
        xor_into(parity->payload(), d->bytes.data(), whole);
        // What is left of the length sum is the lost payload's length: a sum of 20500 less
        // fourteen payloads of 1440 leaves 340. A sum that is too small wraps to a huge value,
        // which the 1440 limit below refuses.
        remaining -= d->payload_length;
    }
    if (remaining > max_datagram_payload || datagram_header_size + remaining > xor_length)
        return false;
    const uint8_t* rebuilt = parity->payload();
    // The rebuilt bytes begin with the lost datagram's own header, so the low four bits of its
    // sequence must name the empty slot.
    if ((rebuilt[0] & 15) != missing)
        return false;
    // Source and target overlap, the payload starting seven bytes into the same record, hence
    // memmove.
    std::memmove(parity->bytes.data(), rebuilt, datagram_header_size + remaining);
    parity->payload_length = remaining;
    slots_[missing] = parity;
    // The record now sits in the data slot; left here as well, it would be released twice.
    slots_[parity_slot] = nullptr;
    return true;
}

udp_reassembly::udp_reassembly(QIV_multicast::buffer_destination_t* destination,
                               std::function<void(const char*)> note)
    : destination_(destination), note_(std::move(note)) {}

void udp_reassembly::clear_places(unsigned first, unsigned count) {
    while (count > 0) {
        const unsigned word = first / 64, bit = first % 64;
        const unsigned span = std::min(count, 64 - bit);
        // A full word is handled apart because shifting a 64-bit value by 64 is undefined.
        // Clearing 20 places from 500 takes 500 to 511 in word 7, then wraps to 0 to 7.
        const uint64_t mask = (span == 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1) << bit;
        for (uint64_t held = occupied_[word] & mask; held != 0; held &= held - 1)
            groups_[word * 64 + static_cast<unsigned>(std::countr_zero(held))].clear();
        occupied_[word] &= ~mask;
        first = (first + span) % window_groups;
        count -= span;
    }
}

void udp_reassembly::reset(uint16_t base) {
    clear_places(0, window_groups);
    base_ = base;
}

void udp_reassembly::advance(unsigned groups) {
    // Clears before the base moves, since the old base locates the oldest groups. The cap keeps a
    // long jump from going round the window twice.
    clear_places(place_of(base_), std::min(groups, window_groups));
    base_ = static_cast<uint16_t>(base_ + 16 * groups);
}

void udp_reassembly::reassemble(udp_datagram* datagram) {
    const uint16_t sequence = datagram->sequence();
    const uint16_t distance = static_cast<uint16_t>(sequence - base_);
    if (distance >= 65408) {  // up to eight groups behind the window: too late
        udp_packet_release(datagram);
        return;
    }
    if (distance >= 16384) {
        note("Resync with signal.");
        reset(static_cast<uint16_t>(sequence & 0xfff0));
    } else if (distance >= 8192) {
        note("Forward shift signal.");
        // Moves just far enough that the datagram's group becomes the window's last: a distance of
        // 8192 is group 512, so the window advances by one.
        advance((distance >> 4) - (window_groups - 1));
    }
    const uint16_t group_start = static_cast<uint16_t>(sequence & 0xfff0);
    const unsigned place = place_of(group_start);
    occupied_[place / 64] |= uint64_t{1} << (place % 64);
    if (groups_[place].add(datagram))
        on_group_full(group_start);
}

void udp_reassembly::on_group_full(uint16_t group_start) {
    udp_group& group = group_at(group_start);
    int32_t message_start;
    if (group.starts_message()) {
        message_start = group_start;
    } else {
        if (group_start == base_)
            return;  // the message's first group left the window
        // The tag carries the message's start from group to group, so only the direct predecessor
        // needs checking.
        message_start = group_at(static_cast<uint16_t>(group_start - 16)).tag;
        if (message_start < 0)
            return;  // an earlier group of the message is not full yet
    }
    group.tag = message_start;

    // Walk forward over full groups of this message until one ends it.
    uint16_t current = group_start;
    for (unsigned walked = 0; !group_at(current).ends_message(); ++walked) {
        const uint16_t next = static_cast<uint16_t>(current + 16);
        udp_group& candidate = group_at(next);
        // Past the window's end the place wraps to an older group, which the sequence comparison
        // rejects: with base 0, the group after 8176 would be 8192, but its place holds sequence
        // 0.
        if (walked >= window_groups || !candidate.full() || candidate.base_sequence() != next ||
            candidate.tag != -1)
            return;
        candidate.tag = message_start;
        current = next;
    }

    const uint16_t first = static_cast<uint16_t>(message_start);
    const uint16_t offset = static_cast<uint16_t>(first - base_) >> 4;
    // Counts from the base, not from the message's start, so unfinished groups ahead of it are
    // dropped too. With base 0 and a message in groups 48 to 80, offset is 3, count is 6 and the
    // base becomes 96.
    const uint16_t count = (static_cast<uint16_t>(current - base_) >> 4) + 1;
    if (offset != 0)
        note("Likely packet drop.");
    // A start that has already left the window gives a huge wrapped offset; such a message is not
    // delivered, but its groups are still cleared.
    if (offset < window_groups && offset < count) {
        try {
            deliver(first, current);
        } catch (...) {
            advance(count);  // the message's groups leave the window whatever happened
            throw;
        }
    }
    advance(count);
}

bool udp_reassembly::deliver(uint16_t first, uint16_t last) {
    uint64_t total = 0;
    uint32_t previous_longest = 0;
    bool first_group = true;
    // The first pass repairs and checks every group, so begin() gets the exact total and the
    // second pass can rely on all data slots being filled.
    for (uint16_t start = first;; start = static_cast<uint16_t>(start + 16)) {
        udp_group& group = group_at(start);
        bool sound = group.recover();
        for (unsigned i = 0; sound && i < parity_slot; ++i) {
            const udp_datagram* d = group.slot(i);
            if (d == nullptr || d->payload_length > max_datagram_payload) {
                sound = false;
                break;
            }
            // Lengths may not grow within a group, and a later group's first datagram may not
            // exceed the first of the group before it.
            const uint32_t limit = i == 0 ? (first_group ? d->payload_length : previous_longest)
                                          : group.slot(i - 1)->payload_length;
            if (d->payload_length > limit)
                sound = false;
            total += d->payload_length;
        }
        if (!sound) {
            note("Packet error detected (serious problem).");
            return false;
        }
        previous_longest = group.slot(0)->payload_length;
        first_group = false;
        if (start == last)
            break;
    }
    if (!destination_->begin(total))
        return false;
    for (uint16_t start = first;; start = static_cast<uint16_t>(start + 16)) {
        udp_group& group = group_at(start);
        for (unsigned i = 0; i < parity_slot; ++i) {
            const udp_datagram* d = group.slot(i);
            if (d->payload_length > 0 && !offer_all(*destination_, d->payload(), d->payload_length))
                return false;
        }
        if (start == last)
            break;
    }
    // Reached only when every payload was accepted; a refused offer returns without ending the
    // message.
    destination_->end();
    return true;
}

}  // namespace qiv::net
