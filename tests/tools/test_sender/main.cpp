// qiv-test-sender: a stand-in source on loopback. It waits for a receiver on its control
// port, announces its text version and capabilities, and sends pass-through frames of the
// chosen kind on the control connection, over multi-TCP or over UDP (optionally losing one
// datagram in every group of sixteen, which the receiver rebuilds from the parity).
//   qiv-test-sender [--frames N] [--transport control|tcp|udp] [--loss]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "message_builder.hpp"
#include "tcp_sender.hpp"
#include "test_sender.hpp"
#include "udp_sender.hpp"

namespace {

using qiv::test::xml_attribute;

// Hands back 2 for main to return as the exit status, which keeps a bad command line apart from
// the 1 that main returns when no receiver connects or a needed port is not offered.
int usage() {
    std::fprintf(stderr,
                 "usage: qiv-test-sender [--frames N] [--transport control|tcp|udp] [--loss]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a receiver that goes away is not a crash
    int frames = 30;
    std::string transport = "control";
    bool loss = false;
    // An option with a value matches only when another argument follows it, so a trailing
    // "--frames" falls through to usage. The ++i inside the branches consumes the value, so the
    // loop does not read it again as an option.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and with 0 or a negative count the send
            // loop below does not run at all.
            frames = std::atoi(argv[++i]);
        } else if (arg == "--transport" && i + 1 < argc) {
            transport = argv[++i];
        } else if (arg == "--loss") {
            loss = true;
        } else {
            return usage();
        }
    }
    if (transport != "control" && transport != "tcp" && transport != "udp")
        return usage();

    qiv::test::test_sender sender;
    std::printf("listening on %s\n", sender.address().c_str());
    std::fflush(stdout);
    // The two waits run in order: up to 60 seconds for a connection, then up to 10 more for the
    // text that lists the streams. The ports read further down come from that text, so nothing can
    // be sent before it has arrived.
    if (!sender.wait_connected(60'000) || !sender.wait_for_text("<qiv_enabled_streams ", 10'000)) {
        std::fprintf(stderr, "no receiver connected\n");
        return 1;
    }
    sender.send_text("<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>");
    sender.send_text("<qiv_capabilities wyq_record=\"false\" wyq_ptz=\"false\"/>");
    const std::string request = sender.latest_text("<qiv_enabled_streams ");

    namespace fcc = Processing::QIV::Codecs::fourcc;
    qiv::test::video_frame_spec spec(fcc::QVX2);
    // Builds the message for one frame. The extension comes from the shared spec and stays the
    // same, while the index seeds the 20,000 payload bytes. The spec is captured by reference, so
    // it must outlive the lambda.
    auto message_for = [&](int index) {
        qiv::test::message_spec m;
        m.type = 0;
        m.version = spec.version;
        m.extension = qiv::test::video_extension(spec);
        m.extension_size = static_cast<uint32_t>(m.extension.size());
        m.payload = qiv::test::pattern_payload(20'000, static_cast<uint32_t>(index));
        return m;
    };
    std::unique_ptr<qiv::test::multi_tcp_sender> tcp;
    std::unique_ptr<qiv::test::udp_sender> udp;
    if (transport == "tcp") {
        const std::string port = xml_attribute(request, "video_tcp_port_v1");
        if (port.empty()) {
            std::fprintf(stderr, "the receiver offered no multi-TCP port\n");
            return 1;
        }
        tcp = std::make_unique<qiv::test::multi_tcp_sender>(static_cast<uint16_t>(std::stoi(port)),
                                                            2);
    } else if (transport == "udp") {
        const std::string port = xml_attribute(request, "video_unicast_port_v2");
        const std::string id = xml_attribute(request, "video_unicast_id_v2");
        if (port.empty() || id.empty()) {
            std::fprintf(stderr, "the receiver offered no unicast UDP port\n");
            return 1;
        }
        udp = std::make_unique<qiv::test::udp_sender>(static_cast<uint16_t>(std::stoi(port)),
                                                      static_cast<uint32_t>(std::stoul(id)));
    }
    // At most one of tcp and udp is set, and with neither the frame goes over the control
    // connection. That connection also decides when to stop: once the receiver has left it, no
    // further frame is sent on any transport.
    for (int i = 0; i < frames && sender.connected(); ++i) {
        const auto m = message_for(i);
        bool sent;
        if (tcp) {
            sent = tcp->send_message(qiv::test::build_message(m));
        } else if (udp) {
            auto datagrams = udp->datagrams_for(qiv::test::build_message(m));
            std::vector<qiv::test::datagram> kept;
            for (std::size_t d = 0; d < datagrams.size(); ++d) {
                // Only a group with all sixteen datagrams loses one. With 40 datagrams, 0 to 15
                // and 16 to 31 are full, so 4 and 20 are dropped; for 36 the sum is 32 + 16 = 48,
                // above 40, so it is kept.
                const bool full_group = d / 16 * 16 + 16 <= datagrams.size();
                if (!(loss && full_group && d % 16 == 4))
                    kept.push_back(datagrams[d]);
            }
            sent = udp->send_all(kept);
        } else {
            // Only the payload of m is used here, since send_video builds the extension and header
            // again from the same spec.
            sent = sender.send_video(spec, m.payload);
        }
        if (!sent)
            break;
        // A pause of 33 ms gives about 30 frames a second, close to the 30000/1001 that the spec
        // announces by default.
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    std::printf("sent %d frames over %s\n", frames, transport.c_str());
    return 0;
}
