// Reserves names in this process and, by file locks, across the processes of the machine.
#include "core/unique_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "core/config.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace Processing::QIV::Plugins::Lib::strings {

// Hands out names that one holder at a time may own, within the process through a shared set of
// keys and across processes through locks on files in the temporary folder. The make functions
// clean a requested name, turn it into a key and pass it to acquire; without a requested name they
// try numbered defaults. The returned object owns the reservation, and release, which the
// destructor also runs, gives it back. The set and the file lock change together under the
// registry's mutex.
struct unique_name::globals {
    std::mutex lock;
    std::set<std::string> keys;
};

namespace {

struct registry_slot {
    std::shared_mutex lock;
    // Weak, so the set lives only while some unique_name refers to it; registry() makes a new one
    // after that.
    std::weak_ptr<unique_name::globals> current;
};

registry_slot& slot() {
    static registry_slot s;
    return s;
}

[[maybe_unused]] const bool built_at_load = (slot(), true);

std::shared_ptr<unique_name::globals> registry() {
    auto& s = slot();
    // The lock keeps two first callers from building separate sets, which would let both reserve
    // one key.
    std::unique_lock lock(s.lock);
    auto live = s.current.lock();
    if (!live) {
        live = std::make_shared<unique_name::globals>();
        s.current = live;
    }
    return live;
}

enum class lock_result { locked, held_elsewhere, failed };

// Opens and locks the key's lock file. Symbolic links are not followed and only a regular
// file is accepted, so a link or a FIFO planted in the shared temporary folder can neither
// redirect the file nor block the open.
lock_result lock_file(const std::string& key, int& fd_out) {
    const std::string path = qiv::core::temp_directory() + key;
    // lockf needs a descriptor open for writing. The file stays in the folder after release; the
    // lock on it, not its existence, marks the name as taken.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return lock_result::failed;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return lock_result::failed;
    }
    // F_TLOCK returns at once instead of waiting, and length 0 covers the file to its end and
    // beyond, so an empty file can be locked.
    if (lockf(fd, F_TLOCK, 0) == 0) {
        fd_out = fd;
        return lock_result::locked;
    }
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(fd);
    return (error == EAGAIN || error == EACCES) ? lock_result::held_elsewhere : lock_result::failed;
}

}  // namespace

unique_name::unique_name(unique_name&& other) noexcept
    : held_elsewhere_(other.held_elsewhere_),
      key_(std::move(other.key_)),
      value_(std::move(other.value_)),
      lock_fd_(other.lock_fd_),
      registry_(std::move(other.registry_)) {
    // A moved-from string has an unspecified value and acquired() looks at key_, so the source is
    // reset explicitly; otherwise its destructor could close the descriptor that now belongs here.
    other.held_elsewhere_ = true;
    other.key_.clear();
    other.value_.clear();
    other.lock_fd_ = -1;
}

unique_name& unique_name::move_assign(unique_name& other) noexcept {
    if (this == &other)
        return *this;
    release();
    held_elsewhere_ = other.held_elsewhere_;
    key_ = std::move(other.key_);
    value_ = std::move(other.value_);
    lock_fd_ = other.lock_fd_;
    registry_ = std::move(other.registry_);
    other.held_elsewhere_ = true;
    other.key_.clear();
    other.value_.clear();
    other.lock_fd_ = -1;
    return *this;
}

unique_name unique_name::acquire(const std::string& key, const std::string& value,
                                 bool local_only) {
    // held_elsewhere_ starts out true, so the early returns for an empty or already reserved key
    // report the key as in use.
    unique_name name;
    name.registry_ = registry();
    if (key.empty())
        return name;
    std::lock_guard lock(name.registry_->lock);
    // The set also keeps a held lock file from being opened twice in this process: closing
    // any descriptor of a locked file would drop the lock.
    if (name.registry_->keys.count(key) != 0)
        return name;
    if (!local_only) {
        // The key names a file in the temporary folder: it must stay a plain file name.
        if (key.find('/') != std::string::npos || key == "." || key == "..") {
            // False says that the key is not known to be taken but cannot be locked, which lets
            // make_instance_name fall back to a local reservation.
            name.held_elsewhere_ = false;
            return name;
        }
        switch (lock_file(key, name.lock_fd_)) {
            case lock_result::locked:
                break;
            case lock_result::held_elsewhere:
                name.held_elsewhere_ = true;
                return name;
            case lock_result::failed:
                name.held_elsewhere_ = false;
                return name;
        }
    }
    // Local reservations enter the set too, so within the process they exclude machine-wide ones
    // for the same key.
    name.registry_->keys.insert(key);
    name.key_ = key;
    name.value_ = value;
    return name;
}

void unique_name::release() {
    if (registry_ && !key_.empty()) {
        // Erasing and closing under one lock matters: a thread that saw the key free earlier could
        // open and lock the file again, and this close would then drop its lock.
        std::lock_guard lock(registry_->lock);
        registry_->keys.erase(key_);
        if (lock_fd_ >= 0) {
            lockf(lock_fd_, F_ULOCK, 0);
            close(lock_fd_);
        }
    } else if (lock_fd_ >= 0) {
        // Reached when an exception leaves acquire after the file was locked but before key_ was
        // set; closing drops the lock.
        close(lock_fd_);
    }
    lock_fd_ = -1;
    key_.clear();
    value_.clear();
    held_elsewhere_ = true;
}

// Works character by character, so the length stays the same and different names can meet: a/b and
// a:b both become "a b".
std::string clean_instance_name(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = ' ';
                break;
            default:
                break;
        }
    }
    return out;
}

std::string instance_name_key(const std::string& machine_text, const std::string& kind,
                              const std::string& name) {
    if (machine_text.empty())
        return "WYQ_" + kind + "_" + name;
    uint64_t h = qiv::core::fnv1a64_str(machine_text.c_str(), qiv::core::fnv1a64_offset_basis);
    h = qiv::core::fnv1a64_str(name.c_str(), h);
    return qiv::core::string_printf("WYQ_%sx%016lX", kind.c_str(), static_cast<unsigned long>(h));
}

namespace {

// The configured machine name when it differs from the host name, else empty.
std::string machine_text_of(const qiv::core::config_store* store) {
    std::string machine = qiv::core::config_machine_name(store);
    if (machine == qiv::core::host_name_upper())
        machine.clear();
    return machine;
}

}  // namespace

unique_name make_instance_name(const qiv::core::config_store* store, const char* name,
                               const std::string& kind, const char* suffix,
                               const instance_name_check& check) {
    const std::string machine = machine_text_of(store);
    if (name == nullptr || *name == '\0')
        return make_default_instance_name(machine, kind, suffix);
    std::string instance = clean_instance_name(name);
    if (suffix != nullptr)
        instance += clean_instance_name(suffix);
    if (check) {
        // The check sees the cleaned name with its suffix; a limit below that length ends the
        // attempt without reserving. Default names, returned above, skip it.
        const std::string text = machine.empty() ? qiv::core::host_name_upper() : machine;
        if (check(text, instance) < instance.size())
            return unique_name();
    }
    const std::string key = instance_name_key(machine, kind, instance);
    unique_name reserved = unique_name::acquire(key, instance, false);
    if (reserved.acquired())
        return reserved;
    if (reserved.held_elsewhere())
        return unique_name();
    return unique_name::acquire(key, instance, true);
}

unique_name make_send_instance_name(const qiv::core::config_store* store, const char* name,
                                    const instance_name_check& check) {
    return make_instance_name(store, name, "SEND", nullptr, check);
}

unique_name make_recv_instance_name(const qiv::core::config_store* store, const char* name,
                                    const char* suffix, const instance_name_check& check) {
    return make_instance_name(store, name, "RECV", suffix, check);
}

unique_name make_default_instance_name(const std::string& machine_text, const std::string& kind,
                                       const char* suffix) {
    std::string base = qiv::core::executable_base_name();
    if (suffix != nullptr)
        base += clean_instance_name(suffix);
    std::random_device device;
    uint32_t seed = device() % 2147483647u;
    std::minstd_rand random(seed == 0 ? 1 : seed);
    bool counting = true;
    // Tries base, "base 2", "base 3" while keys are merely taken. Once a lock file fails, the rest
    // of the loop uses random numbers and local reservations, since names of other processes can
    // no longer be seen and a random number makes a clash unlikely. The loop has no limit of its
    // own.
    for (uint64_t i = 1;; ++i) {
        std::string name;
        if (!counting) {
            name = base + " " + std::to_string(random());
        } else if (i == 1) {
            name = base;
        } else {
            name = base + " " + std::to_string(i);
        }
        unique_name reserved =
            unique_name::acquire(instance_name_key(machine_text, kind, name), name, !counting);
        if (reserved.acquired())
            return reserved;
        if (!reserved.held_elsewhere())
            counting = false;
    }
}

}  // namespace Processing::QIV::Plugins::Lib::strings
