// The configured source-name filter of the finder API: a regular expression (ECMAScript
// grammar, case-sensitive) that a whole name must match to be listed.
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace qiv::reference::mdns {

class source_name_filter {
public:
    // Names come from the network; longer ones never match, so the expression engine
    // never walks an unbounded text.
    static constexpr size_t max_name = 1024;

    // An empty or invalid expression gives no filter: every name is shown.
    explicit source_name_filter(const std::string& expression);
    bool shows(const std::string& name) const;

private:
    std::optional<std::regex> filter_;
};

}  // namespace qiv::reference::mdns
