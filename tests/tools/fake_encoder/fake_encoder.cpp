// fake_encoder [--video-out FILE] [--audio-out FILE] [--report FILE] [--exit N]
//              [--no-read] [--hold] [--ignore-term]
//   --video-out / --audio-out  copy stdin / descriptor 3 into FILE until end of input
//   --report FILE              write pid, process group, open descriptors, what
//                              descriptors 1 and 2 lead to and whether SIGPIPE is
//                              ignored, before reading
//   --exit N                   exit status once the inputs end (default 0)
//   --no-read                  read nothing; wait for a signal
//   --hold                     after the inputs end, wait for a signal instead of exiting
//   --ignore-term              ignore SIGTERM
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string video_out;
    std::string audio_out;
    std::string report;
    int exit_status = 0;
    bool no_read = false;
    bool hold = false;
    bool ignore_term = false;
};

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own) {
            fds.push_back(fd);
        }
    }
    closedir(dir);
    return fds;
}

// Where the descriptor leads ("/dev/null", "pipe:[N]", a file), "closed" when not open.
std::string descriptor_target(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed";
}

void write_report_to(const std::string& path) {
    const std::string stdout_target = descriptor_target(1);
    const std::string stderr_target = descriptor_target(2);
    const std::vector<int> fds = open_descriptors();  // before the report file is open
    std::ofstream out(path);
    out << "pid " << getpid() << "\n";
    out << "pgid " << getpgid(0) << "\n";
    out << "fds";
    for (int fd : fds) {
        out << " " << fd;
    }
    out << "\n";
    out << "fd1 " << stdout_target << "\n";
    out << "fd2 " << stderr_target << "\n";
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    out << "sigpipe_ignored " << (current.sa_handler == SIG_IGN ? 1 : 0) << "\n";
}

// Written under a temporary name and renamed, so a reader never sees half a report.
void write_report(const std::string& path) {
    const std::string partial = path + ".partial";
    write_report_to(partial);
    std::rename(partial.c_str(), path.c_str());
}

// Copies stdin and descriptor 3 (each when wanted) into their files until both end.
void record_inputs(const Options& options) {
    struct Input {
        int fd;
        std::ofstream out;
        bool open;
    };
    std::vector<Input> inputs;
    if (!options.video_out.empty()) {
        inputs.push_back({0, std::ofstream(options.video_out, std::ios::binary), true});
    }
    if (!options.audio_out.empty()) {
        inputs.push_back({3, std::ofstream(options.audio_out, std::ios::binary), true});
    }
    std::vector<char> buffer(1 << 16);
    while (true) {
        std::vector<pollfd> waits;
        std::vector<Input*> owners;
        for (auto& input : inputs) {
            if (input.open) {
                waits.push_back({input.fd, POLLIN, 0});
                owners.push_back(&input);
            }
        }
        if (waits.empty()) {
            return;
        }
        if (poll(waits.data(), waits.size(), -1) < 0) {
            continue;
        }
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(waits[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                owners[i]->out.write(buffer.data(), n);
                owners[i]->out.flush();
            } else {
                owners[i]->open = false;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string item = argv[i];
        const bool has_value = i + 1 < argc;
        if (item == "--video-out" && has_value) {
            options.video_out = argv[++i];
        } else if (item == "--audio-out" && has_value) {
            options.audio_out = argv[++i];
        } else if (item == "--report" && has_value) {
            options.report = argv[++i];
        } else if (item == "--exit" && has_value) {
            options.exit_status = std::atoi(argv[++i]);
        } else if (item == "--no-read") {
            options.no_read = true;
        } else if (item == "--hold") {
            options.hold = true;
        } else if (item == "--ignore-term") {
            options.ignore_term = true;
        } else {
            std::fprintf(stderr, "fake_encoder: unknown argument %s\n", item.c_str());
            return 64;
        }
    }
    if (options.ignore_term) {
        signal(SIGTERM, SIG_IGN);
    }
    if (!options.report.empty()) {
        write_report(options.report);
    }
    if (options.no_read || options.hold) {
        if (!options.no_read) {
            record_inputs(options);
        }
        while (true) {
            pause();  // until a signal ends the process
        }
    }
    record_inputs(options);
    return options.exit_status;
}
