// qiv-test-discovery-server: a discovery server or a machine's service-list server on a
// loopback port, driven by commands on standard input, for scripts and other programs'
// tests. Prints "port N" once it listens; ends at "quit" or the end of its input.
//
//   qiv-test-discovery-server (--server | --list) [--port N]
// Commands, one a line:
//   add NAME|ADDRESS|PORT|GROUP,GROUP...   add or replace a source (a service of the list:
//                                          ADDRESS is not used)
//   remove NAME                            withdraw a source
//   raw TEXT                               send TEXT and a zero byte to every connection
//   close                                  close every connection
//   quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "discovery/xml_message.hpp"
#include "test_servers.hpp"

namespace {

int usage() {
    std::cerr << "usage: qiv-test-discovery-server (--server | --list) [--port N]\n";
    return 2;
}

std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> fields = qiv::core::split_on_char(text, '|');
    fields.resize(4);
    return fields;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false, server = false;
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--server")
            server = true;
        else if (arg == "--list")
            list = true;
        else if (arg == "--port" && i + 1 < argc)
            port = std::strtoul(argv[++i], nullptr, 10);
        else
            return usage();
    }
    if (list == server || port > 65535)
        return usage();

    std::unique_ptr<qiv::test::test_discovery_server> discovery;
    std::unique_ptr<qiv::test::test_service_list_server> lists;
    std::vector<qiv::test::listed_service> services;
    try {
        if (server)
            discovery = std::make_unique<qiv::test::test_discovery_server>(port);
        else
            lists = std::make_unique<qiv::test::test_service_list_server>(port);
    } catch (const std::exception& error) {
        std::cerr << "qiv-test-discovery-server: " << error.what() << "\n";
        return 1;
    }
    qiv::test::zero_framed_server& peer =
        server ? static_cast<qiv::test::zero_framed_server&>(*discovery) : *lists;
    std::cout << "port " << peer.port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string command = line.substr(0, line.find(' '));
        std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
        if (command == "quit")
            break;
        if (command == "close") {
            peer.close_all();
        } else if (command == "raw") {
            peer.send_raw_to_all(rest + std::string(1, '\0'));
        } else if (command == "add") {
            std::vector<std::string> f = fields_of(rest);
            std::vector<std::string> groups = qiv::core::split_quoted_list_str(f[3]);
            if (server) {
                Processing::QIV::tDNS::source s;
                s.name = f[0];
                if (!Processing::QIV::tDNS::parse_source_address(f[1], s.address) ||
                    !qiv::reference::mdns::parse_port_text(f[2], s.port)) {
                    std::cerr << "bad source: " << rest << "\n";
                    continue;
                }
                s.groups = groups;
                discovery->add_source(s);
            } else {
                std::erase_if(services, [&](const auto& s) { return s.name == f[0]; });
                services.push_back({f[0], f[2], groups, false});
                lists->set_services(services);
            }
        } else if (command == "remove") {
            if (server) {
                discovery->remove_source(rest);
            } else {
                std::erase_if(services, [&](const auto& s) { return s.name == rest; });
                lists->set_services(services);
            }
        } else if (!command.empty()) {
            std::cerr << "unknown command: " << command << "\n";
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
