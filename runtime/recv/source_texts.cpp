// Builds the control texts a receiver sends to its source.
#include "recv/source_texts.hpp"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include "core/text.hpp"
#include "core/xml_document.hpp"

namespace qiv::reference::recv {
namespace {

// Parses a copy of the text; the document's nodes point into `buffer`.
bool parse_copy(std::string_view text, std::vector<char>& buffer, rapidxml::xml_document<>& doc) {
    // RapidXML parses in place and writes into the text, so it needs a writable, zero-terminated
    // copy, which a string_view does not offer. The callers declare `buffer` before the document,
    // so it outlives the nodes.
    buffer.assign(text.begin(), text.end());
    buffer.push_back('\0');
    // Checked before parsing, because RapidXML recurses into nested elements and deep nesting
    // would use up the stack.
    if (!core::xml_depth_within(buffer.data()))
        return false;
    try {
        doc.parse<rapidxml::parse_no_data_nodes>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return false;
    }
    return true;
}

}  // namespace

std::string version_text() {
    char text[128];
    std::snprintf(text, sizeof text,
                  "<qiv_version text=\"%d\" video=\"%d\" audio=\"%d\" sdk=\"%s\" platform=\"%s\"/>",
                  3, 6, 4, "6.1.1", "LINUX");
    return text;
}

std::string element_text(const char* name,
                         const std::vector<std::pair<std::string, std::string>>& attributes) {
    const core::xml_document_ptr doc = core::new_xml_document();
    auto* node = doc->allocate_node(rapidxml::node_element, name);
    // RapidXML stores the pointers, not copies, so the pairs are bound by reference and must stay
    // alive until the print below.
    for (const auto& [key, value] : attributes) {
        node->append_attribute(doc->allocate_attribute(key.c_str(), value.c_str()));
    }
    doc->append_node(node);
    std::string out;
    // Printing escapes the values: the name A&B comes out as name="A&amp;B".
    rapidxml::print(std::back_inserter(out), *doc, rapidxml::print_no_indenting);
    return out;
}

std::string identify_text(std::string_view name) {
    return element_text("qiv_identify", {{"name", std::string(name)}});
}

std::string tally_text(bool on_program, bool on_preview) {
    char text[256];
    std::snprintf(text, sizeof text, "<qiv_tally on_program=\"%s\" on_preview=\"%s\"/>",
                  on_program ? "true" : "false", on_preview ? "true" : "false");
    return text;
}

std::string quality_text(bool lowest, uint64_t counter) {
    char text[128];
    std::snprintf(text, sizeof text, "<qiv_video quality=\"%s\" quality_timestamp=\"%lu\"/>",
                  lowest ? "low" : "high", static_cast<unsigned long>(counter));
    return text;
}

uint16_t text_header_version(bool force_version_1, uint32_t announced) {
    if (force_version_1)
        return 1;
    if (announced == 0 || announced > 3)
        return 3;
    return static_cast<uint16_t>(announced);
}

bool is_decoder_preference(std::string_view text) {
    // The 17 characters include the trailing space, so a longer element name with the same
    // beginning does not match. A shorter text simply compares unequal.
    return text.substr(0, 17) == "<qiv_video_codec ";
}

std::optional<decoder_preference> parse_decoder_preference(std::string_view text) {
    std::vector<char> buffer;
    const core::xml_document_ptr doc = core::new_xml_document();
    if (!parse_copy(text, buffer, *doc))
        return std::nullopt;
    decoder_preference preference;
    const auto* root = doc->first_node();
    // A text that parses but has no element gives the defaults, options 4 and no GPUs, not
    // nullopt.
    if (!root)
        return preference;
    if (const auto* type = root->first_attribute("type")) {
        const std::string_view value(type->value(), type->value_size());
        // Both words may occur in one value: "software,hardware" gives 4 + 2 + 1 = 7. The search
        // is case-sensitive, and a repeated word counts once.
        if (value.find("software") != std::string_view::npos)
            preference.codec_options += 2;
        if (value.find("hardware") != std::string_view::npos)
            preference.codec_options += 1;
    }
    // Several lists are joined into one, in document order.
    for (auto* list = root->first_node("preferred_gpus"); list;
         list = list->next_sibling("preferred_gpus")) {
        for (auto* gpu = list->first_node("gpu"); gpu; gpu = gpu->next_sibling("gpu")) {
            const auto* name = gpu->first_attribute("name");
            if (!name || name->value_size() == 0)
                continue;
            using gpu_match = Processing::QIV::Codecs::preferred_gpu;
            auto mode = gpu_match::exact;
            if (const auto* compare = gpu->first_attribute("compare")) {
                const std::size_t n = compare->value_size();
                // Any non-empty beginning of "substr" counts, in either case: "sub" and "SUBSTR"
                // match, while "substring" has 9 characters and stays exact. Without n > 0 an
                // empty value would match, since comparing zero characters gives equality.
                if (n > 0 && n <= 6 && strncasecmp(compare->value(), "substr", n) == 0) {
                    mode = gpu_match::substring;
                }
            }
            // The name is copied because the parsed text goes away when this function returns.
            preference.gpus.push_back({std::string(name->value(), name->value_size()), mode});
        }
    }
    return preference;
}

video_text_info inspect_video_text(std::string_view text) {
    std::vector<char> buffer;
    const core::xml_document_ptr doc = core::new_xml_document();
    video_text_info info;
    if (!parse_copy(text, buffer, *doc))
        return info;
    info.parsed = true;
    if (const auto* root = doc->first_node()) {
        // Only the presence on the root element counts; an empty quality="" is enough.
        info.has_quality = root->first_attribute("quality") != nullptr;
    }
    return info;
}

}  // namespace qiv::reference::recv
