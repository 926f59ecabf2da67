// The one place where the colour library learns which instruction tiers the processor
// runs.
#pragma once

#include "color/kernel_table.hpp"

namespace qiv::color {

tier highest_supported_tier();

}  // namespace qiv::color
