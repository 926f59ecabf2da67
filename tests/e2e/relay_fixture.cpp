// The relay end-to-end fixture: test source, worker and SRT listener on loopback.
#include "relay_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

// Takes the first executable match in PATH order, as a shell would, and returns an empty string
// when no folder has one. Without a PATH it looks in /usr/bin and then /bin.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

namespace {

// Reads the worker's output as one JSON-like object a line. Only quoted string values are picked
// up, so a bare number or a nested object is not stored as a field of its own.
std::vector<worker_event> parse_events(const std::string& text) {
    // The value part takes a backslash together with the character after it, so an escaped quote
    // does not end the value: "a\"b" is read whole, with its backslash kept. Static because
    // polling callers parse the output again and again, and building a regex is slow.
    static const std::regex field(R"re("([a-z_]+)":"((?:[^"\\]|\\.)*)")re");
    std::vector<worker_event> events;
    for (const auto& line : worker_test::split_lines(text)) {
        worker_event event;
        for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it)
            event.fields[(*it)[1].str()] = (*it)[2].str();
        // Lines without an "event" key, such as plain log text, are dropped.
        if (event.fields.count("event") == 0)
            continue;
        event.name = event.fields["event"];
        events.push_back(std::move(event));
    }
    return events;
}

// "key=value" lines of ffprobe's default output, the first value of each key kept.
std::map<std::string, std::string> probe_values(const std::vector<std::string>& argv) {
    // The exit status is not looked at: a probe that fails without printing leaves the map empty,
    // which the callers turn into 0 or an empty string.
    const auto result = worker_test::run_program(argv, 60s);
    std::map<std::string, std::string> values;
    for (const auto& line : worker_test::split_lines(result.out)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

// A missing key and a value that is not a number, such as "N/A", both come out as 0.
int to_int(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? 0 : std::atoi(it->second.c_str());
}

}  // namespace

// Takes the figure from a line like "VmRSS:   20480 kB": the label is six characters, and stol
// skips the blanks and stops at the unit, giving 20480. The result is -1 when the process is gone
// or its status has no such line.
long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// 130 and 143 are the shell's codes for an end by SIGINT (128 + 2) and SIGTERM (128 + 15), and
// count as clean whoever sent the signal. 255 is forgiven only if the worker did the interrupting:
// (255, true) gives 0, (255, false) gives 255, (1, true) stays 1.
int derived_exit_status(int encoder_status, bool interrupted_by_worker) {
    if (encoder_status == 0 || encoder_status == 130 || encoder_status == 143)
        return 0;
    return encoder_status == 255 && interrupted_by_worker ? 0 : encoder_status;
}

std::string relay_unavailable_reason() {
    // Worked out once per test process and then reused, so the probe run of the worker does not
    // delay every test.
    static const std::string reason = [] {
        for (const char* tool : {"ffmpeg", "ffprobe", "srt-live-transmit"})
            if (find_program(tool).empty())
                return std::string(tool) + " is not installed";
        // A worker built without its relay run loop says so at once after checking options.
        const auto probe = worker_test::run_program({WORKER_PROGRAM_PATH, "--source", "probe",
                                                     "--url", "srt://127.0.0.1:9", "--mode", "e2e"},
                                                    1500ms);
        if (probe.err.find("not available in this build") != std::string::npos)
            return std::string("the worker's relay run loop is not linked into this build yet");
        return std::string();
    }();
    return reason;
}

void relay_run::SetUp() {
    // GTEST_SKIP returns from here with dir_ still unset, and GoogleTest calls TearDown even so;
    // that is why TearDown has to cope with programs that were never started.
    const std::string reason = relay_unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps the source names of test programs running side by side on one machine
    // apart.
    name_ = std::string("E2E ") + info->name() + " " + std::to_string(::getpid());
    dir_ = std::make_unique<worker_test::TempDir>();
}

void relay_run::TearDown() {
    // The worker first, so that its encoder is interrupted and reaped by it.
    if (worker_) {
        worker_->send(SIGINT);
        worker_->wait(10s);
    }
    // A sanitizer build of the programs reports what it finds on standard error.
    for (const auto* program : {worker_.get(), source_.get()}) {
        if (program == nullptr)
            continue;
        // The error output has to be read before the resets below destroy the program objects that
        // hold it.
        const std::string errors = program->err();
        EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    }
    worker_.reset();
    listener_.reset();
    source_.reset();
    if (command_fd_ >= 0)
        ::close(command_fd_);
}

// Lets one test body play several rows, each with fresh programs. TearDown closes the command pipe
// but leaves its number in command_fd_, so it is set to -1 here; otherwise a row that starts no
// source would close that number a second time.
void relay_run::next_row() {
    TearDown();
    dir_ = std::make_unique<worker_test::TempDir>();
    name_ += "+";
    // Zero tells start_worker that no listener has chosen a port yet.
    srt_port_ = 0;
    command_fd_ = -1;
    discovery_server_.clear();
}

// Call this before start_worker, which hands the discovery address found here to the worker. A
// failed ASSERT returns from this function only, so the calling test goes on unless it checks for
// fatal failures.
void relay_run::start_source(const std::vector<std::string>& extra) {
    const std::string fifo = dir_->file("commands");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: opening does not wait for the source, and the source never sees the
    // end of its commands while the test runs.
    command_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(command_fd_, 0);
    const bool mdns = std::getenv("QIV_AVAHI_NAMESPACE") != nullptr;
    std::vector<std::string> argv = {SOURCE_PROGRAM_PATH,       "--name",     name_, "--publish",
                                     mdns ? "avahi" : "server", "--commands", fifo};
    argv.insert(argv.end(), extra.begin(), extra.end());
    source_ = std::make_unique<worker_test::BackgroundProgram>(argv, std::vector<std::string>{});
    // The source codes its picture loop before it listens: minutes in a sanitizer build on a
    // loaded machine.
    ASSERT_TRUE(source_->wait_for_output("test-source: listening", 240s)) << source_->err();
    if (!mdns) {
        ASSERT_TRUE(source_->wait_for_output("test-source: discovery-server", 10s));
        std::smatch match;
        // The match holds iterators into this string, so it needs a named copy that outlives it.
        const std::string out = source_->out();
        ASSERT_TRUE(std::regex_search(out, match, std::regex("discovery-server (\\S+)")));
        discovery_server_ = match[1].str();
    }
}

void relay_run::source_command(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(command_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Compares whole lines, so asking for "sent 3" does not count "sent 30".
int relay_run::source_lines(const std::string& text) const {
    int count = 0;
    for (const auto& line : worker_test::split_lines(source_->out()))
        count += line == "test-source: " + text ? 1 : 0;
    return count;
}

void relay_run::start_listener() {
    srt_port_ = worker_test::free_udp_port();
    listener_ = std::make_unique<worker_test::BackgroundProgram>(
        std::vector<std::string>{find_program("srt-live-transmit"), "-q",
                                 "srt://127.0.0.1:" + std::to_string(srt_port_) + "?mode=listener",
                                 "file://con"},
        std::vector<std::string>{});
}

void relay_run::start_worker(const std::vector<std::string>& extra,
                             const std::vector<std::string>& environment,
                             const std::string& source_name) {
    if (srt_port_ == 0)
        srt_port_ = worker_test::free_udp_port();  // nobody listens there
    std::vector<std::string> argv = {
        WORKER_PROGRAM_PATH,
        "--source",
        source_name.empty() ? name_ : source_name,
        "--url",
        "srt://127.0.0.1:" + std::to_string(srt_port_) + "?mode=caller",
        "--mode",
        "e2e"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = environment;
    // Empty when the source publishes through avahi; the worker then gets no discovery server
    // setting from here.
    if (!discovery_server_.empty())
        env.push_back("qiv.networks.discovery=" + discovery_server_);
    worker_ = std::make_unique<worker_test::BackgroundProgram>(argv, env);
}

std::vector<worker_event> relay_run::events() const {
    return parse_events(worker_->out());
}

// Occurrences count from 1, so 2 waits for the second event of that name. Nothing is returned if
// the limit passes first.
std::optional<worker_event> relay_run::wait_for_event(const std::string& name,
                                                      std::chrono::milliseconds limit,
                                                      size_t occurrence) const {
    std::optional<worker_event> found;
    worker_test::wait_until(
        [&] {
            // Each look parses the output from its beginning again, so the count has to restart
            // with it.
            size_t seen = 0;
            for (auto& event : events())
                if (event.name == name && ++seen == occurrence) {
                    found = event;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// The last heartbeat wins. Before the first one the result is -1, which keeps "more than N frames"
// conditions false.
long relay_run::last_frames_received() const {
    long frames = -1;
    for (const auto& event : events())
        if (event.name == "heartbeat" && event.fields.count("frames_received"))
            frames = std::atol(event.fields.at("frames_received").c_str());
    return frames;
}

int relay_run::interrupt_worker(std::chrono::milliseconds limit) {
    worker_->send(SIGINT);
    return worker_->wait(limit);
}

int relay_run::wait_worker(std::chrono::milliseconds limit) {
    return worker_->wait(limit);
}

namespace {

// Runs ffprobe three times: for the first video stream, the first audio stream and the container's
// duration. A stream that is absent leaves its codec empty and its numbers 0, so a test can tell
// missing sound from an ffprobe value.
probed_file probe_file(const std::string& file) {
    const std::string ffprobe = find_program("ffprobe");
    auto stream = [&](const char* selector, const char* entries) {
        return probe_values({ffprobe, "-v", "error", "-select_streams", selector, "-count_packets",
                             "-show_entries", entries, "-of", "default=noprint_wrappers=1", file});
    };
    probed_file probed;
    const auto video = stream("v:0", "stream=codec_name,width,height,r_frame_rate,nb_read_packets");
    probed.video_codec = video.count("codec_name") ? video.at("codec_name") : "";
    probed.width = to_int(video, "width");
    probed.height = to_int(video, "height");
    probed.frame_rate = video.count("r_frame_rate") ? video.at("r_frame_rate") : "";
    probed.video_packets = to_int(video, "nb_read_packets");
    const auto audio = stream("a:0", "stream=codec_name,sample_rate,channels,nb_read_packets");
    probed.audio_codec = audio.count("codec_name") ? audio.at("codec_name") : "";
    probed.audio_rate = to_int(audio, "sample_rate");
    probed.audio_channels = to_int(audio, "channels");
    probed.audio_packets = to_int(audio, "nb_read_packets");
    const auto format = probe_values({ffprobe, "-v", "error", "-show_entries", "format=duration",
                                      "-of", "default=noprint_wrappers=1", file});
    probed.duration = format.count("duration") ? std::atof(format.at("duration").c_str()) : 0;
    return probed;
}

void write_file(const std::string& file, const std::string& bytes) {
    // The stream is flushed and closed on return, so ffprobe then finds the complete file.
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

}  // namespace

// Ends the listener, so this belongs after the last look at a running relay. Its output is taken
// only after the wait, so that what it writes while stopping is included.
probed_file relay_run::probe_output() {
    std::this_thread::sleep_for(500ms);  // the listener writes what is still under way
    listener_->send(SIGINT);
    listener_->wait(5s);
    const std::string file = dir_->file("relay.ts");
    write_file(file, listener_->out());
    return probe_file(file);
}

// Probes a snapshot of what has arrived while the listener keeps running. The snapshot has its own
// file name, overwritten at each call, and may break off in the middle of a packet.
long relay_run::relayed_video_packets() const {
    const std::string file = dir_->file("relayed-so-far.ts");
    write_file(file, listener_->out());
    const std::string ffprobe = find_program("ffprobe");
    const auto video = probe_values({ffprobe, "-v", "error", "-select_streams", "v:0",
                                     "-count_packets", "-show_entries", "stream=nb_read_packets",
                                     "-of", "default=noprint_wrappers=1", file});
    return to_int(video, "nb_read_packets");
}

// Returns the last count seen, even when the limit passed first, so the caller has to compare it.
// Waiting for 100 with looks of 40, 80 and 120 returns 120.
long relay_run::wait_for_relayed_video(long packets, std::chrono::milliseconds limit) const {
    long relayed = 0;
    worker_test::wait_until(
        [&] {
            relayed = relayed_video_packets();
            if (relayed >= packets)
                return true;
            std::this_thread::sleep_for(500ms);  // each look runs ffprobe
            return false;
        },
        limit);
    return relayed;
}

}  // namespace e2e
