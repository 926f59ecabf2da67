// The test source's QUIC routes for video and audio.
#include "quic_routes.hpp"

#include <regex>

#include "quic_sender.hpp"

namespace qiv::test {
namespace {

// Messages not yet acknowledged beyond which a frame is skipped, as a live source that
// cannot keep up does.
constexpr size_t max_in_flight = 64;

std::string attribute(const std::string& text, const std::string& name) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex(" " + name + "=\"([0-9]+)\"")))
        return match[1];
    return {};
}

}  // namespace

quic_routes::quic_routes(std::function<void(const std::string&)> report)
    : report_(std::move(report)) {}

quic_routes::~quic_routes() = default;

void quic_routes::update(const std::string& request) {
    static const char* names[2] = {"video", "audio"};
    for (int kind = 0; kind < 2; ++kind) {
        auto& r = routes_[kind];
        const std::string port = attribute(request, std::string(names[kind]) + "_quic_port_v1");
        const std::string id = attribute(request, std::string(names[kind]) + "_quic_id_v1");
        if (port == r.port && id == r.id)
            continue;
        r.port = port;
        r.id = id;
        r.sender.reset();
        if (port.empty() || id.empty())
            continue;
        auto sender = std::make_unique<quic_sender>(static_cast<uint16_t>(std::stoul(port)));
        if (sender->connected() && sender->send_key(static_cast<uint32_t>(std::stoul(id)))) {
            r.sender = std::move(sender);
            report_(std::string("quic-") + names[kind] + " " + port);
        } else {
            report_(std::string("quic-") + names[kind] + "-failed " + port);
        }
    }
}

bool quic_routes::send(int kind, const std::vector<uint8_t>& message) {
    auto& r = routes_[kind & 1];
    if (!r.sender)
        return false;
    if (!r.sender->usable()) {
        // The route stays down until the receiver offers QUIC anew.
        r.sender.reset();
        report_(std::string("quic-") + (kind == 0 ? "video" : "audio") + "-lost");
        return false;
    }
    if (r.sender->in_flight() < max_in_flight)
        r.sender->queue_message(message);
    return true;
}

}  // namespace qiv::test
