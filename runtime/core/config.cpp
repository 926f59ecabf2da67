// Loads the JSON configuration and the environment into dotted keys and answers look-ups.
#include "core/config.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/process.hpp"
#include "core/text.hpp"

namespace qiv::core {

namespace {

using json_value = rapidjson::Value;

// Turns JSON text and environment variables into typed entries under dotted lower-case keys, and
// resolves a key through several layers. A fixed key table decides which keys exist, with their
// type, default and validator; the flattener walks parsed JSON and stores only values that match
// it. The process-wide store is filled once, under a mutex, from the first file that opens, and
// environment values pass through the same parser into a store nested in it. General look-ups try
// the caller's store, the environment, the global file and then the table default.
config_entry table_row(config_value_type type, const char* text, bool list = false,
                       bool trim = false, config_validator validator = nullptr) {
    config_entry e;
    e.type = type;
    e.text = text;
    e.list = list;
    e.trim = trim;
    e.validator = validator;
    return e;
}

// Defaults are kept as text, for integers and booleans too, and are converted at look-up. They do
// not pass through the validator. Keys must be written in lower case here, because the flattener
// lowers names before it searches the table. The longest and deepest keys also set the limits in
// table_key_bounds.
std::map<std::string, config_entry> build_key_table() {
    using t = config_value_type;
    std::map<std::string, config_entry> table;
    table["qiv.machinename"] = table_row(t::string, "", false, true);
    table["qiv.networks.apps"] = table_row(t::object_list, "", false, false, config_validate_apps);
    table["qiv.networks.discovery"] =
        table_row(t::string, "", false, false, config_validate_endpoints);
    table["qiv.networks.ips"] = table_row(t::string, "", true);
    table["qiv.adapters.allowed"] = table_row(t::string, "", true);
    table["qiv.groups.recv"] = table_row(t::string, "", true);
    table["qiv.groups.send"] = table_row(t::string, "", true);
    table["qiv.send.metadata"] = table_row(t::string, "");
    table["qiv.sourcefilter.regex"] = table_row(t::string, "");
    table["qiv.multicast.send.enable"] = table_row(t::boolean, "false");
    table["qiv.multicast.send.netprefix"] = table_row(t::string, "239.255.0.0");
    table["qiv.multicast.send.netmask"] = table_row(t::string, "255.255.0.0");
    table["qiv.multicast.send.ttl"] = table_row(t::integer, "1");
    table["qiv.multicast.send.congestion_control"] = table_row(t::boolean, "true");
    table["qiv.multicast.recv.enable"] = table_row(t::boolean, "true");
    table["qiv.multicast.recv.subnets"] = table_row(t::string, "", true);
    table["qiv.unicast.send.enable"] = table_row(t::boolean, "true");
    table["qiv.unicast.send.congestion_control"] = table_row(t::boolean, "true");
    table["qiv.unicast.recv.enable"] = table_row(t::boolean, "true");
    table["qiv.unicast.recv.loopback"] = table_row(t::boolean, "false");
    table["qiv.tcp.send.enable"] = table_row(t::boolean, "true");
    table["qiv.tcp.send.congestion_control"] = table_row(t::boolean, "true");
    table["qiv.tcp.recv.enable"] = table_row(t::boolean, "true");
    table["qiv.tcp.recv.loopback"] = table_row(t::boolean, "false");
    table["qiv.rudp.send.enable"] = table_row(t::boolean, "true");
    table["qiv.rudp.recv.enable"] = table_row(t::boolean, "true");
    table["qiv.rudp.recv.loopback"] = table_row(t::boolean, "false");
    table["qiv.embedded.send.always_copy"] = table_row(t::boolean, "false");
    table["qiv.embedded.send.max_copy_size"] = table_row(t::integer, "0");
    table["qiv.log.enable"] = table_row(t::boolean, "false");
    table["qiv.log.level"] = table_row(t::string, "info", false, false, config_validate_log_level);
    table["qiv.log.dir"] = table_row(t::string, "");
    table["qiv.codec.qvx.quality"] = table_row(t::integer, "100");
    table["qiv.codec.qvx.mode"] = table_row(t::string, "auto");
    // The key text that deciphers listed plugin sources written in their enciphered form; a
    // secret, so never logged.
    table["qiv.plugins.sources.key"] =
        table_row(t::string, "qiv-plugin-sources:Vq7Lm2Xr9Tz4Kw8Hs3Np6Jd1Fb5Gc0Yu+e");
    // Largest decoded picture in pixels (width x height); larger ones are dropped. 8K.
    table["qiv.recv.max_picture_pixels"] = table_row(t::integer, "35389440");
    return table;
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names stay as they are.
std::string lower_ascii(const char* text, size_t length) {
    std::string out(text, length);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Empty values are skipped on load, so they cannot hide a lower layer: a level of "" in a file
// stores nothing and the look-up goes on. The number 0 and false do not count as empty.
bool is_empty_value(const json_value& v) {
    return v.IsNull() || (v.IsObject() && v.MemberCount() == 0) ||
           (v.IsString() && v.GetStringLength() == 0) || (v.IsArray() && v.Empty());
}

// Trims blanks (the space character only) from both ends.
void trim_blanks(std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The tail is erased first so that `first` still points at the same character. A non-blank
    // character is known to exist here, so the search cannot fail.
    text.erase(text.find_last_not_of(' ') + 1);
    text.erase(0, first);
}

// Turns an array into a list of text maps with lower-case names. Strings and booleans are kept,
// other member values are skipped, and an object left with no members is dropped. For example,
// {"Name": "a", "Enable": false, "n": 3} becomes name = a, enable = false. When two names differ
// only in case, the later one wins.
config_object_list build_object_list(const json_value& array) {
    config_object_list list;
    for (const auto& element : array.GetArray()) {
        if (!element.IsObject() || element.MemberCount() == 0)
            continue;
        config_object object;
        for (const auto& member : element.GetObject()) {
            if (member.name.GetStringLength() == 0)
                continue;
            std::string text;
            if (member.value.IsString()) {
                text.assign(member.value.GetString(), member.value.GetStringLength());
            } else if (member.value.IsBool()) {
                text = member.value.GetBool() ? "true" : "false";
            } else {
                continue;
            }
            object[lower_ascii(member.name.GetString(), member.name.GetStringLength())] = text;
        }
        if (!object.empty())
            list.push_back(std::move(object));
    }
    return list;
}

std::string join_string_array(const json_value& array) {
    std::string text;
    for (const auto& element : array.GetArray()) {
        if (!element.IsString() || element.GetStringLength() == 0)
            continue;
        const std::string item(element.GetString(), element.GetStringLength());
        // An item holding a comma is quoted so the comma is not taken for a separator: the items a
        // and b,c join to a,"b,c".
        if (item.find(',') != std::string::npos) {
            text += '"' + item + '"';
        } else {
            text += item;
        }
        text += ',';
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

// The parts a dotted name adds to a key: one more than its dots.
size_t dotted_parts(const char* name, size_t length) {
    return 1 + static_cast<size_t>(std::count(name, name + length, '.'));
}

// How long and how deep (in dot-separated parts) the longest key of the table is.
struct key_bounds {
    size_t length = 0;
    size_t parts = 0;
};
// Worked out once from the table. With the present keys the limits are 37 characters and four
// parts, both reached by qiv.multicast.send.congestion_control. Adding a longer or deeper key
// widens them without further change.
const key_bounds& table_key_bounds() {
    static const key_bounds bounds = [] {
        key_bounds b;
        for (const auto& [key, entry] : config_key_table()) {
            b.length = std::max(b.length, key.size());
            b.parts = std::max(b.parts, dotted_parts(key.data(), key.size()));
        }
        return b;
    }();
    return bounds;
}

}  // namespace

// Flattens a parsed document into a store, breadth-first beneath each root member. A key no
// table key can be, nor begin (longer, or of as many parts as the longest and an object), is
// neither stored nor descended into, so a deeply nested or widely named file costs what its
// size does: no key built is longer than the longest table key.
class config_flattener {
public:
    explicit config_flattener(config_store& store) : store_(store) {}

    // The path of names becomes the key: {"qiv": {"log": {"level": "x"}}} gives qiv, qiv.log, then
    // qiv.log.level. Names may hold dots themselves, so {"qiv.log.level": "x"} gives the same key,
    // which build_env_overrides relies on. If a key is accepted twice the later one wins; beneath
    // one root member that is the more deeply nested one, whatever the order in the text.
    void flatten(const json_value& root) {
        if (!root.IsObject())
            return;
        const key_bounds& bounds = table_key_bounds();
        struct pending {
            // Points into the parsed document, which must outlive the walk.
            const json_value::Member* member;
            std::string prefix;
            size_t prefix_parts;
        };
        for (const auto& member : root.GetObject()) {
            std::deque<pending> queue;
            queue.push_back({&member, std::string(), 0});
            while (!queue.empty()) {
                // The entry is moved into a local before pop_front destroys it, so prefix stays
                // valid while children are pushed onto the same queue.
                auto [m, prefix, prefix_parts] = std::move(queue.front());
                queue.pop_front();
                if (is_empty_value(m->value))
                    continue;
                const char* name = m->name.GetString();
                const size_t name_length = m->name.GetStringLength();
                // Measured before the key is built, so an over-long name costs no string copy. The
                // 1 is for the joining dot.
                const size_t key_length =
                    prefix.empty() ? name_length : prefix.size() + 1 + name_length;
                if (key_length > bounds.length)
                    continue;
                std::string key = prefix;
                if (!key.empty())
                    key += '.';
                key += lower_ascii(name, name_length);
                // An empty key (members named "" from the root down) adds no part, and
                // its members' keys are their names alone.
                const size_t parts = key.empty() ? 0
                                                 : (prefix.empty() ? 0 : prefix_parts) +
                                                       dotted_parts(name, name_length);
                // With a limit of four parts, an object found at a.b.c.d is passed over, since its
                // members would have five.
                if (m->value.IsObject()) {
                    // A member below a key that is not empty has at least one part more.
                    if (parts >= bounds.parts)
                        continue;
                    for (const auto& child : m->value.GetObject())
                        queue.push_back({&child, key, parts});
                    continue;
                }
                store_value(key, m->value);
            }
        }
    }

private:
    // Stores a value only if its JSON type fits the table row; nothing is converted between types.
    // For an integer key the number 5 is stored as the text 5, while the string "5" is dropped.
    // Each refusal returns before the store is touched, so a value accepted earlier for the same
    // key remains.
    void store_value(const std::string& key, const json_value& value) {
        const auto& table = config_key_table();
        const auto row = table.find(key);
        if (row == table.end())
            return;
        const config_entry& spec = row->second;

        config_entry entry;
        entry.type = spec.type;
        bool has_list = false;
        config_object_list list;
        if (value.IsBool()) {
            if (spec.type != config_value_type::boolean)
                return;
            entry.text = value.GetBool() ? "true" : "false";
        } else if (value.IsNumber()) {
            // IsInt is false for fractions, for 1.0 and for numbers beyond 32 bits such as
            // 3000000000, so those leave the key unset.
            if (spec.type != config_value_type::integer || !value.IsInt())
                return;
            entry.text = std::to_string(value.GetInt());
        } else if (value.IsString()) {
            if (spec.type != config_value_type::string)
                return;
            entry.text.assign(value.GetString(), value.GetStringLength());
        } else if (value.IsArray()) {
            if (spec.type == config_value_type::object_list) {
                list = build_object_list(value);
                // An array without a usable object counts as no list: the validator then gets
                // null, and config_validate_apps refuses the key.
                has_list = !list.empty();
            } else if (spec.list) {
                entry.text = join_string_array(value);
            } else {
                return;
            }
        } else {
            return;
        }
        if (spec.trim && !entry.text.empty())
            trim_blanks(entry.text);
        // The validator may rewrite the text and the list in place, so it runs after trimming and
        // before anything is stored.
        if (spec.validator != nullptr && !spec.validator(entry.text, has_list ? &list : nullptr)) {
            return;
        }
        if (has_list) {
            // The index is taken before the push, so the first list gets 0. Lists are only
            // appended: when a key is stored again its earlier list stays in place, and the
            // indexes held by other entries remain right.
            entry.list_index = static_cast<int64_t>(store_.object_lists_.size());
            store_.object_lists_.push_back(std::move(list));
        }
        store_.entries_[key] = std::move(entry);
    }

    config_store& store_;
};

// Adds the text's values to what the store already holds, replacing equal keys. Text that does not
// parse changes nothing and leaves loaded_ as it was. A valid document whose root is not an object
// adds no entries but still sets loaded_.
void config_store::parse_text(const char* text, size_t length) {
    if (text == nullptr || length == 0)
        return;
    // The JSON must start with its value: a byte-order mark makes the text invalid.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        return;
    rapidjson::Document doc;
    // Iterative parsing: a deeply nested file cannot exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(text, length);
    if (doc.HasParseError())
        return;
    config_flattener(*this).flatten(doc);
    loaded_ = true;
}

// The match is exact, so the key must be given in lower case.
const config_entry* config_store::find(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

// The entry must come from this same store, because its index has a meaning only in this store's
// object_lists_. A negative index means the entry has no list.
const config_object_list* config_store::object_list_of(const config_entry& entry) const {
    if (entry.list_index < 0 || static_cast<size_t>(entry.list_index) >= object_lists_.size()) {
        return nullptr;
    }
    return &object_lists_[static_cast<size_t>(entry.list_index)];
}

// Being a local static, the table is built at the first call, even when that comes from another
// static initialiser. It is not changed afterwards, so references to its entries can be handed
// out.
const std::map<std::string, config_entry>& config_key_table() {
    static const std::map<std::string, config_entry> table = build_key_table();
    return table;
}

// An unknown key gives a shared empty entry, so callers get a valid reference in every case.
const config_entry& config_get_default(const std::string& key) {
    static const config_entry empty_entry;
    const auto& table = config_key_table();
    const auto it = table.find(key);
    return it == table.end() ? empty_entry : it->second;
}

// Reads optional white space, a sign and digits, and stops at the first other character: "42abc"
// gives 42, while "abc" fails. On failure `value` is left unchanged.
bool config_parse_int(const std::string& text, int& value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t n = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        n = n * 10 + (text[i] - '0');
        // Lets 2147483648 through so that "-2147483648" can be read; without the minus sign the
        // range check below refuses it. Stopping here also keeps n far from overflowing on long
        // digit strings.
        if (n > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (!any)
        return false;
    if (negative)
        n = -n;
    if (n > INT32_MAX || n < INT32_MIN)
        return false;
    value = static_cast<int>(n);
    return true;
}

namespace {

// Asks the user database, since the homes wanted belong to particular user ids. An unknown user
// shows as a zero result with `found` null, so both are tested. pw_dir points into the buffer, and
// the returned string is a copy that outlives it.
std::string home_of(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

// Strips trailing slashes because the tail brings its own: "/a//" with "/" gives "/a/", and "/"
// with "/.qiv/" gives "/.qiv/".
std::string folder_with(std::string folder, const char* tail) {
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder + tail;
}

void add_home_candidate(std::vector<std::string>& out, uid_t uid) {
    const std::string home = home_of(uid);
    // Without this test an empty home would turn into the folder "/.qiv/" at the root.
    if (!home.empty())
        out.push_back(folder_with(home, "/.qiv/"));
}

bool read_whole_file(std::FILE* file, std::string& out) {
    char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        out.append(chunk, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart. After an
    // error `out` may hold part of the file, so the caller must not parse it.
    return std::ferror(file) == 0;
}

// Writes the usable variables as one JSON object and parses it, so they meet the same type checks,
// trimming and validators as a file. A variable bears the full dotted key as its name:
// qiv.log.level set to debug becomes {"qiv.log.level": "debug"}. Returns null when no variable is
// usable.
std::unique_ptr<config_store> build_env_overrides() {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    bool any = false;
    for (const auto& [key, spec] : config_key_table()) {
        if (spec.type == config_value_type::object_list)
            continue;
        const char* value = std::getenv(key.c_str());
        if (value == nullptr || *value == '\0')
            continue;
        const std::string text(value);
        switch (spec.type) {
            case config_value_type::integer: {
                int n = 0;
                // This `continue` belongs to the for loop, so a value that does not parse writes
                // no key and leaves `any` alone.
                if (!config_parse_int(text, n))
                    continue;
                writer.Key(key.c_str());
                writer.Int(n);
                break;
            }
            case config_value_type::boolean:
                // Only these two exact words count; "1" or "TRUE" is ignored and a lower layer
                // decides.
                if (text != "true" && text != "false")
                    continue;
                writer.Key(key.c_str());
                writer.Bool(text == "true");
                break;
            default:
                writer.Key(key.c_str());
                writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        }
        any = true;
    }
    writer.EndObject();
    if (!any)
        return nullptr;
    auto store = std::make_unique<config_store>();
    store->parse_text(buffer.GetString(), buffer.GetSize());
    return store;
}

// The mutex guards load_done and the filling of the store. Once loaded, the store is handed out as
// const and read without the lock.
struct global_config {
    std::mutex loading;
    config_store store;
    bool load_done = false;
};

global_config& global() {
    static global_config g;
    return g;
}

// Builds the table and the empty global store during static initialisation. The file and the
// environment are not read until config_global is first called.
[[maybe_unused]] const bool built_at_load = (config_key_table(), global(), true);

}  // namespace

// The order is the priority, as the first folder whose file opens is used: the folder named in the
// environment, the effective user's home, the real user's home if that is another user, then the
// home of the user who ran sudo.
std::vector<std::string> config_file_candidates() {
    std::vector<std::string> out;
    const char* dir = std::getenv("QIV_CONFIG_DIR");
    if (dir != nullptr && *dir != '\0')
        out.push_back(folder_with(dir, "/"));
    add_home_candidate(out, geteuid());
    if (getuid() != geteuid())
        add_home_candidate(out, getuid());
    const char* sudo_uid = std::getenv("SUDO_UID");
    if (sudo_uid != nullptr && *sudo_uid != '\0') {
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old error would
        // otherwise be taken for a new one.
        errno = 0;
        const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
        // The whole text must be a number that fits 32 bits: "1000" passes and "1000x" does not.
        // The minus sign is tested because strtoul accepts it and wraps the value round.
        if (errno == 0 && *end == '\0' && sudo_uid[0] != '-' && uid <= UINT32_MAX) {
            add_home_candidate(out, static_cast<uid_t>(uid));
        }
    }
    return out;
}

// Folders must end in a slash, since the file name is appended directly. The environment is read
// and loaded_ is set even if no file was found.
void config_load_store(config_store& store, const std::vector<std::string>& candidate_folders) {
    for (const auto& folder : candidate_folders) {
        const std::string path = folder + config_file_name;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr)
            continue;
        std::string content;
        const bool read = read_whole_file(file, content);
        std::fclose(file);
        // The first file that opens ends the search, valid or not.
        if (read)
            store.parse_text(content.data(), content.size());
        break;
    }
    store.env_overrides = build_env_overrides();
    store.loaded_ = true;
}

// The first caller loads while others wait on the mutex. load_done is set last, so if loading
// throws, the next call tries again. The mutex is not recursive, so a validator, which runs during
// the load, must not call this or config_lookup.
const config_store& config_global() {
    auto& g = global();
    std::lock_guard lock(g.loading);
    if (!g.load_done) {
        config_load_store(g.store, config_file_candidates());
        g.load_done = true;
    }
    return g.store;
}

// Makes sure the global store is loaded first. The result is never null: missing or invalid text
// gives an empty store, whose look-ups fall through to the layers below.
std::unique_ptr<config_store> config_store_from_json(const char* text) {
    config_global();
    auto store = std::make_unique<config_store>();
    if (text != nullptr && *text != '\0')
        store->parse_text(text, std::strlen(text));
    return store;
}

// The first layer that has the key wins. If the caller's store lacks qiv.log.level, the
// environment says debug and the file says error, the result is debug.
const config_entry& config_lookup_in(const config_store* store, const config_store& global,
                                     const std::string& key) {
    // The global store passed as `store` is skipped here; otherwise its file values would come
    // before the environment.
    if (store != nullptr && store != &global) {
        if (const config_entry* e = store->find(key))
            return *e;
    }
    if (global.env_overrides) {
        if (const config_entry* e = global.env_overrides->find(key))
            return *e;
    }
    if (const config_entry* e = global.find(key))
        return *e;
    return config_get_default(key);
}

// With defaults_only the table answers alone and no load is triggered. The reference may point
// into `store`, so it is valid only as long as that store lives.
const config_entry& config_lookup(const config_store* store, const std::string& key,
                                  bool defaults_only) {
    if (defaults_only)
        return config_get_default(key);
    return config_lookup_in(store, config_global(), key);
}

const std::string& config_get_string(const config_store* store, const std::string& key) {
    return config_lookup(store, key).text;
}

// Text that is not a number gives 0, as does an unknown key, so a caller cannot tell these from a
// configured 0.
int config_get_int(const config_store* store, const std::string& key) {
    int value = 0;
    return config_parse_int(config_lookup(store, key).text, value) ? value : 0;
}

// Everything except the exact text false counts as true, including the empty text of an unknown
// key.
bool config_get_bool(const config_store* store, const std::string& key) {
    return config_lookup(store, key).text != "false";
}

// Looks in the caller's store and then the global file; the environment cannot hold object lists.
// The first entry found ends the search, even if it has no list.
const config_object_list& config_get_object_list(const config_store* store,
                                                 const std::string& key) {
    static const config_object_list empty_list;
    const config_store& g = config_global();
    for (const config_store* s : {store, &g}) {
        if (s == nullptr)
            continue;
        if (const config_entry* e = s->find(key)) {
            // Asked of the same store the entry was found in, because the index belongs to that
            // store.
            const config_object_list* list = s->object_list_of(*e);
            return list != nullptr ? *list : empty_list;
        }
    }
    return empty_list;
}

// Letters are raised to upper case and round brackets removed, for a configured name and a host
// name alike: "Cam (left)" becomes "CAM LEFT".
std::string config_machine_name(const config_store* store) {
    std::string name = config_lookup(store, "qiv.machinename").text;
    if (name.empty()) {
        name = host_name_upper();
    } else {
        for (char& c : name) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
    }
    std::string out;
    for (const char c : name) {
        if (c != '(' && c != ')')
            out.push_back(c);
    }
    return out;
}

// Rewrites the list as numeric IPv4 addresses with optional ports, and drops items that do not
// resolve. It accepts the key even if no item is left, which stores an empty text. Host names are
// looked up here, so loading may wait on the resolver.
bool config_validate_endpoints(std::string& text, config_object_list*) {
    std::string result;
    for (std::string item : split_quoted_list_str(text)) {
        int port = 0;
        bool has_port = false;
        const size_t colon = item.rfind(':');
        if (colon != std::string::npos) {
            int n = 0;
            // The part after the last colon is cut off whether or not it is a valid port:
            // "host:5000" keeps its port, while "host:70000" goes on as the host alone.
            has_port = config_parse_int(item.substr(colon + 1), n) && n >= 1 && n <= 65535;
            port = n;
            item.resize(colon);
        }
        in_addr address{};
        // A numeric address is taken directly, so only names go to the resolver.
        if (inet_pton(AF_INET, item.c_str(), &address) != 1) {
            if (item.empty())
                continue;
            addrinfo hints{};
            // Restricting the look-up to IPv4 is what makes the cast to sockaddr_in below valid.
            hints.ai_family = AF_INET;
            addrinfo* found = nullptr;
            if (getaddrinfo(item.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
                continue;
            }
            // The first result is used, and copied out before freeaddrinfo releases it.
            address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
        }
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
        if (!result.empty())
            result += ',';
        result += dotted;
        if (has_port)
            result += ':' + std::to_string(port);
    }
    text = result;
    return true;
}

namespace {

// base64, then the plugin-entry decipher step; empty when nothing decodes.
std::string decode_protected_text(const std::string& encoded) {
    const auto bytes = url_payload_decipher(base64_decode(encoded.c_str()), "", 0);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Keeps the objects that are not disabled, have a name and a path, and whose decoded path exists.
// The path is replaced by its decoded form, so readers of the store get plain text. When none is
// left the key is refused, and a look-up goes on to the next store.
bool config_validate_apps(std::string&, config_object_list* list) {
    if (list == nullptr)
        return false;
    config_object_list kept;
    for (auto& object : *list) {
        const auto enable = object.find("enable");
        // A JSON false matches too, because build_object_list has already turned it into this
        // text. An object without the member counts as enabled.
        if (enable != object.end() && enable->second == "false")
            continue;
        const auto name = object.find("name");
        const auto path = object.find("path");
        if (name == object.end() || name->second.empty())
            continue;
        if (path == object.end() || path->second.empty())
            continue;
        const std::string decoded = decode_protected_text(path->second);
        struct stat st {};
        if (decoded.empty() || stat(decoded.c_str(), &st) != 0)
            continue;
        path->second = decoded;
        const auto args = object.find("args");
        if (args != object.end() && !args->second.empty()) {
            const std::string decoded_args = decode_protected_text(args->second);
            // Arguments that decode to nothing stay as written, and the object is still kept.
            if (!decoded_args.empty())
                args->second = decoded_args;
        }
        // Moved only after the edits above, which go through iterators into the object.
        kept.push_back(std::move(object));
    }
    *list = std::move(kept);
    return !list->empty();
}

}  // namespace qiv::core
