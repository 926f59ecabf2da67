// The picture conversion front: turns a decoded picture in one of the decoder's planar or
// semi-planar layouts into the caller's output layout through the colour-conversion library.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.hpp"

namespace Processing::QIV::Codecs::details {

// A decoded picture as the decoder left it: up to four planes with their row strides.
struct decoded_picture {
    const std::uint8_t* planes[4] = {};
    std::int64_t strides[4] = {};
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Each conversion writes `picture` into `destination` (rows `stride` bytes apart) in the
// layout that the descriptor's fourcc names, for the descriptor's width and height; false,
// with nothing written, for a layout it cannot produce.
class color_conversion {
public:
    virtual ~color_conversion() = default;
    virtual bool from_planar420(const decoded_picture& picture, const video_frame_header& dest,
                                std::uint8_t* destination, std::int64_t stride) const = 0;
    virtual bool from_planar422(const decoded_picture& picture, const video_frame_header& dest,
                                std::uint8_t* destination, std::int64_t stride) const = 0;
    virtual bool from_planar422_alpha(const decoded_picture& picture,
                                      const video_frame_header& dest, std::uint8_t* destination,
                                      std::int64_t stride) const = 0;
    virtual bool from_nv12(const decoded_picture& picture, const video_frame_header& dest,
                           std::uint8_t* destination, std::int64_t stride) const = 0;
    virtual bool from_planar16(const decoded_picture& picture, const video_frame_header& dest,
                               std::uint8_t* destination, std::int64_t stride) const = 0;
    virtual bool from_semiplanar16(const decoded_picture& picture, const video_frame_header& dest,
                                   std::uint8_t* destination, std::int64_t stride) const = 0;
};

namespace color_conversion_impl {

// BT.709 for 8-bit sources, BT.2020 for 10-bit sources. Stateless; one instance may be shared.
class color_conversion_tessel final : public color_conversion {
public:
    static std::shared_ptr<color_conversion> make();

    bool from_planar420(const decoded_picture& picture, const video_frame_header& dest,
                        std::uint8_t* destination, std::int64_t stride) const override;
    bool from_planar422(const decoded_picture& picture, const video_frame_header& dest,
                        std::uint8_t* destination, std::int64_t stride) const override;
    bool from_planar422_alpha(const decoded_picture& picture, const video_frame_header& dest,
                              std::uint8_t* destination, std::int64_t stride) const override;
    bool from_nv12(const decoded_picture& picture, const video_frame_header& dest,
                   std::uint8_t* destination, std::int64_t stride) const override;
    bool from_planar16(const decoded_picture& picture, const video_frame_header& dest,
                       std::uint8_t* destination, std::int64_t stride) const override;
    bool from_semiplanar16(const decoded_picture& picture, const video_frame_header& dest,
                           std::uint8_t* destination, std::int64_t stride) const override;
};

}  // namespace color_conversion_impl
}  // namespace Processing::QIV::Codecs::details
