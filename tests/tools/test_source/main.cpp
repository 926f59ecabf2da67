// qiv-test-source: a live source for end-to-end runs. It listens for the receiver's
// control connection, makes itself known (through the Avahi daemon of the network
// namespace it runs in, or through a discovery server of its own on loopback), and streams
// a moving picture and a sine tone on the control connection.
//
// Commands on standard input (or in the file or FIFO named by --commands), one a line:
//   pause-video MS   no pictures for MS milliseconds (sound goes on)
//   restart MS       the source goes away (listener and connection closed) for MS ms
//   drop             closes the connection; the receiver reconnects
//   garbage          malformed messages on the connection, and random bytes at every
//                    media port the receiver offered
//   garbage-raw      bytes that are not messages at all on the connection
//   route ADDRESS [NAME]     routes the receiver to another source ("host:port", or "-"
//                            for none, and its name)
//   clear-route              routes the receiver back to this source
//   failover ADDRESS [NAME]  announces the source to fall over to
// and the attacks of a hostile source, each reported by a "NAME-done ..." line:
//   huge-video N     N video messages (one a frame period) announcing 16384x16384
//   lone-field       one first field announcing 16384x16384
//   fat-audio N      N audio messages of 49 bytes announcing 268,435,440 samples
//   big-texts N      N application texts of the largest size
//   stamp-max MS     for MS ms pictures and sound carry one timestamp near the end of the
//                    range, repeated
//   accept-close MS  for MS ms every connection is accepted and closed at once
//   flood-tcp MB     a stranger sends MB MiB of packets that never end a message to the
//                    multi-TCP video port the receiver offered
//   quit
// It reports what it does as "test-source: ..." lines on standard output.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "garbage.hpp"
#include "hostile.hpp"
#include "media_frames.hpp"
#include "net/network_message.hpp"
#include "quic_routes.hpp"
#include "source_connection.hpp"
#include "test_sender.hpp"
#include "test_servers.hpp"

extern char** environ;

namespace {

using namespace qiv::test;
using clock_type = std::chrono::steady_clock;
namespace fcc = Processing::QIV::Codecs::fourcc;

std::atomic<bool> quit_requested{false};
void on_signal(int) {
    quit_requested = true;
}

std::mutex say_mutex;
void say(const std::string& line) {
    std::lock_guard lock(say_mutex);
    std::cout << "test-source: " << line << std::endl;
}

struct options {
    std::string name = "QIV Test Source";
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string publish = "none";  // avahi | server | none
    std::string video = "qvx2";    // qvx0 | qvx2 | qvx4 | qvx7 | qvx9 | h264 | file
    std::string file;
    uint32_t fourcc = 0;
    int width = 1280;
    int height = 720;
    int rate_numerator = 30000;
    int rate_denominator = 1001;
    int loop_frames = 30;
    int quality = 90;
    bool audio = true;
    int channels = 2;
    double tone_hz = 440;
    std::string commands;  // empty: standard input
    bool log_sends = false;
    std::string route;  // a routing source: every receiver is routed here ("host:port")
};

[[noreturn]] void usage(const std::string& error) {
    std::cerr << "Error: " << error << "\n\nUsage:\n"
              << "  qiv-test-source [--name NAME] [--address A] [--port P]\n"
                 "    [--publish avahi|server|none]\n"
                 "    [--video qvx0|qvx2|qvx4|qvx7|qvx9|h264|file]   Quorvex 4:2:0, 4:2:2,\n"
                 "                    4:4:4, 4:2:2 with alpha, 4:4:4 with alpha; H.264\n"
                 "    [--file PATH --fourcc CCCC] [--size WxH] [--rate N/D] [--loop-frames N]\n"
                 "    [--quality Q] [--no-audio] [--channels N] [--tone HZ] [--commands PATH]\n"
                 "    [--log-sends]   print \"sent INDEX NS\" (loop index, monotonic clock)\n"
                 "                    for every picture sent\n"
                 "    [--route HOST:PORT]  a routing source: routes every receiver that asks\n"
                 "                    for its streams to that source and sends no media\n";
    std::exit(2);
}

int to_int(const std::string& text, const char* what) {
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    usage(std::string("bad ") + what + ": " + text);
}

// The Quorvex format code a --video value names, -1 for none.
int quorvex_format_code(const std::string& video) {
    for (const int code : {0, 2, 4, 7, 9})
        if (video == "qvx" + std::to_string(code))
            return code;
    return -1;
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string item = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(item + " needs a value");
            return argv[++i];
        };
        if (item == "--name")
            o.name = value();
        else if (item == "--address")
            o.address = value();
        else if (item == "--port")
            o.port = static_cast<uint16_t>(to_int(value(), "port"));
        else if (item == "--publish")
            o.publish = value();
        else if (item == "--video")
            o.video = value();
        else if (item == "--file")
            o.file = value();
        else if (item == "--fourcc")
            o.fourcc = parse_fourcc(value());
        else if (item == "--size") {
            const std::string v = value();
            const auto x = v.find('x');
            if (x == std::string::npos)
                usage("bad size: " + v);
            o.width = to_int(v.substr(0, x), "width");
            o.height = to_int(v.substr(x + 1), "height");
        } else if (item == "--rate") {
            const std::string v = value();
            const auto slash = v.find('/');
            o.rate_numerator = to_int(v.substr(0, slash), "rate");
            o.rate_denominator =
                slash == std::string::npos ? 1 : to_int(v.substr(slash + 1), "rate");
        } else if (item == "--loop-frames")
            o.loop_frames = to_int(value(), "loop frames");
        else if (item == "--quality")
            o.quality = to_int(value(), "quality");
        else if (item == "--no-audio")
            o.audio = false;
        else if (item == "--channels")
            o.channels = to_int(value(), "channels");
        else if (item == "--tone")
            o.tone_hz = to_int(value(), "tone");
        else if (item == "--commands")
            o.commands = value();
        else if (item == "--log-sends")
            o.log_sends = true;
        else if (item == "--route")
            o.route = value();
        else
            usage("unknown option " + item);
    }
    if (o.width <= 0 || o.height <= 0 || o.width > 8192 || o.height > 8192)
        usage("size out of range");
    if (o.rate_numerator <= 0 || o.rate_denominator <= 0)
        usage("frame rate out of range");
    if (o.loop_frames <= 0 || o.loop_frames > 600)
        usage("loop frames out of range");
    if (o.channels <= 0 || o.channels > 16)
        usage("channels out of range");
    if (o.video == "file" && (o.file.empty() || o.fourcc == 0))
        usage("--video file needs --file and --fourcc");
    if (quorvex_format_code(o.video) < 0 && o.video != "h264" && o.video != "file")
        usage("unknown video " + o.video);
    if (o.publish != "avahi" && o.publish != "server" && o.publish != "none")
        usage("unknown publish " + o.publish);
    return o;
}

// avahi-publish as a child, stopped by its PID. The source's name travels in the TXT key
// "n": an mDNS instance name holds at most 63 bytes.
class avahi_announcement {
public:
    avahi_announcement(const std::string& name, uint16_t port) {
        std::vector<std::string> args = {"avahi-publish",
                                         "-s",
                                         "qiv-test-source-" + std::to_string(::getpid()),
                                         "_qiv._tcp",
                                         std::to_string(port),
                                         "n=" + name,
                                         "groups=public"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "avahi-publish", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~avahi_announcement() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

int64_t now_100ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

class streamer {
public:
    streamer(const options& o, source_connection& connection, std::vector<coded_picture> pictures)
        : o_(o),
          connection_(connection),
          pictures_(std::move(pictures)),
          tone_(o.tone_hz, 48000, o.channels) {
        long_gop_ = o.video == "h264" || o.fourcc == fcc::H264 || o.fourcc == fcc::HEVC ||
                    o.fourcc == fcc::VP90;
        const int quorvex = quorvex_format_code(o.video);
        fourcc_ = quorvex >= 0 ? quorvex_fourcc(quorvex) : o.video == "h264" ? fcc::H264 : o.fourcc;
    }

    void pause_video(int ms) {
        std::lock_guard lock(mutex_);
        video_paused_until_ = clock_type::now() + std::chrono::milliseconds(ms);
        need_key_ = true;
    }

    void send_garbage(bool raw) {
        std::lock_guard lock(mutex_);
        int sent = 0;
        if (raw) {
            sent += connection_.send(raw_garbage(4096, 7)) ? 1 : 0;
        } else {
            for (const auto& m :
                 lying_messages(pictures_.front().payload, fourcc_, o_.width, o_.height))
                sent += connection_.send(m) ? 1 : 0;
            std::vector<uint16_t> udp, tcp;
            for (const auto& text : connection_.texts())
                if (text.rfind("<qiv_enabled_streams", 0) == 0) {
                    udp.clear();
                    tcp.clear();
                    offered_media_ports(text, udp, tcp);
                }
            for (uint16_t p : udp)
                sent += garbage_datagrams(p, p);
            for (uint16_t p : tcp)
                sent += garbage_stream(p, p);
            say("garbage-ports udp=" + std::to_string(udp.size()) +
                " tcp=" + std::to_string(tcp.size()));
        }
        say("garbage-sent " + std::to_string(sent));
        need_key_ = true;
    }

    // Plays one attack of a hostile source; returns what its "-done" line reports.
    std::string attack(const std::string& command, int amount) {
        if (command == "huge-video" || command == "lone-field") {
            const int count = command == "lone-field" ? 1 : amount;
            const auto message = oversized_picture_message(pictures_.front().payload, fourcc_,
                                                           command == "lone-field" ? 1 : 0);
            int sent = 0;
            for (int i = 0; i < count && !quit_requested; ++i) {
                sent += connection_.send(message) ? 1 : 0;
                std::this_thread::sleep_for(std::chrono::nanoseconds(
                    int64_t{1'000'000'000} * o_.rate_denominator / o_.rate_numerator));
            }
            return "sent=" + std::to_string(sent);
        }
        if (command == "fat-audio" || command == "big-texts") {
            const auto message =
                command == "fat-audio" ? endless_audio_message() : largest_application_text();
            int sent = 0;
            for (int i = 0; i < amount && !quit_requested; ++i)
                sent += connection_.send(message) ? 1 : 0;
            return "sent=" + std::to_string(sent);
        }
        if (command == "stamp-max") {
            stamps_at_end_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(amount));
            stamps_at_end_ = false;
            return "";
        }
        if (command == "accept-close") {
            const int before = connection_.connections_accepted();
            connection_.close_on_accept_until(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(amount));
            std::this_thread::sleep_for(std::chrono::milliseconds(amount));
            return "accepted=" + std::to_string(connection_.connections_accepted() - before);
        }
        if (command == "flood-tcp") {
            // The media stop, so the multi-TCP port the receiver offers on its next connection
            // stays open (the first media on another transport would close it); a stranger
            // then takes that port with the counter a fresh stream starts from.
            media_withheld_ = true;
            const size_t requests = stream_requests().size();
            connection_.drop_connection();
            std::vector<std::string> now;
            for (int i = 0; i < 500 && (now = stream_requests()).size() <= requests; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::vector<uint16_t> udp, tcp;
            if (now.size() > requests)
                offered_media_ports(now.back(), udp, tcp);
            std::string outcome = "no-port";
            if (!tcp.empty()) {
                const auto result = flood_multi_tcp(tcp.front(), uint64_t(amount) << 20);
                outcome = "sent=" + std::to_string(result.sent) +
                          " connections=" + std::to_string(result.connections) +
                          " closed=" + std::to_string(result.closed_by_receiver) +
                          (result.stalled ? " stalled" : "");
            }
            media_withheld_ = false;
            return outcome;
        }
        return "unknown";
    }

    std::vector<std::string> stream_requests() const {
        std::vector<std::string> requests;
        for (auto& text : connection_.texts())
            if (text.rfind("<qiv_enabled_streams", 0) == 0)
                requests.push_back(std::move(text));
        return requests;
    }

    void run() {
        const auto video_period = std::chrono::nanoseconds(int64_t{1'000'000'000} *
                                                           o_.rate_denominator / o_.rate_numerator);
        const auto audio_period = std::chrono::milliseconds(20);
        auto next_video = clock_type::now();
        auto next_audio = next_video;
        bool was_streaming = false;
        int routed_connection = 0;  // connections are counted from 1
        while (!quit_requested) {
            const auto now = clock_type::now();
            bool ready = connection_.streams_requested() && !media_withheld_;
            if (!o_.route.empty()) {
                // Routed once per connection, as soon as the receiver asked for streams.
                const int current = connection_.connections_accepted();
                if (ready && routed_connection != current &&
                    connection_.send(text_message(routing_text("", o_.route)))) {
                    routed_connection = current;
                    say("routed " + o_.route);
                }
                ready = false;
            }
            if (ready != was_streaming) {
                say(ready ? "streaming" : "not-streaming");
                was_streaming = ready;
                std::lock_guard lock(mutex_);
                need_key_ = true;
            }
            refresh_quic_routes(ready);
            if (now >= next_video) {
                tick_video(ready);
                next_video += video_period;
                if (now - next_video > std::chrono::seconds(1))
                    next_video = now;
            }
            if (o_.audio && now >= next_audio) {
                if (ready)
                    send_audio();
                next_audio += audio_period;
                if (now - next_audio > std::chrono::seconds(1))
                    next_audio = now;
            }
            std::this_thread::sleep_until(o_.audio ? std::min(next_video, next_audio) : next_video);
        }
    }

private:
    // Media follow the receiver's latest stream request: over QUIC where it offers QUIC.
    void refresh_quic_routes(bool ready) {
        std::string request;
        if (ready) {
            for (const auto& text : connection_.texts())
                if (text.rfind("<qiv_enabled_streams", 0) == 0)
                    request = text;
        }
        std::lock_guard lock(mutex_);
        quic_.update(request);
    }

    void tick_video(bool ready) {
        std::lock_guard lock(mutex_);
        const int64_t index = frame_index_++;
        if (!ready)
            return;
        const auto now = clock_type::now();
        if (video_paused_until_ && now < *video_paused_until_)
            return;
        if (video_paused_until_) {
            video_paused_until_.reset();
            say("video-resumed");
        }
        coded_picture picture = pictures_[static_cast<size_t>(index) % pictures_.size()];
        if (long_gop_) {
            if (need_key_ && !picture.key)
                return;
            restamp_compressed(picture, sequence_++, index);
        }
        need_key_ = false;
        video_frame_spec spec(fourcc_);
        spec.width = o_.width;
        spec.height = o_.height;
        spec.rate_numerator = o_.rate_numerator;
        spec.rate_denominator = o_.rate_denominator;
        spec.aspect = static_cast<float>(o_.width) / static_cast<float>(o_.height);
        spec.timecode = index * 10'000'000 * o_.rate_denominator / o_.rate_numerator;
        spec.timestamp = stamps_at_end_ ? stamp_near_the_end : now_100ns();
        const auto message = serialize_message(qiv::net::message_video, spec.version,
                                               video_extension(spec), picture.payload, true);
        if (o_.log_sends) {
            const auto sent_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                clock_type::now().time_since_epoch());
            say("sent " + std::to_string(index % static_cast<int64_t>(pictures_.size())) + " " +
                std::to_string(sent_at.count()));
        }
        if (!quic_.send(0, message))
            connection_.send(message);
    }

    void send_audio() {
        std::lock_guard lock(mutex_);
        audio_frame_spec spec(fcc::fowt);
        spec.samples = 960;
        spec.channels = o_.channels;
        spec.sample_rate = 48000;
        spec.timecode = audio_samples_ * 10'000'000 / 48000;
        spec.timestamp = stamps_at_end_ ? stamp_near_the_end : now_100ns();
        audio_samples_ += spec.samples;
        const auto message =
            serialize_message(qiv::net::message_audio, spec.version, audio_extension(spec),
                              tone_.next_block(spec.samples), true);
        if (!quic_.send(1, message))
            connection_.send(message);
    }

    // A repeated timestamp the receiver advances by each frame's duration.
    static constexpr int64_t stamp_near_the_end = INT64_MAX - 1000;

    const options& o_;
    source_connection& connection_;
    std::atomic<bool> stamps_at_end_{false};
    std::atomic<bool> media_withheld_{false};
    std::vector<coded_picture> pictures_;
    sine_tone tone_;
    bool long_gop_ = false;
    uint32_t fourcc_ = 0;
    std::mutex mutex_;
    std::optional<clock_type::time_point> video_paused_until_;
    bool need_key_ = true;
    int64_t frame_index_ = 0;
    int64_t audio_samples_ = 0;
    uint16_t sequence_ = 0;
    quic_routes quic_{[](const std::string& line) { say(line); }};
};

std::vector<coded_picture> make_pictures(const options& o) {
    if (o.video == "file")
        return frames_from_file(o.file, o.fourcc);
    if (o.video == "h264")
        return h264_loop(o.width, o.height, o.rate_numerator, o.rate_denominator,
                         std::max(o.loop_frames, 30), 30);
    return quorvex_loop(o.width, o.height, o.loop_frames, o.quality, quorvex_format_code(o.video));
}

// The control text of a "route ADDRESS [NAME]", "failover ADDRESS [NAME]" or
// "clear-route" line.
std::string steering_command_text(const std::string& command, const std::string& line) {
    if (command == "clear-route")
        return routing_text("", "");
    std::istringstream words(line);
    std::string skip, address, name;
    words >> skip >> address;
    std::getline(words >> std::ws, name);
    if (address == "-")
        address.clear();
    return command == "route" ? routing_text(name, address) : failover_text(name, address);
}

void read_commands(const std::string& path, streamer& stream, source_connection& connection) {
    std::ifstream file;
    if (!path.empty())
        file.open(path);  // a FIFO: waits for its writer
    std::istream& in = path.empty() ? std::cin : file;
    std::string line;
    while (!quit_requested && std::getline(in, line)) {
        std::istringstream words(line);
        std::string command;
        int ms = 0;
        words >> command >> ms;
        if (command == "quit") {
            quit_requested = true;
        } else if (command == "pause-video") {
            stream.pause_video(ms);
            say("video-paused " + std::to_string(ms));
        } else if (command == "drop") {
            connection.drop_connection();
            say("dropped");
        } else if (command == "restart") {
            connection.go_away();
            say("gone");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            say(connection.listen_again() ? "back" : "back-failed");
        } else if (command == "garbage" || command == "garbage-raw") {
            stream.send_garbage(command == "garbage-raw");
        } else if (command == "route" || command == "failover" || command == "clear-route") {
            const std::string text = steering_command_text(command, line);
            say(command + (connection.send(text_message(text)) ? "-sent" : "-failed"));
        } else if (command == "huge-video" || command == "lone-field" || command == "fat-audio" ||
                   command == "big-texts" || command == "stamp-max" || command == "accept-close" ||
                   command == "flood-tcp") {
            say(command + "-started");
            say(command + "-done " + stream.attack(command, ms));
        } else if (!command.empty()) {
            say("unknown-command " + command);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        // mDNS announcements must stay inside a namespace made for them.
        if (o.publish == "avahi" && std::getenv("QIV_AVAHI_NAMESPACE") == nullptr) {
            std::cerr << "Error: --publish avahi runs only inside the test Avahi namespace\n";
            return 2;
        }
        auto pictures = make_pictures(o);
        source_connection connection(o.address, o.port);
        say("listening " + o.address + ":" + std::to_string(connection.port()));
        std::unique_ptr<avahi_announcement> announcement;
        std::unique_ptr<test_discovery_server> server;
        if (o.publish == "avahi") {
            announcement = std::make_unique<avahi_announcement>(o.name, connection.port());
            if (!announcement->started())
                throw std::runtime_error("avahi-publish did not start");
            say("published-mdns " + o.name);
        } else if (o.publish == "server") {
            server = std::make_unique<test_discovery_server>();
            Processing::QIV::tDNS::source self;
            self.name = o.name;
            self.address = asio::ip::make_address(o.address);
            self.port = connection.port();
            self.groups = {"public"};
            server->add_source(self);
            say("discovery-server 127.0.0.1:" + std::to_string(server->port()));
        }
        streamer stream(o, connection, std::move(pictures));
        std::thread commands([&] { read_commands(o.commands, stream, connection); });
        commands.detach();  // blocked in a read of standard input until the process ends
        stream.run();
        say("stopping");
        connection.go_away();
        announcement.reset();
        server.reset();
        // The command reader may still be inside a command that uses the objects above;
        // end here rather than destroy them under it.
        std::cout.flush();
        std::_Exit(0);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
