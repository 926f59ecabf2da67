// Names reserved in this process and, unless local only, across processes of the machine
// by an exclusive lock on a file named after the key in the temporary folder. Used for
// receiver instance names and for the QUIC server port a process claims.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qiv::core {
class config_store;
}

namespace Processing::QIV::Plugins::Lib::strings {

class unique_name {
public:
    struct globals;

    unique_name() = default;
    ~unique_name() { release(); }
    unique_name(unique_name&& other) noexcept;
    unique_name& operator=(unique_name&& other) noexcept { return move_assign(other); }
    unique_name(const unique_name&) = delete;
    unique_name& operator=(const unique_name&) = delete;

    // Tries to reserve key (with a display value); local only skips the lock file.
    static unique_name acquire(const std::string& key, const std::string& value, bool local_only);
    static unique_name acquire_key(const std::string& key) { return acquire(key, {}, false); }
    static unique_name acquire_key_value(const std::string& key, const std::string& value) {
        return acquire(key, value, false);
    }

    bool acquired() const { return !key_.empty(); }
    // After a failed attempt: true when the key is in use (here or by another process).
    bool held_elsewhere() const { return held_elsewhere_; }
    const std::string& value() const { return value_; }
    const std::string& key() const { return key_; }

    void release();
    unique_name& move_assign(unique_name& other) noexcept;

private:
    bool held_elsewhere_ = true;
    std::string key_;
    std::string value_;
    int lock_fd_ = -1;
    std::shared_ptr<globals> registry_;
};

// Backslash, slash, colon, asterisk, question mark, double quote, <, > and | become blanks.
std::string clean_instance_name(const std::string& name);

// The greatest name length allowed for (machine text, instance name).
using instance_name_check = std::function<size_t(const std::string&, const std::string&)>;

// The lock key of an instance name: "WYQ_<kind>_<name>", or with a machine text
// "WYQ_<kind>x<16 hex digits of the chained FNV-1a hash of machine text and name>".
std::string instance_name_key(const std::string& machine_text, const std::string& kind,
                              const std::string& name);

unique_name make_instance_name(const qiv::core::config_store* store, const char* name,
                               const std::string& kind, const char* suffix,
                               const instance_name_check& check = {});
unique_name make_send_instance_name(const qiv::core::config_store* store, const char* name,
                                    const instance_name_check& check = {});
unique_name make_recv_instance_name(const qiv::core::config_store* store, const char* name,
                                    const char* suffix, const instance_name_check& check = {});
// The program's base name (plus suffix), numbered " 2", " 3" ... while held elsewhere.
unique_name make_default_instance_name(const std::string& machine_text, const std::string& kind,
                                       const char* suffix);

}  // namespace Processing::QIV::Plugins::Lib::strings
