// Publishes DNS-SD records for a test by running avahi-publish inside the test's own
// namespace; the process is stopped by its PID when the publisher goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qiv::test {

class avahi_publisher {
public:
    explicit avahi_publisher(std::vector<std::string> args) {
        args.insert(args.begin(), "avahi-publish");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "avahi-publish", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~avahi_publisher() { stop(); }
    avahi_publisher(const avahi_publisher&) = delete;
    avahi_publisher& operator=(const avahi_publisher&) = delete;

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The namespace's daemon control script (set by avahi_namespace.sh), or empty outside it.
inline std::string avahi_control() {
    const char* ctl = std::getenv("QIV_TEST_AVAHI_CTL");
    return ctl ? ctl : "";
}

inline bool avahi_daemon(const char* action) {
    std::string command = avahi_control() + " " + action;
    return !avahi_control().empty() && std::system(command.c_str()) == 0;
}

}  // namespace qiv::test
