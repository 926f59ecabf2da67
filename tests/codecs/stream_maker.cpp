// Makes test streams with the ffmpeg program and cuts them into sender packets.
#include "stream_maker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "codecs/codec_interface.hpp"

namespace codecs_test {

// mkdtemp replaces the trailing X characters in place, so the pattern must be a writable string,
// and after the call it holds the real folder name.
temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would end up directly under the root.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qiv-codecs-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // The overload with an error code reports a failed removal through it instead of throwing,
    // which inside a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Forks, then polls the child every 10 ms until it ends or the deadline passes. A failed fork, a
// timeout, death by a signal and a non-zero exit code all come back as false.
bool run_program(const std::vector<std::string>& argv, int timeout_seconds) {
    std::vector<char*> args;
    // The pointers borrow the strings of argv, and the list is finished before the fork so that
    // the child has nothing left to allocate. execvp needs the closing null pointer to find the
    // end.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        // Standard input is redirected too, so the program cannot wait for or swallow input meant
        // for the test.
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        // Reached only if execvp fails, for example when the program is not on the PATH. _exit
        // skips the exit handlers and stream buffers inherited from the parent; the code 127 makes
        // the parent return false.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child still has to be waited for, or it would stay behind as a zombie.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened reads as an empty vector, the same as an empty file.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

namespace {

// A half-open byte range in the stream, with the unit type taken from the byte after the start
// code.
struct nal {
    std::size_t begin;  // start code included
    std::size_t end;
    int type;
};

// The first pass collects the start codes; the second lets each unit run up to the next start code
// or to the end of the stream.
std::vector<nal> find_nals(const std::vector<std::uint8_t>& s, bool hevc) {
    std::vector<std::size_t> starts;
    // Written as a sum because size() - 3 would wrap around for a stream shorter than three bytes.
    for (std::size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code. For 00 00 00 01 at
            // offset 10 the match is at 11 and the recorded start is 10.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<nal> nals;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        std::size_t header = starts[k] + (s[starts[k] + 2] == 1 ? 3 : 4);
        // A start code with nothing behind it has no header byte to read and is dropped.
        if (header >= end)
            continue;
        // HEVC keeps the type in six bits above the lowest one (0x46 gives 35), H.264 in the low
        // five bits (0x65 gives 5).
        const int type = hevc ? (s[header] >> 1) & 0x3F : s[header] & 0x1F;
        nals.push_back({starts[k], end, type});
    }
    return nals;
}

}  // namespace

std::vector<coded_packet> split_annex_b(const std::vector<std::uint8_t>& stream, bool hevc) {
    const int delimiter = hevc ? 35 : 9;
    std::vector<coded_packet> packets;
    for (const auto& n : find_nals(stream, hevc)) {
        // A delimiter opens a packet and stays in its payload. The first unit opens one as well,
        // so a stream that does not begin with a delimiter loses nothing.
        if (n.type == delimiter || packets.empty())
            packets.emplace_back();
        auto& p = packets.back();
        const bool parameter_set =
            hevc ? (n.type >= 32 && n.type <= 34) : (n.type == 7 || n.type == 8);
        // For HEVC this takes in the BLA, IDR and CRA types, for H.264 the IDR slice alone.
        const bool idr = hevc ? (n.type >= 16 && n.type <= 21) : n.type == 5;
        if (idr)
            p.key = true;
        auto& target = parameter_set ? p.extra : p.payload;
        target.insert(target.end(), stream.begin() + static_cast<std::ptrdiff_t>(n.begin),
                      stream.begin() + static_cast<std::ptrdiff_t>(n.end));
    }
    // Parameter sets outside a key unit stay in band.
    for (auto& p : packets)
        if (!p.key && !p.extra.empty()) {
            // Whether a packet is a key unit is known only once all its units are seen, hence this
            // second pass. The sets go to the front, ahead of the slices that need them.
            p.payload.insert(p.payload.begin(), p.extra.begin(), p.extra.end());
            p.extra.clear();
        }
    return packets;
}

std::vector<coded_packet> split_ivf_vp9(const std::vector<std::uint8_t>& file) {
    std::vector<coded_packet> packets;
    // An IVF file starts with a 32-byte header; each frame then has 12 bytes of its own, a
    // little-endian size and an eight-byte timestamp.
    std::size_t at = 32;
    while (at + 12 <= file.size()) {
        // The top byte is widened before the shift, since shifting it by 24 as an int could reach
        // the sign bit.
        const std::size_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                 static_cast<std::size_t>(file[at + 3]) << 24;
        at += 12;
        // A cut-off or empty frame ends the split and keeps the packets found so far. It also
        // guarantees the first payload byte read below.
        if (at + size > file.size() || size == 0)
            break;
        coded_packet p;
        p.payload.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + size));
        // Uncompressed header, profile 0/1: marker(2) profile(2) show_existing(1) type(1).
        const std::uint8_t b = p.payload[0];
        // A key frame has both bits clear: 0x82 counts as key, while 0x86, with the type bit set,
        // does not.
        p.key = (b & 0x08) == 0 && (b & 0x04) == 0;
        packets.push_back(std::move(p));
        at += size;
    }
    return packets;
}

std::vector<coded_packet> split_adts(const std::vector<std::uint8_t>& s) {
    std::vector<coded_packet> packets;
    std::size_t at = 0;
    // Stops at the first position without the twelve set sync bits, or with fewer than the seven
    // bytes of a minimal header left.
    while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF0) == 0xF0) {
        // The bit says that protection is absent, so zero means a two-byte checksum follows and
        // the header has 9 bytes instead of 7.
        const bool crc = (s[at + 1] & 1) == 0;
        const int profile = s[at + 2] >> 6;
        const int rate_index = (s[at + 2] >> 2) & 0xF;
        const int channels = ((s[at + 2] & 1) << 2) | (s[at + 3] >> 6);
        // The 13-bit length is spread over three bytes (2, 8 and 3 bits) and counts the header, so
        // a value below the header size is invalid and ends the split.
        const std::size_t length = ((s[at + 3] & 3u) << 11) |
                                   (static_cast<std::size_t>(s[at + 4]) << 3) | (s[at + 5] >> 5);
        const std::size_t header = crc ? 9 : 7;
        if (length < header || at + length > s.size())
            break;
        coded_packet p;
        p.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(at + header),
                         s.begin() + static_cast<std::ptrdiff_t>(at + length));
        // Five bits of object type (profile + 1), four of rate index, four of channels, three zero
        // bits. Profile 1, index 3 and 2 channels give 0x1000 + 0x180 + 0x10 = 0x1190, stored as
        // 11 90.
        const unsigned config =
            static_cast<unsigned>((profile + 1) << 11 | rate_index << 7 | channels << 3);
        p.extra = {static_cast<std::uint8_t>(config >> 8), static_cast<std::uint8_t>(config)};
        p.key = true;
        packets.push_back(std::move(p));
        at += length;
    }
    return packets;
}

// Lays out header, payload and extra data in that order. The extra data is counted and appended
// only for key packets, so the size field and the bytes must stay under the same condition.
std::vector<std::uint8_t> wrap(const coded_packet& packet, std::uint16_t sequence, std::int64_t dts,
                               std::uint32_t stream_fourcc) {
    using Processing::QIV::Codecs::compressed_frame_header;
    compressed_frame_header h;
    h.header_size = 64;  // a sender may leave room after the fields
    h.stream_fourcc = stream_fourcc;
    h.pts = dts;
    h.dts = dts;
    h.sequence = sequence;
    h.flags = packet.key ? compressed_frame_header::flag_key_frame : 0;
    h.payload_size = static_cast<std::uint32_t>(packet.payload.size());
    h.extra_data_size = packet.key ? static_cast<std::uint32_t>(packet.extra.size()) : 0;
    // Filled with 0xEE, so the room that write() leaves alone holds noise instead of zeros, and a
    // reader must go by header_size to find the payload.
    std::vector<std::uint8_t> out(64, 0xEE);
    h.write(out.data());
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    if (packet.key)
        out.insert(out.end(), packet.extra.begin(), packet.extra.end());
    return out;
}

}  // namespace codecs_test
