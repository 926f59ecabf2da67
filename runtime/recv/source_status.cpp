// Reads what a source announces about itself through its control texts.
#include "recv/source_status.hpp"

#include <arpa/inet.h>

#include <strings.h>
#include <charconv>
#include <cstring>
#include <rapidxml/rapidxml.hpp>
#include <vector>

#include "core/text.hpp"
#include "core/xml_document.hpp"
#include "net/address.hpp"

namespace qiv::reference::recv {
namespace {

// A parsed copy of one control text. rapidxml parses in place, so the text is copied
// into a buffer that ends in a NUL; a text that is too deep or does not parse gives
// no root element.
class parsed_text {
public:
    // A text that does not begin with '<' is not parsed at all, so even a leading space gives no
    // root. Nodes, names and values point into buffer_, and none of them may be used after this
    // object is gone; whatever is kept has to be copied into a string.
    explicit parsed_text(std::string_view text) {
        if (text.empty() || text.front() != '<')
            return;
        buffer_.assign(text.begin(), text.end());
        buffer_.push_back('\0');
        // The depth is checked before parsing because rapidxml recurses for nested elements, and a
        // deeply nested text could use up the stack.
        if (!core::xml_depth_within(buffer_.data()))
            return;
        try {
            doc_->parse<rapidxml::parse_no_data_nodes>(buffer_.data());
            root_ = doc_->first_node();
        } catch (const rapidxml::parse_error&) {
            root_ = nullptr;
        }
    }
    // The root element when its name is `name` (exactly, or without regard to ASCII case).
    rapidxml::xml_node<>* root(const char* name, bool ignore_case = false) const {
        if (!root_)
            return nullptr;
        const std::size_t len = std::strlen(name);
        // Equal length is required before the bytes are compared. This keeps memcmp inside the
        // name and refuses longer names: "qiv_versions" passes the prefix test in handle_text but
        // has 12 characters against the 11 of "qiv_version".
        if (root_->name_size() != len)
            return nullptr;
        const bool same = ignore_case ? strncasecmp(root_->name(), name, len) == 0
                                      : std::memcmp(root_->name(), name, len) == 0;
        return same ? root_ : nullptr;
    }

    rapidxml::xml_node<>* first() const { return root_; }

private:
    std::vector<char> buffer_;
    core::xml_document_ptr doc_ = core::new_xml_document();
    rapidxml::xml_node<>* root_ = nullptr;
};

// Attribute names are matched with regard to case. A missing attribute and an empty one both give
// an empty view; only `present` tells them apart. The view points into the parsed text and lives
// as long as it does.
std::string_view attribute(const rapidxml::xml_node<>* node, const char* name, bool* present) {
    auto* attr = node->first_attribute(name, std::strlen(name), true);
    if (present)
        *present = attr != nullptr;
    if (!attr)
        return {};
    return {attr->value(), attr->value_size()};
}

// A native receiver compares over the value's own length, so a leading part of "true"
// (even an empty value) counts; a plugin receiver wants the whole word.
bool attribute_is_true(const rapidxml::xml_node<>* node, const char* name, bool whole_word) {
    bool present = false;
    const std::string_view v = attribute(node, name, &present);
    // The presence test matters: a missing attribute has length 0, and comparing 0 characters
    // succeeds, so it would otherwise read as true. For a native receiver "T" and "tru" are true,
    // "yes" and "true1" are not; for a plugin receiver "TRUE" is true and "tru" is not.
    if (!present || v.size() > 4 || (whole_word && v.size() != 4))
        return false;
    return strncasecmp(v.data(), "true", v.size()) == 0;
}

// Reads the leading number and ignores what follows, so "42abc" gives 42. Leading spaces, a plus
// sign, or a minus sign for an unsigned type make it fail, as does a number too large for T. On
// failure `out` keeps its value, which callers use to hold on to the old state.
template <typename T>
bool parse_decimal(std::string_view text, T& out) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return false;
    out = value;
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens the length to what is there, so a text shorter than the prefix simply
    // compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// The value of `key="..."` searched in the text after the element name; it runs to
// the next double quote (or the end of the text).
std::string find_quoted(std::string_view text, std::string_view key) {
    // The key includes the opening quote, as in name=", so the value starts right after the match.
    // This is a plain search without XML parsing: the first match counts and entities stay
    // undecoded. From ` name="CAM 1"/>` it returns CAM 1.
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return {};
    const std::size_t start = at + key.size();
    const std::size_t end = text.find('"', start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

// Two announced groups are the same when they name the same stream: the same kind of
// address (for IPv6 the bytes and the scope), port and stream id. Texts that spell one
// endpoint differently are no change; an id that is not a number is a group without
// address, and two such groups are the same.
bool same_group(const multicast_announcement& a, const multicast_announcement& b) {
    uint32_t id_a = 0;
    uint32_t id_b = 0;
    const bool valid_a = parse_decimal(std::string_view(a.id_text), id_a);
    const bool valid_b = parse_decimal(std::string_view(b.id_text), id_b);
    // A slot that was never filled has an empty id and so counts as invalid. The first
    // announcement with a numeric id is therefore a change, while one with a non-numeric id on an
    // empty slot is not.
    if (!valid_a || !valid_b)
        return valid_a == valid_b;
    // Comparing the converted endpoints makes ids such as "7" and "07" equal, where comparing the
    // texts would report a change.
    const net::stream_endpoint ea =
        net::text_to_address(a.address_text.data(), a.address_text.size(), id_a);
    const net::stream_endpoint eb =
        net::text_to_address(b.address_text.data(), b.address_text.size(), id_b);
    return ea.address == eb.address && ea.port == eb.port && ea.stream_id == eb.stream_id;
}

}  // namespace

uint32_t source_status::text_version() const {
    std::lock_guard lock(mutex_);
    return text_version_;
}

void source_status::reset_text_version() {
    std::lock_guard lock(mutex_);
    text_version_ = 1;
}

// Returns a copy made under the lock, so the strings and numbers in it belong together even if a
// new text arrives straight afterwards.
recording_state source_status::state() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

bool source_status::take_changed() {
    // The exchange reads and clears in one step, so of two capturing threads only one gets to
    // report a given change.
    return changed_.exchange(false);
}

bool source_status::take_routing_change(routing_target& out) {
    if (!routing_changed_)
        return false;
    routing_changed_ = false;
    // The target is copied and not moved out, because on_routing compares the next text with the
    // stored one.
    out = routing_;
    return true;
}

bool source_status::take_failover_change(failover_target& out) {
    if (!failover_changed_)
        return false;
    failover_changed_ = false;
    out = failover_;
    return true;
}

bool source_status::take_multicast_change(multicast_announcement out[3]) {
    if (!multicast_changed_)
        return false;
    multicast_changed_ = false;
    // All three slots are copied even if one changed. When nothing changed, the function has
    // already returned and `out` is untouched.
    for (int i = 0; i < 3; ++i)
        out[i] = multicast_[i];
    return true;
}

void source_status::multicast_groups(multicast_announcement out[3]) const {
    for (int i = 0; i < 3; ++i)
        out[i] = multicast_[i];
}

// Each known text goes to its handler by prefix, and the end of the function decides whether the
// application sees it. Close, multicast, routing and failover texts return false directly; the
// others continue to the checks at the end.
bool source_status::handle_text(std::string_view text, bool redirected) {
    // The text ends at its first NUL (the wire form carries one).
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    bool capabilities_root = false;
    if (starts_with(text, "<qiv_")) {
        const std::string_view rest = text.substr(5);
        if (starts_with(rest, "close"))
            return false;
        if (starts_with(rest, "capabilities")) {
            parsed_text xml(text);
            if (auto* root = xml.root("qiv_capabilities", reading_ == status_reading::plugin)) {
                // Set only when the root really parsed and matched. It lets a capabilities text
                // past the internal-text check below, while a broken one is still held back as
                // internal.
                capabilities_root = true;
                on_capabilities(root);
            }
        } else if (starts_with(rest, "multicast_v2")) {
            parsed_text xml(text);
            if (auto* root = xml.root("qiv_multicast_v2"))
                on_multicast(root);
            return false;
        } else if (starts_with(rest, "version")) {
            parsed_text xml(text);
            if (auto* root = xml.root("qiv_version"))
                on_version(root);
        } else if (starts_with(rest, "routing")) {
            // Skips "<qiv_" (5) and "routing" (7). The prefix tests have shown that at least 12
            // characters are present, so substr cannot throw.
            on_routing(text.substr(5 + 7));
            return false;
        } else if (starts_with(rest, "failover")) {
            on_failover(text.substr(5 + 8));
            return false;
        }
    } else if (starts_with(text, "<wyq_record")) {
        // The prefix covers the started, stopped, progress and error texts; on_recording tells
        // them apart by the full root name and accepts a null root.
        parsed_text xml(text);
        on_recording(xml.first());
    }

    // A redirected text has already updated the status by now; it is only kept from the
    // application.
    if (redirected)
        return false;
    if (!capabilities_root && metadata_is_internal_recv(text))
        return false;
    return true;
}

void source_status::on_capabilities(const rapidxml::xml_node<>* root) {
    {
        // Every field set here is replaced, so an attribute missing from a new text switches its
        // feature off or empties web_control. The recording flag and file name are left alone.
        std::lock_guard lock(mutex_);
        const bool whole_word = reading_ == status_reading::plugin;
        recording_.recording_supported = attribute_is_true(root, "wyq_record", whole_word);
        recording_.ptz_supported = attribute_is_true(root, "wyq_ptz", whole_word);
        recording_.kvm_supported = attribute_is_true(root, "wyq_kvm", whole_word);
        recording_.web_control = std::string(attribute(root, "web_control", nullptr));
    }
    // Raised after the new values are stored, so a thread that sees the flag and then calls
    // state() finds them. It is raised even when the values are the same as before.
    changed_ = true;
}

void source_status::on_version(const rapidxml::xml_node<>* root) {
    bool present = false;
    const std::string_view text = attribute(root, "text", &present);
    int32_t version = 0;
    // A missing or unreadable version keeps the one already stored.
    if (!present || !parse_decimal(text, version))
        return;
    std::lock_guard lock(mutex_);
    text_version_ = static_cast<uint32_t>(version);
}

void source_status::on_recording(const rapidxml::xml_node<>* root) {
    if (!root)
        return;
    const std::string_view name(root->name(), root->name_size());
    const bool plugin = reading_ == status_reading::plugin;
    // Both readings compare the whole name, so a root called just "wyq_record" matches none of the
    // cases below.
    auto is = [&](std::string_view wanted) {
        return plugin ? name.size() == wanted.size() &&
                            strncasecmp(name.data(), wanted.data(), wanted.size()) == 0
                      : name == wanted;
    };
    if (is("wyq_record_started")) {
        std::lock_guard lock(mutex_);
        recording_.recording = true;
        // In the native reading the file name and the last error stay as they were, although the
        // recording flag is set.
        if (plugin) {
            recording_.recording_filename = std::string(attribute(root, "filename", nullptr));
            recording_.recording_error.clear();
        }
    } else if (is("wyq_record_stopped")) {
        std::lock_guard lock(mutex_);
        recording_.recording = false;
    } else if (is("wyq_recording")) {
        // An absent attribute reads as 0; a value that is not a number keeps the old one.
        auto update = [&](const char* key, int64_t& field) {
            bool present = false;
            const std::string_view text = attribute(root, key, &present);
            if (!present)
                field = 0;
            else
                parse_decimal(text, field);
        };
        // One lock spans the three updates, so state() cannot return a start from one report with
        // a frame count from another.
        std::lock_guard lock(mutex_);
        update("start_timecode", recording_.start_timecode);
        update("last_timecode", recording_.last_timecode);
        update("num_frames", recording_.frame_count);
        return;  // progress reports are no status change
    } else if (is("wyq_record_error")) {
        std::lock_guard lock(mutex_);
        recording_.recording_error = std::string(attribute(root, "error", nullptr));
    } else {
        // An unknown root name leaves before the change flag is raised.
        return;
    }
    changed_ = true;
}

void source_status::on_multicast(const rapidxml::xml_node<>* root) {
    // Stream types that the text leaves out keep their stored group; there is no removal here. If
    // a type appears twice, the entries are handled in order, each compared with what the one
    // before it left.
    for (auto* stream = root->first_node("stream", 6, true); stream;
         stream = stream->next_sibling("stream", 6, true)) {
        const std::string_view type = attribute(stream, "type", nullptr);
        const std::string_view address = attribute(stream, "address", nullptr);
        const std::string_view id = attribute(stream, "id", nullptr);
        // All three attributes are needed; an incomplete entry is skipped and the remaining ones
        // are still read.
        if (type.empty() || address.empty() || id.empty())
            continue;
        int slot = -1;
        // The length test comes first because strncasecmp looks at 5 characters only and would
        // accept a longer type that begins the same way.
        if (type.size() == 5 && strncasecmp(type.data(), "vmclq", 5) == 0) {
            slot = static_cast<int>(multicast_slot::low_video);
        } else if (type.size() == 5 && strncasecmp(type.data(), "vmchq", 5) == 0) {
            slot = static_cast<int>(multicast_slot::high_video);
        } else if (type.size() == 3 && strncasecmp(type.data(), "amc", 3) == 0) {
            slot = static_cast<int>(multicast_slot::audio);
        } else {
            continue;
        }
        // The strings are copied here because the views end with the parsed text, while the slot
        // outlives it.
        multicast_announcement announced{std::string(address), std::string(id)};
        if (!same_group(announced, multicast_[slot])) {
            multicast_[slot] = std::move(announced);
            multicast_changed_ = true;
        }
    }
}

void source_status::on_routing(std::string_view text) {
    // A routing depth below 1 makes the receiver ignore routing texts altogether.
    if (routing_depth_ < 1)
        return;
    const std::string name = find_quoted(text, "name=\"");
    const std::string address = find_quoted(text, "ip=\"");
    // A text with neither name nor address ends the routing. It counts as a change only if
    // something was routed, so repeated empty texts are reported once.
    if (name.empty() && address.empty()) {
        // The stored texts say whether anything is routed: a target whose address did
        // not resolve stores address 0 and is still routed.
        if (routing_.name.empty() && routing_.address_text.empty() && routing_.ipv4 == 0 &&
            routing_.port == 0) {
            return;
        }
        routing_ = routing_target{};
        routing_changed_ = true;
        return;
    }
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    asio::ip::address_v4 parsed;
    // to_uint() gives host byte order, while the field is kept in network order. If the address is
    // missing or does not parse, address and port both end up 0.
    if (!address.empty() && net::parse_ipv4_host_port(address, parsed, port))
        ipv4 = htonl(parsed.to_uint());
    else
        port = 0;
    // A text with one field is compared by that field alone. With both given, one match is enough
    // to count as the same target: if "A" is stored, a text with name "A" and a different address
    // changes nothing.
    if (name.empty() && address == routing_.address_text)
        return;
    if (address.empty() && name == routing_.name)
        return;
    if (!name.empty() && !address.empty() &&
        (name == routing_.name || address == routing_.address_text)) {
        return;
    }
    // The texts are stored even when the address gave 0, since the comparisons above work on the
    // texts.
    routing_ = routing_target{name, address, ipv4, port};
    routing_changed_ = true;
}

void source_status::on_failover(std::string_view text) {
    if (routing_depth_ < 1)
        return;
    const std::string name = find_quoted(text, "name=\"");
    const std::string address = find_quoted(text, "ip=\"");
    // Unlike in on_routing, an empty text does not clear the target; the last failover stays in
    // force.
    if (name.empty() && address.empty())
        return;
    if (name.empty() && address == failover_.address_text)
        return;
    if (address.empty() && name == failover_.name)
        return;
    if (!name.empty() && !address.empty() &&
        (name == failover_.name || address == failover_.address_text)) {
        return;
    }
    failover_ = failover_target{name, address};
    failover_changed_ = true;
}

// Works on prefixes alone, without parsing. Texts beginning "<qiv_" are internal except for the
// four listed, and those beginning "<wyq_" are internal except for the recording ones, so
// "<wyq_ptz" is held back and "<wyq_record_started" is not. Anything else belongs to the
// application.
bool metadata_is_internal_recv(std::string_view text) {
    if (starts_with(text, "<qiv_")) {
        return !(starts_with(text, "<qiv_tally_echo") || starts_with(text, "<qiv_product") ||
                 starts_with(text, "<qiv_format") || starts_with(text, "<qiv_metadata"));
    }
    if (starts_with(text, "<wyq_"))
        return !starts_with(text, "<wyq_record");
    return false;
}

}  // namespace qiv::reference::recv
