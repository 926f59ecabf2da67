#pragma once
// After a packet of a long-GOP video stream is dropped, only a key frame can be decoded
// again: the gate then lets key frames through only, and asks the source for a key frame
// once per run of drops.

namespace qiv::reference::recv {

class key_frame_gate {
public:
    bool may_pass(bool long_gop, bool key_frame) const {
        return !(long_gop && waiting_) || key_frame;
    }
    // A packet was taken: the stream is whole again.
    void taken() { waiting_ = false; }
    // A packet was dropped; true when this is the first drop since a packet was taken, so
    // a key frame is to be requested.
    bool dropped(bool long_gop) {
        if (!long_gop)
            return false;
        const bool first = !waiting_;
        waiting_ = true;
        return first;
    }

private:
    bool waiting_ = false;
};

}  // namespace qiv::reference::recv
