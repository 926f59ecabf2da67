// Tests of the source-name filter.
#include <gtest/gtest.h>

#include "discovery/source_filter.hpp"

namespace qiv::reference::mdns {
namespace {

// Runs the filter over pairs of expression and name and compares shows() with the expected answer.
// An empty or invalid expression lets names through, but a name longer than max_name is hidden.
TEST(SourceNameFilter, WholeNameMatchCaseSensitiveAndSafeOnBadInput) {
    struct filter_case {
        const char* expression;
        std::string name;
        bool shown;
    };
    // The last two rows sit on either side of the length limit: ".*" would match both names, so
    // only the extra character decides.
    const std::vector<filter_case> cases = {
        {"Studio.*", "Studio (cam 1)", true},
        {"Studio.*", "studio (cam 1)", false},
        {"Studio.*", "My Studio (x)", false},  // the whole name must match
        {"", "anything", true},
        {"(", "anything", true},  // an invalid expression filters nothing
        {".*", std::string(source_name_filter::max_name, 'a'), true},
        {".*", std::string(source_name_filter::max_name + 1, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_name_filter(c.expression).shows(c.name), c.shown)
            << c.expression << " / " << c.name.substr(0, 20);
}

}  // namespace
}  // namespace qiv::reference::mdns
