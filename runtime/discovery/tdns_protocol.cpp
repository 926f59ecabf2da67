// Builds and reads the zero-ended XML messages of the discovery-server protocol.
#include "discovery/tdns_protocol.hpp"

#include <algorithm>
#include <iterator>

#include <rapidxml/rapidxml_print.hpp>

#include "core/xml_document.hpp"
#include "discovery/xml_message.hpp"

namespace Processing::QIV::tDNS {
namespace {

using node = rapidxml::xml_node<char>;
using qiv::reference::mdns::xml_parse_buffer;

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string_view name_of(const node* n) {
    return {n->name(), n->name_size()};
}
std::string_view value_of(const node* n) {
    return {n->value(), n->value_size()};
}

// The text of the first child element of that exact name, empty when there is none.
std::string_view child_text(const node* element, const char* name) {
    // The view points into the parse buffer, so callers copy it before the buffer goes. A missing
    // child and an empty one look the same.
    const node* child = element->first_node(name);
    return child ? value_of(child) : std::string_view{};
}

// Parses a message into `document` (which keeps pointers into `buffer`); false for
// text that is too deep or not well-formed XML.
bool parse_document(std::string_view text, std::vector<char>& buffer,
                    rapidxml::xml_document<char>& document) {
    // The caller owns the buffer because the nodes point into it after this function returns.
    buffer = xml_parse_buffer(text);
    if (buffer.empty())
        return false;
    try {
        document.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return false;
    }
    return true;
}

const node* first_element(const rapidxml::xml_document<char>& document) {
    for (const node* n = document.first_node(); n; n = n->next_sibling())
        if (n->type() == rapidxml::node_element)
            return n;
    return nullptr;
}

}  // namespace

// Any non-empty leading part of the keyword matches without regard to case: "ADD" selects
// "add_source", "sourcesx" does not select "sources". A short name can fit several keywords, so
// the order in which a caller tests them decides.
bool root_name_selects(std::string_view name, std::string_view keyword) {
    if (name.empty() || name.size() > keyword.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (lower(name[i]) != lower(keyword[i]))
            return false;
    return true;
}

bool parse_source_address(std::string_view text, asio::ip::address& address) {
    // A scope follows "%"; the address before it is at most 63 characters.
    size_t percent = text.find('%');
    if (percent != std::string_view::npos && percent > 63)
        return false;
    // The conversion below reads a zero-terminated text, so anything after an embedded zero byte
    // would go unnoticed.
    if (text.find('\0') != std::string_view::npos)
        return false;
    std::string whole(text);
    asio::error_code error;
    // IPv6 is tried first and IPv4 only when that fails. The output address is written only on
    // success, so a failed call leaves the caller's value as it was.
    asio::ip::address_v6 v6 = asio::ip::make_address_v6(whole, error);
    if (!error) {
        address = v6;
        return true;
    }
    asio::ip::address_v4 v4 = asio::ip::make_address_v4(whole, error);
    if (error)
        return false;
    address = v4;
    return true;
}

std::string source_address_text(const asio::ip::address& address) {
    asio::error_code error;
    std::string text = address.to_string(error);
    return error ? std::string() : text;
}

// A missing element or one of another name gives a source with an empty name, which
// apply_query_message treats as no entry. A malformed address or port throws source_error instead,
// so callers can tell the two apart.
source parse_source_element(const node* element) {
    source result;
    if (!element || element->type() != rapidxml::node_element ||
        !root_name_selects(name_of(element), "source"))
        return result;
    result.name = child_text(element, "name");
    result.metadata = child_text(element, "metadata");
    std::string_view address = child_text(element, "address");
    // An absent or empty address is accepted and leaves the default one; only text that cannot be
    // read is an error.
    if (!address.empty() && !parse_source_address(address, result.address))
        throw source_error("unreadable address");
    std::string_view port = child_text(element, "port");
    if (!port.empty()) {
        int64_t value = 0;
        if (!qiv::reference::mdns::parse_port_number(port, value))
            throw source_error("unreadable port");
        // Keeps the low 16 bits: 71497 becomes 5961, and 65536 becomes 0 and is turned away below.
        // A port written as plain 0 is kept.
        result.port = static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xFFFFu);
        // A port that wraps to 0 names no reachable source: the entry counts as none.
        if (value != 0 && result.port == 0)
            return {};
    }
    if (const node* groups = element->first_node("groups")) {
        for (const node* group = groups->first_node("group"); group;
             group = group->next_sibling("group")) {
            if (group->value_size() != 0)
                result.groups.emplace_back(value_of(group));
        }
    }
    return result;
}

source parse_source_text(std::string_view text) {
    // Declared before the document so that it is destroyed after it, since the nodes point into
    // it.
    std::vector<char> buffer;
    const qiv::core::xml_document_ptr document = qiv::core::new_xml_document();
    if (!parse_document(text, buffer, *document))
        return {};
    try {
        // Strings in the result are copies, so the source outlives the document. An unreadable
        // field gives an empty source here, the same as text that does not parse.
        return parse_source_element(first_element(*document));
    } catch (const source_error&) {
        return {};
    }
}

// Nodes and copied texts live in the document's memory pool and go with it; only the printed
// string leaves. The connection adds the ending zero byte.
std::string write_source_element(const source& announced) {
    const qiv::core::xml_document_ptr document = qiv::core::new_xml_document();
    node* element = document->allocate_node(rapidxml::node_element, "source");
    document->append_node(element);
    auto add_child = [&](node* parent, const char* name, const std::string& text) {
        // The document copies the text so that it outlives the temporaries below.
        const char* value = document->allocate_string(text.c_str(), text.size() + 1);
        // The copy includes a zero byte but the node's size leaves it out, so the zero is not
        // printed. Printing also escapes markup characters such as "<" and "&" in the values.
        node* child = document->allocate_node(rapidxml::node_element, name, value, 0, text.size());
        parent->append_node(child);
    };
    add_child(element, "name", announced.name);
    add_child(element, "metadata", announced.metadata);
    add_child(element, "address", source_address_text(announced.address));
    add_child(element, "port", std::to_string(announced.port));
    // A source without groups gets no "groups" element at all, while the four fields above are
    // written even when empty.
    if (!announced.groups.empty()) {
        node* groups = document->allocate_node(rapidxml::node_element, "groups");
        element->append_node(groups);
        for (const auto& group : announced.groups)
            add_child(groups, "group", group);
    }
    std::string text;
    rapidxml::print(std::back_inserter(text), *document, rapidxml::print_no_indenting);
    return text;
}

// Counts the struct and the lengths of its texts, not the allocated capacity. Since append adds
// this figure and erase_first_named subtracts it, an entry must not change while it is in the
// list, or the total drifts.
std::size_t source_bytes(const source& entry) {
    std::size_t bytes = sizeof(source) + entry.name.size() + entry.metadata.size();
    for (const auto& group : entry.groups)
        bytes += sizeof(std::string) + group.size();
    return bytes;
}

// The entries, the count per name and the byte total describe the same list, so they change
// together here, in append and in erase_first_named.
void server_list::clear() {
    entries_.clear();
    name_counts_.clear();
    bytes_ = 0;
}

void server_list::append(source entry) {
    // The name count and the size must be taken before the entry is moved from on the last line.
    ++name_counts_[entry.name];
    bytes_ += source_bytes(entry);
    entries_.push_back(std::move(entry));
}

const source* server_list::first_named(const std::string& name) const {
    // The count lookup spares unknown names a scan of the list, and it guarantees that the search
    // below finds an entry, so its result can be dereferenced unchecked. The pointer is good only
    // until the list changes.
    if (!contains(name))
        return nullptr;
    return &*std::find_if(entries_.begin(), entries_.end(),
                          [&](const source& s) { return s.name == name; });
}

bool server_list::erase_first_named(const std::string& name) {
    const auto count = name_counts_.find(name);
    if (count == name_counts_.end())
        return false;
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const source& s) { return s.name == name; });
    // The size must be read before the entry is erased.
    bytes_ -= source_bytes(*it);
    entries_.erase(it);
    // A list can hold one name twice: the count then falls from 2 to 1 and the name stays known
    // until its last entry goes.
    if (--count->second == 0)
        name_counts_.erase(count);
    return true;
}

namespace {

// Cuts the fields of a received entry to their caps; false when its name is too long
// for the entry to be taken at all.
bool fit_to_caps(source& entry) {
    if (entry.name.size() > max_source_name_bytes)
        return false;
    // Metadata over the cap is removed whole instead of being cut to length.
    if (entry.metadata.size() > max_source_metadata_bytes)
        entry.metadata.clear();
    // Oversized groups go before the count is limited, so they do not take the place of groups
    // that fit.
    std::erase_if(entry.groups,
                  [](const std::string& group) { return group.size() > max_source_group_bytes; });
    if (entry.groups.size() > max_source_groups)
        entry.groups.resize(max_source_groups);
    return true;
}

// Puts an entry at the end of the list while the list has room for it: a known name (when
// `replaces_known`) leaves its place, and its room, for the new fields, and stays as it was
// when even so there is no room.
bool take_entry(server_list& sources, source entry, bool replaces_known) {
    if (!fit_to_caps(entry))
        return false;
    const source* known = replaces_known ? sources.first_named(entry.name) : nullptr;
    // The entry about to be replaced is left out of both totals. In a full list a known name can
    // therefore still be updated, while a new name is refused.
    const std::size_t entries = sources.size() - (known ? 1 : 0);
    const std::size_t bytes = sources.bytes() - (known ? source_bytes(*known) : 0);
    // The entry count is tested before the append, so it can reach the maximum but not pass it; a
    // byte total exactly at the bound is accepted.
    if (entries >= max_sources_per_server ||
        bytes + source_bytes(entry) > max_source_bytes_per_server)
        return false;
    // Erasing makes the known pointer invalid, so it is not used past this point. The new entry
    // goes to the end, not to the old position.
    if (known)
        sources.erase_first_named(entry.name);
    sources.append(std::move(entry));
    return true;
}

}  // namespace

message_result apply_query_message(std::string_view text, server_list& sources, bool& refused) {
    refused = false;
    std::vector<char> buffer;
    const qiv::core::xml_document_ptr document = qiv::core::new_xml_document();
    if (!parse_document(text, buffer, *document))
        return message_result::dropped;
    const node* root = first_element(*document);
    if (!root)
        return message_result::dropped;
    std::string_view root_name = name_of(root);
    // Tested first, so a root of just "s" or "source" also counts as a full list.
    if (root_name_selects(root_name, "sources")) {
        // The earlier list is gone; entries read before an unreadable one are kept.
        sources.clear();
        for (const node* child = root->first_node("source"); child;
             child = child->next_sibling("source")) {
            source entry;
            try {
                entry = parse_source_element(child);
            } catch (const source_error&) {
                return message_result::dropped;
            }
            // Nameless entries are skipped without counting as refused. Known names are not
            // replaced here, so a name listed twice is kept twice. After a refusal the loop goes
            // on, because a smaller entry may still fit.
            if (!entry.name.empty() && !take_entry(sources, std::move(entry), false))
                refused = true;
        }
        return message_result::handled;
    }
    try {
        if (root_name_selects(root_name, "add_source")) {
            // Without a "source" child this passes null, which yields a nameless entry, and the
            // list stays as it is.
            source entry = parse_source_element(root->first_node("source"));
            if (!entry.name.empty() && !take_entry(sources, std::move(entry), true))
                refused = true;
        } else if (root_name_selects(root_name, "remove_source")) {
            source entry = parse_source_element(root->first_node("source"));
            // Only the name selects what to remove; with duplicates the first goes, and an unknown
            // name changes nothing. The other fields are still parsed, so an unreadable port drops
            // the whole message.
            if (!entry.name.empty())
                sources.erase_first_named(entry.name);
        }
    } catch (const source_error&) {
        return message_result::dropped;
    }
    // Roots that match none of the three keywords end here too, with the list unchanged.
    return message_result::handled;
}

}  // namespace Processing::QIV::tDNS
