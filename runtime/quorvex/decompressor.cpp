// The Quorvex picture layer: headers, fields, slices and the slice worker threads.
#include "quorvex/decompressor.hpp"

#include <cstring>

#include "quorvex/cpu_tier.hpp"
#include "quorvex/pipeline.hpp"
#include "quorvex/tables.hpp"

namespace qiv::quorvex {
namespace {

uint32_t read24(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

uint8_t* move_lines(uint8_t* plane, int64_t lines, int32_t stride) {
    return plane ? plane + lines * stride : nullptr;
}
qvx_planes move_down(const qvx_planes& p, int64_t lines) {
    return {move_lines(p.plane0, lines, p.stride0),     p.stride0,
            move_lines(p.plane1, lines, p.stride1),     p.stride1,
            move_lines(p.alpha, lines, p.alpha_stride), p.alpha_stride};
}

// Rows of header-form slice `index`: first row and count.
void header_slice_rows(int height, int index, int& first, int& count) {
    const int rows = (height + 15) / 16;
    const int s0 = (height + 15) / 64;
    const int rest = rows - s0;
    const int s1 = rest / 3;
    const int s2 = (rest - s1) / 2;
    const int s3 = rest - s1 - s2;
    const int counts[4] = {s0, s1, s2, s3};
    if (index > 3)
        index = 3;
    first = 0;
    for (int i = 0; i < index; ++i)
        first += counts[i];
    count = counts[index];
}

// Writes `group` over the first `bytes` bytes of `lines` lines.
void fill_lines(uint8_t* plane, int32_t stride, int lines, int64_t bytes,
                const uint8_t (&group)[4]) {
    for (int l = 0; l < lines; ++l) {
        uint8_t* line = plane + int64_t{l} * stride;
        for (int64_t i = 0; i < bytes; ++i)
            line[i] = group[i & 3];
    }
}

// What a row that did not decode shows: black and, where there is an alpha plane, opaque,
// over `px` pixels in whole pairs (as the kernels write them) and `lines` lines from the
// planes as given. No byte of an earlier picture, or of memory never written, goes out
// with this one.
void fill_black(const qvx_planes& at, int output_kind, int px, int lines) {
    if (px <= 0 || lines <= 0)
        return;
    const int64_t pairs = (px + 1) / 2;
    static constexpr uint8_t opaque[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (output_kind == qvx_output_p216) {
        static constexpr uint8_t luma[4] = {0x00, 0x10, 0x00, 0x10};    // 16 << 8
        static constexpr uint8_t chroma[4] = {0x00, 0x80, 0x00, 0x80};  // 128 << 8
        fill_lines(at.plane0, at.stride0, lines, 4 * pairs, luma);
        if (at.plane1)
            fill_lines(at.plane1, at.stride1, lines, 4 * pairs, chroma);
        if (at.alpha)
            fill_lines(at.alpha, at.alpha_stride, lines, 4 * pairs, opaque);
        return;
    }
    static constexpr uint8_t uyvy[4] = {0x80, 0x10, 0x80, 0x10};
    fill_lines(at.plane0, at.stride0, lines, 4 * pairs, uyvy);
    if (at.alpha)
        fill_lines(at.alpha, at.alpha_stride, lines, 2 * pairs, opaque);
}

// Sets the height of the next row; the kernels are installed again when it changes
// between full and partial height (the last row of a picture).
bool set_row_height(qvx_slice_context& ctx, int rows) {
    const bool reinstall = !ctx.mb_store || (ctx.rows < 16) != (rows < 16);
    ctx.rows = static_cast<int16_t>(rows);
    return !reinstall || qvx_install_kernels(ctx);
}

}  // namespace

bool qvx_decoder_available() {
    return qvx_detected_tier() != qvx_tier::scalar;
}

qvx_decompressor::qvx_decompressor() {
    build_dequantiser(96, dequant_);
}

qvx_decompressor::~qvx_decompressor() {
    release();
}

bool qvx_decompressor::setup(int format_code, int width, int height, bool progressive) {
    release();
    // A format without a driver would "decode" nothing and look like success.
    if (!qvx_format_has_driver(format_code) || width < 1 || height < 1 ||
        width > qvx_max_dimension || height > qvx_max_dimension) {
        return false;
    }
    format_code_ = format_code;
    width_ = width;
    height_ = height;
    progressive_ = progressive;
    quality_ = 96;
    build_dequantiser(96, dequant_);
    output_kind_ = 0;
    kernels_ = &qvx_kernels_for(qvx_active_tier());
    large_ = width % 16 == 0 && int64_t{width} * height > 1920 * 1080;
    if (large_) {
        for (auto& w : workers_)
            w = std::make_unique<job_thread>("qvxd");
    }
    configured_ = true;
    return true;
}

void qvx_decompressor::release() {
    for (auto& w : workers_)
        w.reset();
    configured_ = false;
}

bool qvx_decompressor::decode_frame(const uint8_t* data, uint64_t size, const qvx_planes& planes,
                                    int output_kind, qvx_row_sink* sink) {
    if (!configured_ || !data || size < 1)
        return false;
    // Too short to say whether it holds fields: one picture, which comes out black.
    if (size < 4 || read24(data + 1) == 4 || data[0] > 100) {
        progressive_ = true;
        return decode_picture(data, size, planes, 0, output_kind, std::nullopt, sink);
    }
    progressive_ = false;
    qvx_planes field = planes;
    field.stride0 *= 2;
    field.stride1 *= 2;
    field.alpha_stride *= 2;
    // The fields' lines are reported in frame lines through a sink of their own.
    struct field_sink final : qvx_row_sink {
        qvx_row_sink* frame;
        int parity;
        void lines_ready(int first, int count, int step) override {
            frame->lines_ready(2 * first + parity, count, 2 * step);
        }
    };
    field_sink top, bottom;
    top.frame = bottom.frame = sink;
    top.parity = 0;
    bottom.parity = 1;
    const bool first =
        decode_picture(data, size, field, 0, output_kind, std::nullopt, sink ? &top : nullptr);
    field.plane0 = move_lines(planes.plane0, 1, planes.stride0);
    field.plane1 = move_lines(planes.plane1, 1, planes.stride1);
    field.alpha = move_lines(planes.alpha, 1, planes.alpha_stride);
    const bool second =
        decode_picture(data, size, field, 1, output_kind, std::nullopt, sink ? &bottom : nullptr);
    // With an odd height the frame's last line belongs to the top field, whose rows carry
    // as many lines as the bottom field's: no row decodes it, so it is filled as one that
    // did not decode (and converted by the caller, as lines not reported are).
    if (height_ % 2 != 0 && (output_kind == qvx_output_uyvy || output_kind == qvx_output_p216))
        fill_black(move_down(planes, height_ - 1), output_kind, width_, 1);
    return first && second;
}

bool qvx_decompressor::decode_picture(const uint8_t* data, uint64_t size, const qvx_planes& planes,
                                      int field, int output_kind,
                                      std::optional<uint32_t> second_field_offset,
                                      qvx_row_sink* sink) {
    if (!configured_ || !data || size < 1)
        return false;
    if (output_kind != qvx_output_uyvy && output_kind != qvx_output_p216)
        return false;
    output_kind_ = output_kind;
    const int code = data[0];
    const bool header_form = code > 100;
    const int q = header_form ? code - 100 : (code < 50 ? code + 50 : code);
    if (static_cast<uint8_t>(q) != static_cast<uint8_t>(quality_)) {
        build_dequantiser(q, dequant_);
        quality_ = q;
    }

    // A legacy right-edge column is decoded after every row: no line is final before it.
    const bool edge_column_last = !header_form && (width_ % 16) / 2 > 0;
    const line_map lines{edge_column_last ? nullptr : sink, 0, 1};
    // Every slice is lost (its rows filled) until its data is found.
    std::array<slice_job, 4> jobs;
    for (int i = 0; i < 4; ++i)
        jobs[i] = {nullptr, 0, planes, i, header_form, false, lines};
    bool damaged = false;
    if (size > (uint64_t{1} << 28)) {
        damaged = true;  // the bit position of a slice is 32-bit in the pipeline's record
    } else if (header_form) {
        if (size < 8) {
            damaged = true;
        } else {
            eight_bit_dc_ = (data[6] & 3) != 0;  // bits 48-49
            for (auto& j : jobs) {
                j.data = data + 8;
                j.size = size - 8;
            }
        }
    } else {
        damaged = !find_legacy_slices(data, size, field, second_field_offset, jobs);
    }
    run_slices(jobs);
    for (const auto& j : jobs)
        damaged = damaged || j.damaged;
    return !damaged;
}

bool qvx_decompressor::find_legacy_slices(const uint8_t* data, uint64_t size, int field,
                                          std::optional<uint32_t> second_field_offset,
                                          std::array<slice_job, 4>& jobs) const {
    if (size < 4)
        return false;
    uint64_t pos = 4;
    if (field == 1) {
        pos = second_field_offset ? *second_field_offset : read24(data + 1);
        if (pos < 4 || pos >= size)
            return false;
    }
    for (auto& j : jobs) {
        uint64_t slice_size = 0;
        if (pos + 3 <= size)
            slice_size = read24(data + pos);
        if (slice_size < 3 || pos + slice_size > size) {
            // The slice runs past the frame: its rows up to the frame's end still decode;
            // the slices after it are lost.
            if (slice_size >= 3) {
                j.data = data + pos;
                j.size = size - pos;
            }
            return false;
        }
        j.data = data + pos;
        j.size = slice_size;
        pos += slice_size;
    }
    return true;
}

void qvx_decompressor::run_slices(std::array<slice_job, 4>& jobs) {
    if (!large_ || !use_workers_) {
        for (auto& j : jobs)
            run_slice(j);
        return;
    }
    bool posted[4] = {};
    for (int i = 0; i < 4; ++i) {
        slice_job* job = &jobs[i];
        posted[i] = workers_[i] && workers_[i]->post([this, job] { run_slice(*job); });
    }
    // A worker that cannot start leaves its slice to this thread.
    for (int i = 0; i < 4; ++i) {
        if (!posted[i])
            run_slice(jobs[i]);
    }
    for (int i = 0; i < 4; ++i) {
        if (posted[i])
            workers_[i]->wait_idle();
    }
}

void qvx_decompressor::run_slice(slice_job& job) const {
    // A lost slice (no data) fills its rows.
    job.damaged = job.header_form
                      ? !decode_slice(job.data, job.size, job.planes, job.index, job.lines)
                      : !decode_slice_legacy(job.data, job.size, job.planes, job.index, job.lines);
}

void qvx_decompressor::init_context(qvx_slice_context& ctx, const uint8_t* data, uint64_t size,
                                    const qvx_planes& planes, bool header_form) const {
    clear_slice_context(ctx);
    std::memcpy(ctx.dequant, dequant_, sizeof ctx.dequant);
    ctx.bits = qvx_bits{data, size, 0};
    ctx.dc_flags = header_form && eight_bit_dc_ ? 3 : 0;
    ctx.header_format = header_form ? 1 : 0;
    ctx.stride0 = planes.stride0;
    ctx.stride1 = planes.stride1;
    ctx.alpha_stride = planes.alpha_stride;
    ctx.format_code = static_cast<uint8_t>(format_code_);
    ctx.output_kind = static_cast<uint8_t>(output_kind_);
    ctx.kernels = kernels_;
}

bool qvx_decompressor::decode_slice(const uint8_t* rows, uint64_t size, qvx_planes planes,
                                    int index, const line_map& lines) const {
    int first, count;
    header_slice_rows(height_, index, first, count);
    planes = move_down(planes, int64_t{16} * first);
    // Rows from `r` on that cannot be found are filled.
    const auto lose_rows_from = [&](int r) {
        for (; r < count; ++r) {
            const int y = 16 * (first + r);
            fill_black(planes, output_kind_, width_, height_ - y < 16 ? height_ - y : 16);
            planes = move_down(planes, 16);
        }
        return false;
    };
    // Skip the rows of the earlier slices by their sizes.
    uint64_t offset = 0;
    for (int r = 0; r < first; ++r) {
        if (offset + 3 > size)
            return lose_rows_from(0);
        const uint32_t row_size = read24(rows + offset);
        if (row_size < 3 || offset + row_size > size)
            return lose_rows_from(0);
        offset += row_size;
    }

    alignas(32) qvx_slice_context ctx;
    init_context(ctx, rows, size, planes, true);
    bool intact = true;
    for (int r = 0; r < count; ++r) {
        // Without a sound size field the rest of the slice cannot be found.
        if (offset + 3 > size)
            return lose_rows_from(r);
        const uint32_t row_size = read24(rows + offset);
        if (row_size < 3 || offset + row_size > size)
            return lose_rows_from(r);
        const int y = 16 * (first + r);
        // The row's codes may not pass its declared size.
        ctx.bits = qvx_bits{rows, offset + row_size, (offset + 3) * 8};
        ctx.plane0 = planes.plane0;
        ctx.plane1 = planes.plane1;
        ctx.alpha_plane = planes.alpha;
        ctx.px_left = static_cast<int16_t>(width_);
        if (!set_row_height(ctx, height_ - y < 16 ? height_ - y : 16))
            return lose_rows_from(r);
        ctx.damaged = 0;
        qvx_decode_mb_row(ctx);
        if (ctx.damaged) {
            // A damaged row costs only itself: its size says where the next one starts.
            // What it wrote before the damage goes with it.
            fill_black(planes, output_kind_, width_, ctx.rows);
            intact = false;
            offset += row_size;
        } else {
            // The next row's size field starts at the next byte boundary.
            offset = (ctx.bits.pos + 7) / 8;
        }
        lines.report(y, ctx.rows);
        planes = move_down(planes, 16);
    }
    return intact;
}

bool qvx_decompressor::decode_slice_legacy(const uint8_t* data, uint64_t size, qvx_planes planes,
                                           int index, const line_map& lines) const {
    const int step = progressive_ ? 1 : 2;
    const int whole_height = height_ / (16 * step) * (16 * step);
    const int whole_width = width_ / 16 * 16;
    const int out_kind = output_kind_;
    // A lost slice (no data) fills every row it would have decoded.
    bool lost = data == nullptr;

    alignas(32) qvx_slice_context ctx;
    init_context(ctx, data, size, planes, false);
    ctx.bits.pos = 24;  // past the slice size

    // A damaged row ends where its bad code begins; the next row goes on from there. The
    // damaged row itself is filled.
    bool intact = !lost;
    auto decode_row = [&](const qvx_planes& at, int px, int row_lines) {
        bool damaged = lost;
        if (!lost) {
            ctx.plane0 = at.plane0;
            ctx.plane1 = at.plane1;
            ctx.alpha_plane = at.alpha;
            ctx.px_left = static_cast<int16_t>(px);
            ctx.damaged = 0;
            if (set_row_height(ctx, row_lines)) {
                qvx_decode_mb_row(ctx);
            } else {
                ctx.damaged = 1;
            }
            damaged = ctx.damaged != 0;
        }
        if (damaged) {
            fill_black(at, out_kind, px, row_lines);
            intact = false;
        }
    };

    qvx_planes at = move_down(planes, int64_t{16} * index);
    int y = 16 * index * step;
    int line = 16 * index;  // in the planes as given
    for (; y < whole_height; y += 64 * step) {
        if (whole_width > 0) {
            decode_row(at, whole_width, 16);
            lines.report(line, 16);
        }
        at = move_down(at, 64);
        line += 64;
    }
    if (height_ > y) {
        const int rest = (height_ - whole_height) / step;
        if (rest > 0 && whole_width > 0) {
            decode_row(at, whole_width, rest);
            lines.report(line, rest);
        }
    }

    const int edge_width = (width_ % 16) & ~1;
    if (index == 3 && edge_width > 0) {
        // A slice that ends before the column has lost it.
        lost = lost || size * 8 <= ctx.bits.pos + 32;
        qvx_planes edge = planes;
        edge.plane0 += 2 * whole_width;
        if (edge.plane1)
            edge.plane1 += 2 * whole_width;
        if (edge.alpha)
            edge.alpha += out_kind == qvx_output_p216 ? 2 * whole_width : whole_width;
        for (int ey = 0; ey < height_; ey += 16 * step) {
            const int edge_lines = ey + 16 * step <= height_ ? 16 : (height_ - ey) / step;
            if (edge_lines > 0)
                decode_row(edge, edge_width, edge_lines);
            edge = move_down(edge, 16);
        }
    }
    return intact;
}

}  // namespace qiv::quorvex
