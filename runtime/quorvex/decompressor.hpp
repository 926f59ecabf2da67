// The Quorvex picture layer: quality code, picture header or legacy slices, fields, the
// four slices and the slice workers of large pictures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quorvex/cpu_tier.hpp"
#include "quorvex/job_thread.hpp"
#include "quorvex/slice_context.hpp"

namespace qiv::quorvex {

// Output planes of one decode call. plane1 is the CbCr plane of the 16-bit output, and is
// stepped by stride0 inside a macroblock row (the caller passes equal strides).
struct qvx_planes {
    uint8_t* plane0 = nullptr;
    int32_t stride0 = 0;
    uint8_t* plane1 = nullptr;
    int32_t stride1 = 0;
    uint8_t* alpha = nullptr;
    int32_t alpha_stride = 0;
};

// Told which output lines are final as soon as they are, so that a caller can convert them
// while they are still in cache: lines first, first + step, ... (count of them), counted in
// the planes given to decode_frame (or decode_picture). Called on the thread that decoded
// the lines (a slice worker, or the caller's thread once per macroblock row), never twice
// for a line, and for disjoint lines at the same time. A row that did not decode is
// reported once it is filled. Lines of a picture whose legacy right-edge column is decoded
// after all its rows are not reported, nor, in the header form, the rows of a slice that
// could not be found: the caller converts what was not reported once the decode call
// returns.
class qvx_row_sink {
public:
    virtual void lines_ready(int first, int count, int step) = 0;

protected:
    ~qvx_row_sink() = default;
};

// Largest picture side the pipeline's 16-bit pixel counter can carry.
inline constexpr int qvx_max_dimension = 32767;

// True when the decoder core can run on this processor.
bool qvx_decoder_available();

class qvx_decompressor {
public:
    qvx_decompressor();
    ~qvx_decompressor();

    // Configures format, size and field mode. Returns false (and stays unusable) for a
    // size outside 1..32767 or a format code no driver decodes.
    bool setup(int format_code, int width, int height, bool progressive);
    void release();
    bool is_setup() const { return configured_; }

    // Decodes one coded frame of `size` bytes: one picture, or two interleaved fields.
    // Returns false when the frame is damaged (corrupt or truncated data); the planes then
    // hold the rows that decoded, and every other row of the output extent is black (and
    // opaque in the alpha plane): a damaged row whole, the rows of slices that were lost,
    // all of a picture whose data cannot be read. Only a decompressor that is not set up, no
    // data, or an unknown output kind write nothing.
    bool decode_frame(const uint8_t* data, uint64_t size, const qvx_planes& planes, int output_kind,
                      qvx_row_sink* sink = nullptr);

    // Decodes one picture or one field (index 0 or 1) into the planes as given.
    // `second_field_offset` overrides the legacy header's offset of field 1.
    bool decode_picture(const uint8_t* data, uint64_t size, const qvx_planes& planes, int field,
                        int output_kind, std::optional<uint32_t> second_field_offset = std::nullopt,
                        qvx_row_sink* sink = nullptr);

    bool large() const { return large_; }
    // Benchmark hook: false decodes large pictures on the caller's thread as well (the
    // one-thread reference the slice workers are measured against).
    void use_slice_workers(bool use) { use_workers_ = use; }
    int current_quality() const { return quality_; }
    const int16_t* dequantiser() const { return dequant_; }

private:
    // Where the lines of the planes a picture decodes into lie in the caller's planes.
    struct line_map {
        qvx_row_sink* sink = nullptr;
        int first = 0;  // the picture's line 0
        int step = 1;   // 2 for a field of an interleaved frame
        void report(int line, int count) const {
            if (sink && count > 0)
                sink->lines_ready(first + step * line, count, step);
        }
    };
    struct slice_job {
        const uint8_t* data;
        uint64_t size;
        qvx_planes planes;
        int index;
        bool header_form;
        bool damaged;
        line_map lines;
    };
    // Points the jobs at the legacy slices of a picture or field; false when any is lost.
    bool find_legacy_slices(const uint8_t* data, uint64_t size, int field,
                            std::optional<uint32_t> second_field_offset,
                            std::array<slice_job, 4>& jobs) const;
    void run_slices(std::array<slice_job, 4>& jobs);
    void run_slice(slice_job& job) const;
    bool decode_slice(const uint8_t* rows, uint64_t size, qvx_planes planes, int index,
                      const line_map& lines) const;
    bool decode_slice_legacy(const uint8_t* data, uint64_t size, qvx_planes planes, int index,
                             const line_map& lines) const;
    void init_context(qvx_slice_context& ctx, const uint8_t* data, uint64_t size,
                      const qvx_planes& planes, bool header_form) const;

    alignas(32) int16_t dequant_[64];
    // The kernels of the tier chosen when the decoder was set up.
    const qvx_kernel_table* kernels_ = nullptr;
    int quality_ = 96;
    int format_code_ = 0;
    int output_kind_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool progressive_ = true;
    bool eight_bit_dc_ = false;
    bool large_ = false;
    bool configured_ = false;
    bool use_workers_ = true;
    std::array<std::unique_ptr<job_thread>, 4> workers_;
};

}  // namespace qiv::quorvex
