// The configuration store: JSON configuration flattened into lower-case dotted keys with
// text values ("qiv.log.level" -> "debug"), answering typed look-ups for the runtime.
//
// A look-up asks, in order: the store of the object being created (its own JSON text), the
// environment overrides (variables named exactly like the keys), the file
// "qiv-config.v1.json" (in "QIV_CONFIG_DIR", else "~/.qiv/" of the effective, real or sudo
// user), and the built-in defaults. Only the keys of the built-in table are ever stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qiv::core {

enum class config_value_type : int32_t { boolean = 0, integer = 1, string = 2, object_list = 3 };

// One object of an object-list value: lower-case member names to texts.
using config_object = std::map<std::string, std::string>;
using config_object_list = std::vector<config_object>;

// Checks (and may rewrite) a value while it is flattened; false drops the value.
using config_validator = bool (*)(std::string& text, config_object_list* list);

struct config_entry {
    config_value_type type = config_value_type::boolean;
    std::string text;
    int64_t list_index = -1;
    // Flattening controls, set only in the built-in table.
    bool list = false;
    bool trim = false;
    config_validator validator = nullptr;
};

class config_store {
public:
    config_store() = default;
    config_store(const config_store&) = delete;
    config_store& operator=(const config_store&) = delete;

    // Parses JSON text and flattens it into this store; malformed text adds nothing.
    void parse_text(const char* text, size_t length);

    const config_entry* find(const std::string& key) const;
    const config_object_list* object_list_of(const config_entry& entry) const;
    bool loaded() const { return loaded_; }

    // Environment overrides (present only in the global store).
    std::unique_ptr<config_store> env_overrides;

private:
    friend class config_flattener;
    friend void config_load_store(config_store& store,
                                  const std::vector<std::string>& candidate_folders);
    bool loaded_ = false;
    std::map<std::string, config_entry> entries_;
    std::vector<config_object_list> object_lists_;
};

// The built-in key table (36 keys) and the entry for keys outside it.
const std::map<std::string, config_entry>& config_key_table();
const config_entry& config_get_default(const std::string& key);

// The process-wide store; loaded on the first call, never reloaded.
const config_store& config_global();

// A store for one object, from its JSON text (null or empty: an empty store). Makes sure the
// global store is loaded first.
std::unique_ptr<config_store> config_store_from_json(const char* text);

// The folders that may hold "qiv-config.v1.json", in the order they are tried.
std::vector<std::string> config_file_candidates();
constexpr const char* config_file_name = "qiv-config.v1.json";

// Loads file values from the first candidate folder whose file opens, then attaches the
// environment overrides (what config_global does once, with config_file_candidates()).
void config_load_store(config_store& store, const std::vector<std::string>& candidate_folders);

// The entry that answers for the key: the instance store (null or the global store: none),
// the environment overrides, the file values, the defaults.
const config_entry& config_lookup(const config_store* store, const std::string& key,
                                  bool defaults_only = false);
// The same against an explicitly given global store.
const config_entry& config_lookup_in(const config_store* store, const config_store& global,
                                     const std::string& key);

const std::string& config_get_string(const config_store* store, const std::string& key);
// Decimal signed 32-bit; 0 when unreadable or out of range.
int config_get_int(const config_store* store, const std::string& key);
// True unless the text is exactly "false".
bool config_get_bool(const config_store* store, const std::string& key);
const config_object_list& config_get_object_list(const config_store* store, const std::string& key);
// "qiv.machinename" upper-cased, else the host name upper-cased; "(" and ")" removed.
std::string config_machine_name(const config_store* store);

// Reads text the way config_get_int does; false when no number can be read or it does not
// fit in 32 bits.
bool config_parse_int(const std::string& text, int& value);

// Validators of the key table.
bool config_validate_endpoints(std::string& text, config_object_list* list);
bool config_validate_apps(std::string& text, config_object_list* list);
bool config_validate_log_level(std::string& text, config_object_list* list);

}  // namespace qiv::core
