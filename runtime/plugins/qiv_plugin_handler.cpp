// The handler's one job beyond forwarding: taking its share of the plugin host.
#include "plugins/qiv_plugin_handler.hpp"

#include "plugins/plugin_detection.hpp"

namespace qiv::reference {

qiv_plugin_handler::qiv_plugin_handler()
    : host_(Processing::QIV::plugins::plugin_detection::p_get()) {}

}  // namespace qiv::reference
