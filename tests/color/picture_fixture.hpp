// Test pictures: planes with a chosen stride layout, allocated so that AddressSanitizer
// sees any read or write past what a plane holds, and filled with random or extreme
// samples.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace qiv::color::test {

// What one plane of a picture of width w and height h holds: `min_bytes` is the row size
// a conversion reads or writes for whole pixel pairs (and the tight stride), `full_bytes`
// the row size when the last column of an odd width has its own chroma sample.
struct plane_shape {
    std::function<int64_t(int64_t)> min_bytes;
    std::function<int64_t(int64_t)> full_bytes;
    std::function<int64_t(int64_t)> rows;
    int sample_bytes = 1;
};

inline int64_t half_down(int64_t v) {
    return v / 2;
}
inline int64_t half_up(int64_t v) {
    return (v + 1) / 2;
}

inline plane_shape luma8() {
    return {[](int64_t w) { return w; }, [](int64_t w) { return w; }, [](int64_t h) { return h; },
            1};
}
inline plane_shape luma16() {
    return {[](int64_t w) { return 2 * w; }, [](int64_t w) { return 2 * w; },
            [](int64_t h) { return h; }, 2};
}
inline plane_shape uyvy() {
    return {[](int64_t w) { return 2 * w; }, [](int64_t w) { return 4 * half_up(w); },
            [](int64_t h) { return h; }, 1};
}
inline plane_shape rgb(int bytes) {
    return {[bytes](int64_t w) { return bytes * w; }, [bytes](int64_t w) { return bytes * w; },
            [](int64_t h) { return h; }, 1};
}
inline plane_shape chroma420_8() {
    return {half_down, half_up, half_up, 1};
}
inline plane_shape chroma422_8() {
    return {half_down, half_up, [](int64_t h) { return h; }, 1};
}
inline plane_shape chroma420_16() {
    return {[](int64_t w) { return 2 * half_down(w); }, [](int64_t w) { return 2 * half_up(w); },
            half_up, 2};
}
// Interleaved 4:2:0 chroma: width / 2 pairs a row.
inline plane_shape uv420_8() {
    return {[](int64_t w) { return 2 * half_down(w); }, [](int64_t w) { return 2 * half_up(w); },
            half_up, 1};
}
// The same plane where the conversion's contract is `width` bytes a row.
inline plane_shape uv420_8_width_bytes() {
    return {[](int64_t w) { return w; }, [](int64_t w) { return 2 * half_up(w); }, half_up, 1};
}
inline plane_shape uv420_16() {
    return {[](int64_t w) { return 4 * half_down(w); }, [](int64_t w) { return 4 * half_up(w); },
            half_up, 2};
}
inline plane_shape p216_uv() {
    return {[](int64_t w) { return 2 * w; }, [](int64_t w) { return 2 * w; },
            [](int64_t h) { return h; }, 2};
}
// NV12 chroma written by a conversion: `width` bytes in a row for every two luma rows and
// one for an odd height's last row.
inline plane_shape nv12_uv_out() {
    return {[](int64_t w) { return w; }, [](int64_t w) { return w; }, half_up, 1};
}

// Stride layouts: tight (stride = min bytes), padded to a multiple of 16, padded by an
// odd amount, bottom-up; each with a base address offset from a 16-byte boundary.
// `guard_page`: the plane's highest row ends exactly where its min bytes end, at an
// inaccessible page, so a read or write of one byte past the row faults (the offset is
// then unused).
enum class layout { tight, padded_aligned, padded_unaligned, bottom_up };
struct plane_layout {
    layout kind = layout::tight;
    int offset = 0;  // bytes past a 16-byte boundary (even for 16-bit planes)
    bool guard_page = false;
};

class plane {
public:
    plane(const plane_shape& shape, const plane_layout& how, int64_t width, int64_t height) {
        rows_ = shape.rows(height);
        min_bytes_ = shape.min_bytes(width);
        full_bytes_ = shape.full_bytes(width);
        int64_t pitch = min_bytes_;
        switch (how.kind) {
            case layout::tight:
                break;
            case layout::padded_aligned:
                pitch = (full_bytes_ + 15) / 16 * 16 + 16;
                break;
            case layout::padded_unaligned:
                pitch = full_bytes_ + 2 * shape.sample_bytes + 4;
                break;
            case layout::bottom_up:
                pitch = (full_bytes_ + 15) / 16 * 16 + 32;
                break;
        }
        pitch_ = pitch;
        // Every row holds what the stride allows, the last one included, and no more.
        const int64_t last_row = pitch >= full_bytes_ && !how.guard_page ? full_bytes_ : min_bytes_;
        const int64_t bytes = rows_ > 0 ? (rows_ - 1) * pitch + last_row : 0;
        size_ = bytes;
        if (how.guard_page) {
            base_ = map_before_guard(bytes);
        } else {
            const int lead = 16 + how.offset;
            storage_.reset(new uint8_t[static_cast<size_t>(bytes + lead)]);
            base_ = storage_.get() + lead;  // new[] gives 16-byte alignment
        }
        stride_ = static_cast<int32_t>(how.kind == layout::bottom_up ? -pitch : pitch);
        top_ = how.kind == layout::bottom_up && rows_ > 0 ? base_ + (rows_ - 1) * pitch : base_;
    }

    uint8_t* top() const { return top_; }
    int32_t stride() const { return stride_; }
    int64_t rows() const { return rows_; }
    int64_t min_bytes() const { return min_bytes_; }
    int64_t full_bytes() const { return full_bytes_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(base_, base_ + size_); }
    void assign(const std::vector<uint8_t>& b) {
        if (!b.empty())
            std::memcpy(base_, b.data(), b.size());
    }
    int64_t size() const { return size_; }
    uint8_t* base() const { return base_; }
    // Offset of byte `col` of row `row` within bytes().
    int64_t offset_of(int64_t row, int64_t col) const {
        return (top_ - base_) + row * stride_ + col;
    }

    ~plane() {
        if (mapping_)
            munmap(mapping_, mapping_bytes_);
    }
    plane(const plane&) = delete;
    plane& operator=(const plane&) = delete;

private:
    // `bytes` accessible bytes that end at a PROT_NONE page.
    uint8_t* map_before_guard(int64_t bytes) {
        const int64_t page = sysconf(_SC_PAGESIZE);
        const int64_t body = (bytes + page - 1) / page * page;
        mapping_bytes_ = static_cast<size_t>(body + page);
        void* m = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED || mprotect(static_cast<uint8_t*>(m) + body, page, PROT_NONE) != 0)
            std::abort();
        mapping_ = m;
        return static_cast<uint8_t*>(m) + body - bytes;
    }

    void* mapping_ = nullptr;
    size_t mapping_bytes_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* base_ = nullptr;
    uint8_t* top_ = nullptr;
    int64_t size_ = 0, rows_ = 0, min_bytes_ = 0, full_bytes_ = 0, pitch_ = 0;
    int32_t stride_ = 0;
};

enum class fill { random, extreme };

inline void fill_plane(plane& p, int sample_bytes, fill how, std::mt19937& rng) {
    uint8_t* b = p.base();
    if (sample_bytes == 1) {
        static const uint8_t extremes[] = {0, 1, 16, 127, 128, 235, 240, 254, 255};
        for (int64_t i = 0; i < p.size(); ++i) {
            b[i] = how == fill::random ? static_cast<uint8_t>(rng())
                                       : extremes[rng() % sizeof(extremes)];
        }
    } else {
        static const uint16_t extremes[] = {0, 1, 64, 512, 940, 1023, 1024, 0x8000, 0xFFC0, 0xFFFF};
        for (int64_t i = 0; i + 1 < p.size(); i += 2) {
            const uint16_t v = how == fill::random ? static_cast<uint16_t>(rng())
                                                   : extremes[rng() % (sizeof(extremes) / 2)];
            b[i] = static_cast<uint8_t>(v);
            b[i + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
}

}  // namespace qiv::color::test
