// Test streams made at test time by the ffmpeg program from synthetic pictures and tones,
// cut into the packets a sender puts behind a compressed frame header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codecs_test {

// A fresh folder under the temporary folder, removed with its files at destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a program (no shell) with its output discarded; true when it exits with 0. The
// child is killed after the timeout.
bool run_program(const std::vector<std::string>& argv, int timeout_seconds = 120);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

struct coded_packet {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> extra;  // parameter sets, on key frames
    bool key = false;
};

// Annex B H.264/HEVC cut at access unit delimiters; parameter sets of key units move to
// the extra data.
std::vector<coded_packet> split_annex_b(const std::vector<std::uint8_t>& stream, bool hevc);
// IVF frames of a VP9 stream.
std::vector<coded_packet> split_ivf_vp9(const std::vector<std::uint8_t>& file);
// ADTS frames without their headers; the extra data (AudioSpecificConfig) on every packet.
std::vector<coded_packet> split_adts(const std::vector<std::uint8_t>& stream);

// The packet behind a compressed frame header, as the receiver hands it to the codecs.
std::vector<std::uint8_t> wrap(const coded_packet& packet, std::uint16_t sequence, std::int64_t dts,
                               std::uint32_t stream_fourcc);

}  // namespace codecs_test
