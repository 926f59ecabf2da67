// The rapidxml parser run the ways the runtime runs it, on a stack that only fits a given
// nesting: for tests of the XML nesting check, which must never let the parser recurse
// deeper than it allows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/xml_document.hpp"
#include "support/small_stack.hpp"

namespace qiv::test {

// How deep the parser read element contents, as far as the document shows: the depth of
// the deepest element that holds a node (an empty or self-closing element shows nothing),
// walked without recursion.
inline int content_depth(const rapidxml::xml_document<>& document) {
    int deepest = 0;
    int depth = 0;
    const rapidxml::xml_node<>* node = document.first_node();
    while (node != nullptr) {
        if (node->first_node() != nullptr) {
            deepest = std::max(deepest, ++depth);
            node = node->first_node();
            continue;
        }
        while (node->next_sibling() == nullptr) {
            node = node->parent();
            if (node == &document)
                return deepest;
            --depth;
        }
        node = node->next_sibling();
    }
    return deepest;
}

// Parses a copy of the text; aborts when it parses to contents deeper than allowed.
template <int Flags>
void parse_within(const std::string& text, int allowed_depth) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const core::xml_document_ptr document = core::new_xml_document();
    try {
        document->parse<Flags>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return;
    }
    if (const int depth = content_depth(*document); depth > allowed_depth) {
        std::fprintf(stderr, "a text the check let through parsed %d levels deep\n", depth);
        std::abort();
    }
}

// With the flags of every place in the runtime that parses peers' XML.
inline void parse_every_way(const std::string& text, int allowed_depth) {
    parse_within<0>(text, allowed_depth);
    parse_within<rapidxml::parse_no_data_nodes>(text, allowed_depth);
    parse_within<rapidxml::parse_non_destructive | rapidxml::parse_validate_closing_tags>(
        text, allowed_depth);
}

// The deepest texts the check lets through: one that parses and ones the parser gives up
// on at the deepest level, with attributes, entities and other markup there.
inline std::vector<std::string> deepest_allowed_texts(int allowed_depth) {
    std::string open;
    for (int i = 1; i < allowed_depth; ++i)
        open += "<a b='&#x10FFFF;&amp;'>";
    const std::string inner =
        "<c d=\"&lt;&#65;\" e='x'>&gt;&#66;<!-- c --><![CDATA[<x>]]><?p q?><f/>text";
    std::string close = "</c>";
    for (int i = 1; i < allowed_depth; ++i)
        close += "</a>";
    return {open + inner + close, open + inner + "&#", open + inner + "</wrong>"};
}

// Stack for the parser at `allowed_depth`: what the deepest allowed texts take, measured,
// plus a little for paths the measurement did not take. Each level further costs a few
// hundred bytes, so a text a few dozen levels deeper than allowed overflows it.
inline size_t parser_stack_bytes(int allowed_depth) {
    size_t deepest = 0;
    for (const std::string& text : deepest_allowed_texts(allowed_depth)) {
        if (!core::xml_depth_within(text, allowed_depth))
            std::abort();
        deepest = std::max(deepest, stack_bytes_used(4 << 20, [&text, allowed_depth] {
                               parse_every_way(text, allowed_depth);
                           }));
    }
    return deepest + 8 * 1024;
}

// Parses the text every way on a thread whose stack only fits `allowed_depth`.
inline void parse_on_fitting_stack(const std::string& text, int allowed_depth, size_t stack_bytes) {
    run_with_stack(stack_bytes, [&text, allowed_depth] { parse_every_way(text, allowed_depth); });
}

}  // namespace qiv::test
