// Linked into every test program: outside the network namespaces that the tests make for
// Avahi (tests/discovery/avahi_namespace.sh marks them with QIV_AVAHI_NAMESPACE), the system
// bus is pointed at nothing, for the program and every program it starts. No finder of a test
// then browses mDNS through the machine's own Avahi daemon: the tests see the same sources
// whether or not that daemon runs, and no mDNS query of theirs leaves the machine.
#include <stdlib.h>

namespace {

[[maybe_unused]] const bool machine_bus_unreachable = [] {
    if (getenv("QIV_AVAHI_NAMESPACE") == nullptr)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-no-machine-bus", 1);
    return true;
}();

}  // namespace
