// Reads the XML lists that a machine's service-list server sends.
#include "discovery/service_list.hpp"

#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "core/xml_document.hpp"
#include "discovery/xml_message.hpp"

namespace qiv::reference::mdns {
namespace {

using node = rapidxml::xml_node<char>;

// An attribute's value, or none when the attribute is absent.
std::optional<std::string_view> attribute(const node* element, const char* name) {
    // A name given without a size is measured by rapidxml as a zero-terminated text and compared
    // case-sensitively.
    const rapidxml::xml_attribute<char>* found = element->first_attribute(name);
    if (!found)
        return std::nullopt;
    // The view points into the parse buffer, so it must be copied before parse_service_list
    // returns; read_service does that when it stores the name.
    return std::string_view(found->value(), found->value_size());
}

// Senders write "true" or leave the value empty; any leading part of "true" counts.
bool flag_attribute(const node* element, const char* name) {
    std::optional<std::string_view> value = attribute(element, name);
    // An empty value is a leading part of any text, so routing="" reads as true while a missing
    // attribute reads as false. "tr" counts; "True" and "true1" do not.
    return value && value->size() <= 4 && std::string_view("true").starts_with(*value);
}

std::optional<source_record> read_service(const node* service, uint32_t ipv4) {
    std::optional<std::string_view> name = attribute(service, "name");
    std::optional<std::string_view> port_text = attribute(service, "port");
    if (!name || name->empty() || !port_text || port_text->empty())
        return std::nullopt;
    source_record record;
    // Port 0 means unknown in a source_record, so a service listed with it is skipped.
    if (!parse_port_text(*port_text, record.port) || record.port == 0)
        return std::nullopt;
    record.name = *name;
    record.service_type = listed_service_type;
    // A service named "Cam" gets the service_name "Cam._qiv._tcp".
    record.service_name = record.name + "." + listed_service_type;
    record.ipv4 = ipv4;
    record.address = ipv4_address_text(ipv4, record.port);
    record.url = record.address;
    record.routing = flag_attribute(service, "routing");
    record.routing_server = flag_attribute(service, "routing_server");
    if (const node* groups = service->first_node("groups")) {
        for (const node* group = groups->first_node("group"); group;
             group = group->next_sibling("group")) {
            if (group->value_size() != 0)
                record.groups.emplace_back(group->value(), group->value_size());
        }
    }
    return record;
}

}  // namespace

std::optional<source_list> parse_service_list(std::string_view text, uint32_t ipv4,
                                              bool filter_groups, const group_list& groups) {
    if (text.empty() || text.front() != '<')
        return std::nullopt;
    // rapidxml parses in place, so it needs a writable copy of the text. The nodes point into this
    // buffer, which is declared before the document so that it is destroyed after it.
    std::vector<char> buffer = xml_parse_buffer(text);
    if (buffer.empty())
        return std::nullopt;
    const qiv::core::xml_document_ptr document = qiv::core::new_xml_document();
    try {
        document->parse<0>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return std::nullopt;
    }
    const node* services = nullptr;
    if (const node* root = document->first_node("qiv")) {
        // A "qiv" root without a "services" child leaves this null; the other root name is not
        // tried then.
        services = root->first_node("services");
    } else {
        services = document->first_node("qiv_service_list");
    }
    source_list list;
    if (!services)
        return list;
    for (const node* service = services->first_node("service"); service;
         service = service->next_sibling("service")) {
        if (service->type() != rapidxml::node_element)
            continue;
        std::optional<source_record> record = read_service(service, ipv4);
        if (!record)
            continue;
        // With the filter on, a service that names no groups is skipped too, because an empty
        // group list intersects nothing.
        if (filter_groups && !groups_intersect(record->groups, groups))
            continue;
        list.push_back(std::move(*record));
    }
    source_list_sort(list);
    return list;
}

}  // namespace qiv::reference::mdns
