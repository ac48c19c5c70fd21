// brannox-runtime-sim --port N [--grpc-port N] [--mdns-name NAME]: the test runtime on 127.0.0.1 (see runtime_sim.hpp). Prints
// "listening 127.0.0.1:PORT", then a JSON line per frame and request; reads JSON control lines
// on standard input and ends at its end or at SIGTERM.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "brannox/runtime_sim/runtime_sim.hpp"

// Options come in pairs; an unknown word, or a flag missing its value, prints the usage line and
// exits with 2.
int main(int argc, char** argv) {
    // grpc_port stays -1 unless given, which leaves gRPC off. Port 0 is accepted and asks for any
    // free port.
    long port = 0, grpc_port = -1;
    std::string mdns_name;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--port" || a == "--grpc-port") && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // Rejects trailing text and values outside 0..65535, such as "80x" or "70000".
            if (*end || value < 0 || value > 65535) {
                std::fprintf(stderr, "invalid port %s\n", argv[i]);
                return 2;
            }
            (a == "--port" ? port : grpc_port) = value;
        } else if (a == "--mdns-name" && i + 1 < argc) {
            mdns_name = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: brannox-runtime-sim --port N [--grpc-port N] [--mdns-name NAME]\n");
            return 2;
        }
    }
    // Static so the capture-less log lambda can lock it; it keeps the listening line and each JSON
    // line whole when several threads log.
    static std::mutex out;
    brannox::runtime_sim::RuntimeSimOptions options;
    options.port = static_cast<std::uint16_t>(port);
    if (grpc_port >= 0) options.grpc_port = static_cast<std::uint16_t>(grpc_port);
    options.mdns_name = mdns_name;
    options.log = [](const nlohmann::json& line) {
        // Invalid UTF-8 in logged strings is replaced instead of throwing.
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard lk(out);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    brannox::runtime_sim::RuntimeSim sim(options);
    auto bound = sim.start();
    if (!bound) {
        std::fprintf(stderr, "%s\n", bound.error().c_str());
        return 1;
    }
    {
        std::lock_guard lk(out);
        // Prints the bound port, which differs from the requested one when 0 was given.
        std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(*bound));
        std::fflush(stdout);
    }
    if (sim.grpc_port()) options.log({{"event", "grpc-listening"}, {"port", sim.grpc_port()}});
    std::string line;
    // Blank lines are skipped, and non-objects are logged as control errors instead of being
    // passed on.
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto command = nlohmann::json::parse(line, nullptr, false);
        if (command.is_discarded() || !command.is_object()) {
            options.log({{"event", "control"}, {"error", "not a JSON object"}});
            continue;
        }
        sim.control(command);
    }
    sim.stop();
    return 0;
}
