// The configured source-name filter: a whole-name regular expression match.
#include "discovery/source_filter.hpp"

namespace qiv::reference::mdns {

source_name_filter::source_name_filter(const std::string& expression) {
    if (expression.empty())
        return;
    try {
        filter_.emplace(expression, std::regex::ECMAScript);
    } catch (const std::exception&) {
        filter_.reset();
    }
}

bool source_name_filter::shows(const std::string& name) const {
    if (!filter_)
        return true;
    if (name.size() > max_name)
        return false;
    try {
        return std::regex_match(name, *filter_);
    } catch (const std::exception&) {
        return false;  // an expression that fails on this name does not match it
    }
}

}  // namespace qiv::reference::mdns
