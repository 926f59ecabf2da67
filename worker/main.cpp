// tolvrane-worker: relays one media-over-IP source to an SRT destination through an
// external encoder, reporting JSON events on standard output.
#include <exception>
#include <iostream>

#include "args.hpp"
#include "events.hpp"
#include "qiv_session.hpp"
#include "standard_descriptors.hpp"
#include "standard_error.hpp"

namespace {

// Runs before the initialisers of every shared library the program loads (the runtime's
// included, which may make pipes and sockets as it loads), so no descriptor they open can
// take a closed standard descriptor's place.
void ensure_standard_descriptors_at_load(int, char**, char**) {
    tolvrane::ensure_standard_descriptors();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kEnsureStandardDescriptors)(
    int, char**, char**) = &ensure_standard_descriptors_at_load;

}  // namespace

int main(int argc, char** argv) {
    tolvrane::install_signal_handlers();
    // Lines of the run and of the events' thread share standard error: each goes out whole.
    tolvrane::route_cerr_through_whole_lines();
    try {
        const tolvrane::Args args = tolvrane::parse_args(argc, argv);
        if (args.media_mode != "qiv-native") {
            std::cerr << "Error: Unsupported media mode for this build: " << args.media_mode
                      << std::endl;
            return 1;
        }
        return tolvrane::run_qiv_native(args);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return 1;
    }
}
