#pragma once
// Where the test source sends each kind of media: over QUIC when the receiver's latest
// stream request offers a QUIC port and id for it, else on the control connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qiv::test {

class quic_sender;

class quic_routes {
public:
    // `report` receives one line whenever a route opens or fails.
    explicit quic_routes(std::function<void(const std::string&)> report);
    ~quic_routes();

    // Reads the QUIC offers of a stream request; a changed offer opens a new stream.
    void update(const std::string& request);
    // Sends a message of kind 0 (video) or 1 (audio) over QUIC; false when that kind has
    // no usable QUIC route (the caller then sends it on the control connection).
    bool send(int kind, const std::vector<uint8_t>& message);

private:
    struct route {
        std::string port;
        std::string id;
        std::unique_ptr<quic_sender> sender;
    };
    std::function<void(const std::string&)> report_;
    route routes_[2];
};

}  // namespace qiv::test
