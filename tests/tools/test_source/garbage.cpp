// Malformed input that a broken or hostile source might send.
#include "garbage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <regex>

#include "codecs/codec_interface.hpp"
#include "message_builder.hpp"
#include "net/network_message.hpp"
#include "test_sender.hpp"

namespace qiv::test {
namespace fcc = Processing::QIV::Codecs::fourcc;

// The same size and seed give the same bytes on each run, so a failure can be repeated. Size 0
// gives an empty vector.
std::vector<uint8_t> raw_garbage(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Returns complete serialised messages, ready to be sent one by one. serialize_message fills in
// true lengths for extension and payload, so the lies sit inside the message and the receiver can
// still find where the next one begins.
std::vector<std::vector<uint8_t>> lying_messages(const std::vector<uint8_t>& real_picture,
                                                 uint32_t picture_fourcc, int width, int height) {
    std::vector<std::vector<uint8_t>> out;
    auto video = [&](video_frame_spec spec, const std::vector<uint8_t>& payload) {
        out.push_back(serialize_message(net::message_video, spec.version, video_extension(spec),
                                        payload, true));
    };
    video_frame_spec picture(picture_fourcc);
    picture.width = width;
    picture.height = height;

    // A picture cut short, then one of random bytes, each under an honest extension.
    const size_t half = real_picture.size() / 2;
    video(picture, std::vector<uint8_t>(real_picture.begin(),
                                        real_picture.begin() + static_cast<std::ptrdiff_t>(half)));
    video(picture, raw_garbage(real_picture.size(), 1));
    // Sizes that do not fit the payload or make no sense at all.
    for (auto [w, h] :
         {std::pair{65536, 65536}, {-width, height}, {0, 0}, {width, 1}, {1 << 30, 2}}) {
        // Works on a copy so that picture stays honest for the cases after it. The sizes aim at
        // arithmetic as well as range checks: 65536 x 65536 is 2^32, which wraps to 0 in 32 bits,
        // and 2^30 x 2 is 2^31, one more than a signed 32-bit integer holds.
        auto lie = picture;
        lie.width = w;
        lie.height = h;
        video(lie, real_picture);
    }
    // A rate of 0/0 catches code that divides by either part, while size and payload stay true.
    auto no_rate = picture;
    no_rate.rate_numerator = 0;
    no_rate.rate_denominator = 0;
    video(no_rate, real_picture);
    auto odd_kind = picture;
    odd_kind.frame_kind = 77;
    video(odd_kind, real_picture);
    // A long-GOP frame whose header claims more payload than it carries.
    video_frame_spec long_gop(fcc::H264);
    long_gop.width = width;
    long_gop.height = height;
    Processing::QIV::Codecs::compressed_frame_header lying_header;
    lying_header.header_size = 44;
    lying_header.flags = lying_header.flag_key_frame;
    lying_header.payload_size = 1u << 30;
    // The largest 32-bit value makes careless sums wrap: 44 + 0xFFFFFFFF comes to 43 in 32 bits,
    // which would pass a check against the 108 bytes really there.
    lying_header.extra_data_size = 0xFFFFFFFF;
    // Room for the 44-byte header and 64 bytes of filler. The header is written over the front, so
    // the filler is all that stands behind the claimed 2^30 bytes.
    std::vector<uint8_t> frame(44 + 64, 0x5A);
    lying_header.write(frame.data());
    video(long_gop, frame);
    video(long_gop, raw_garbage(20, 3));  // shorter than its header
    // A video message whose extension is far shorter than a video extension.
    out.push_back(serialize_message(net::message_video, 6, std::vector<uint8_t>(8, 0xAB),
                                    real_picture, true));

    // Audio: more samples and channels than the payload holds, negative counts, a rate of 0.
    audio_frame_spec audio(fcc::fowt);
    struct audio_lie {
        int samples, channels, rate;
        size_t payload;
    };
    for (const auto& lie : {audio_lie{100000, 2, 48000, 64}, audio_lie{960, 4096, 48000, 64},
                            audio_lie{-5, 2, 48000, 64}, audio_lie{960, -2, 48000, 64},
                            audio_lie{960, 2, 0, 8 + 960 * 4}, audio_lie{960, 2, 48000, 3}}) {
        // The three fields are set afresh on each pass, so no lie leaks into the next message. In
        // the last case counts and rate are ordinary and only the payload, 3 bytes for 960 samples
        // on 2 channels, is too short.
        audio.samples = lie.samples;
        audio.channels = lie.channels;
        audio.sample_rate = lie.rate;
        out.push_back(serialize_message(net::message_audio, audio.version, audio_extension(audio),
                                        raw_garbage(lie.payload, 4), true));
    }
    // Everything but the codec code keeps its default, so this tests how an unknown format is
    // turned down.
    audio_frame_spec unknown(Processing::QIV::Codecs::make_fourcc('z', 'z', 'z', 'z'));
    out.push_back(serialize_message(net::message_audio, unknown.version, audio_extension(unknown),
                                    raw_garbage(256, 5), true));

    // Texts that are not XML, an unterminated one, and a version text with nonsense values.
    for (const std::string& text :
         {std::string("<<<not xml"), std::string("<qiv_version text=\"-1\" video=\"x\"/>"),
          std::string("<qiv_multicast_v2 video_high=\"999.1.1.1:99999\"/>"),
          std::string(300, '<')}) {
        // Laid out like text_message with a timecode of 0, closing zero byte included, so just the
        // wording of these texts is at fault.
        std::vector<uint8_t> payload(text.begin(), text.end());
        payload.push_back(0);
        out.push_back(
            serialize_message(net::message_metadata, 3, std::vector<uint8_t>(8, 0), payload, true));
    }
    // No zero byte is added here, so a reader that looks for one without minding the payload size
    // would run past the end.
    std::vector<uint8_t> unterminated = {'<', 'a', '/', '>'};
    out.push_back(serialize_message(net::message_metadata, 3, std::vector<uint8_t>(8, 0),
                                    unterminated, true));
    // Unscrambled copies of a real picture, and a message of a type that does not exist.
    out.push_back(serialize_message(net::message_video, picture.version, video_extension(picture),
                                    real_picture, false));
    // The type is the only thing wrong at the message level: the sizes are true and the content is
    // scrambled as usual.
    out.push_back(serialize_message(9, 1, std::vector<uint8_t>(8, 0), raw_garbage(100, 6), true));
    return out;
}

// Sorts the ports by the attribute's ending and appends them, without clearing the vectors or
// removing duplicates. For example, video_tcp_port_v1="5000" puts 5000 into tcp.
void offered_media_ports(const std::string& request, std::vector<uint16_t>& udp,
                         std::vector<uint16_t>& tcp) {
    static const std::regex attribute(R"re((\w+)_(unicast_port_v2|tcp_port_v1)="(\d{1,5})")re");
    for (std::sregex_iterator it(request.begin(), request.end(), attribute), end; it != end; ++it) {
        // The pattern allows at most five digits, so stoul cannot overflow. Values such as 0 or
        // 99999 still match and are dropped by the range check before the cast to 16 bits.
        const unsigned long port = std::stoul((*it)[3].str());
        if (port == 0 || port > 65535)
            continue;
        ((*it)[2].str() == "tcp_port_v1" ? tcp : udp).push_back(static_cast<uint16_t>(port));
    }
}

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Sends four datagrams of each of eleven sizes, so the result is at most 44. It counts what the
// system accepted for sending, which does not show that anything was received.
int garbage_datagrams(uint16_t port, uint32_t seed) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const sockaddr_in to = loopback(port);
    int sent = 0;
    std::mt19937 random(seed);
    for (size_t size : {0, 1, 7, 15, 16, 17, 64, 1000, 1456, 1472, 9000}) {
        for (int repeat = 0; repeat < 4; ++repeat) {
            // Each datagram gets its own seed drawn from the first generator, so contents differ
            // within a run yet repeat for the same seed. The size test below keeps the two zero
            // bytes from being written into an empty or one-byte buffer.
            auto bytes = raw_garbage(size, static_cast<uint32_t>(random()));
            // Some with a plausible start, so they get past the first checks.
            if (repeat % 2 == 1 && size >= 4)
                bytes[0] = bytes[1] = 0;
            // An empty datagram is valid and sendto returns 0 for it, so the test is >= 0 rather
            // than > 0.
            if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) >= 0)
                ++sent;
        }
    }
    ::close(fd);
    return sent;
}

// Opens a new connection for each size, because a receiver may close one as soon as it meets
// nonsense. Returns how many connections took at least one byte, from 0 to 4.
int garbage_stream(uint16_t port, uint32_t seed) {
    int sent = 0;
    for (size_t size : {3, 16, 5000, 70000}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const sockaddr_in to = loopback(port);
        // One second is the limit for a blocked send, so a receiver that stops reading cannot hang
        // the run on the 70,000-byte case.
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            const auto bytes = raw_garbage(size, seed + static_cast<uint32_t>(size));
            // A single send without a retry is enough here: a stream cut off partway is still
            // garbage, and it counts as sent.
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0)
                ++sent;
        }
        ::close(fd);
    }
    return sent;
}

}  // namespace qiv::test
