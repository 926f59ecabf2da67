// What the audio and video codec holders and factories share: candidates kept only when they
// accept the first frame, and the decode/get_output rules around a held codec.
#pragma once

#include <cstdint>
#include <memory>

namespace Processing::QIV::Codecs::details {

// Builds one candidate codec from the first frame of a format; a candidate that refuses the
// frame is dropped at once. Concrete codecs are constructed as (in, data, size, options) and
// report `accepted()`.
template <class Codec, class Interface, class Header>
std::shared_ptr<Interface> make_if_accepted(const Header& in, std::uint8_t* data,
                                            std::uint64_t size, std::uint64_t options) {
    auto codec = std::make_shared<Codec>(in, data, size, options);
    if (!codec->accepted())
        return nullptr;
    return codec;
}

// The holders' decode: the same format goes to the held codec (never re-created on that
// path, whatever it answers); a new format is tried with the holder's options and then with
// options 0. A format that found no codec stays recorded, so its frames fail fast.
template <class Interface, class Header, class Factory>
bool holder_decode(std::shared_ptr<Interface>& codec, Header& last_input, std::uint64_t options,
                   bool same_format, Factory&& factory, Header& out, const Header& in,
                   std::uint8_t* data, std::uint64_t size) {
    if (same_format) {
        if (codec && codec->submit(out, in, data, size))
            return true;
        out = Header::zero();
        return false;
    }
    codec.reset();
    last_input = Header::zero();
    const std::uint64_t passes[2] = {options, 0};
    const int pass_count = options == 0 ? 1 : 2;
    for (int pass = 0; pass < pass_count; ++pass) {
        codec = factory(in, data, size, passes[pass]);
        last_input = in;
        if (codec && codec->submit(out, in, data, size))
            return true;
        codec.reset();
    }
    out = Header::zero();
    return false;
}

// The holders' get_output: the codec writes into a local descriptor preset to the default,
// which reaches `out` only on success.
template <class Interface, class Header>
bool holder_get_output(const std::shared_ptr<Interface>& codec, Header& out, const Header& request,
                       std::uint8_t* destination, std::int64_t stride) {
    if (!codec)
        return false;
    Header local;
    if (!codec->get_output(local, request, destination, stride))
        return false;
    out = local;
    return true;
}

}  // namespace Processing::QIV::Codecs::details

namespace Processing::QIV::Codecs::details {

// Both factories: when no candidate accepted under options with bits other than the FFmpeg
// bit, they try once more with only that bit kept.
template <class TryAll>
auto factory_with_ffmpeg_retry(std::uint64_t options, std::uint64_t ffmpeg_bit, TryAll&& try_all)
    -> decltype(try_all(options)) {
    auto codec = try_all(options);
    if (!codec && (options & ~ffmpeg_bit) != 0)
        codec = try_all(options & ffmpeg_bit);
    return codec;
}

}  // namespace Processing::QIV::Codecs::details
