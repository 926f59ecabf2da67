// The video codec for Quorvex pictures: decodes straight into the caller's buffer for the
// packed 4:2:2 and 16-bit two-plane layouts, and through a scratch picture and the colour
// conversions (BT.709) for the RGB layouts, converting the rows as they are decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "quorvex/decompressor.hpp"

namespace Processing::QIV::Codecs::details::video_codec_impl::quorvex {

// Converts the lines of a decoded UYVY picture (and its alpha plane) into one of the RGB
// layouts as the decoder reports them final, on the thread that decoded them, and marks
// each line converted; convert_rest() then converts the lines that were not reported.
class rgb_rows final : public qiv::quorvex::qvx_row_sink {
public:
    rgb_rows(const qiv::quorvex::qvx_planes& source, std::uint32_t fourcc, bool with_alpha,
             std::uint8_t* destination, std::int32_t stride, std::int32_t width,
             std::int32_t height, std::vector<std::uint8_t>& converted);
    void lines_ready(int first, int count, int step) override;
    void convert_rest();

private:
    void convert(int first, int count, int step);

    qiv::quorvex::qvx_planes source_;
    std::uint32_t fourcc_;
    bool with_alpha_;
    std::uint8_t* destination_;
    std::int32_t stride_;
    std::int32_t width_, height_;
    std::vector<std::uint8_t>& converted_;  // one flag per line
};

// Fills an odd width's last column, which the legacy form leaves, in every plane of a
// picture decoded with `output_kind` (codecs/odd_column.hpp).
void repeat_last_column(const qiv::quorvex::qvx_planes& planes, int output_kind, std::int32_t width,
                        std::int32_t height);

class decompress_port final : public codec_interface::video {
public:
    // Takes the stream when the decoder core runs on this processor and the FourCC is one
    // of "QVX0", "QVX2", "QVX4", "QVX7", "QVX9". The options are not read.
    decompress_port(const video_frame_header& in, std::uint8_t* data, std::uint64_t size,
                    std::uint64_t options);
    ~decompress_port() override;

    bool accepted() const { return not_accepted_ == 0; }

    bool submit(video_frame_header& out, const video_frame_header& in, std::uint8_t* data,
                std::uint64_t size) override;
    // Decodes the kept frame into `destination` in the layout `request` names. Returns false
    // for a request that does not match the input, a layout this port cannot write, a
    // stride too small for the picture, or a damaged picture.
    bool get_output(video_frame_header& out, const video_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride) override;
    // A damaged picture is decoded all the same: its rows that decoded stand, every other
    // row is black (and opaque), so nothing of an earlier picture goes out with it.
    bool output_damaged() const override { return damaged_ != 0; }

private:
    bool set_up_core(std::uint32_t output_fourcc, bool header_form);
    bool decode(const qiv::quorvex::qvx_planes& planes, int output_kind, int frame_kind,
                qiv::quorvex::qvx_row_sink* sink = nullptr);
    bool decode_to_rgb(const video_frame_header& request, std::uint8_t* destination,
                       std::int32_t stride);
    bool decode_through_scratch(const video_frame_header& request, std::uint8_t* destination,
                                std::int64_t stride, int output_kind, bool alpha_plane);

    std::uint8_t not_accepted_ = 1;
    std::uint8_t alpha_ = 0;
    qiv::quorvex::qvx_decompressor core_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> converted_;  // lines of the RGB picture already converted
    std::uint32_t last_output_fourcc_ = 0;
    std::uint8_t header_form_ = 0;
    std::uint8_t damaged_ = 0;  // the last get_output wrote a damaged picture
    std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    video_frame_header stored_;
};

}  // namespace Processing::QIV::Codecs::details::video_codec_impl::quorvex
