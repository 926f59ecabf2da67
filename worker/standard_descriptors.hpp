// Descriptors 0, 1 and 2 made sure at start, before anything else opens a descriptor.
#pragma once

namespace tolvrane {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Without it, the first
// pipe or socket the process makes takes a closed standard descriptor: event lines would
// go into that pipe, and the encoder would inherit it as its output.
void ensure_standard_descriptors();

}  // namespace tolvrane
