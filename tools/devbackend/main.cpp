// The dev backend as a program: serves the REST API over HTTPS for the demo.
#include "dev_agent.h"
#include "dev_backend.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include <pthread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {
// A loopback TCP listener that accepts and closes at once; returns its port, or 0.
int startProbeListener(const std::string &host) {
    // Called once per demo relay. A caller has to treat 0 as "no listener", which main does by
    // leaving that relay out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return 0;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    // The thread owns the descriptor from here on and runs until the process ends; nothing joins
    // it. Completing the connection is all a probe needs, so no data is read or sent.
    std::thread([fd] {
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client >= 0) {
                ::close(client);
            }
        }
    }).detach();
    return ntohs(address.sin_port);
}

// Returns the exit status for a wrong command line, so that main can write `return usage()`.
// Failures while running end in 1 instead.
int usage() {
    std::cerr << "usage: tarnvale-devbackend --cert FILE --key FILE [--port N] [--host ADDR]\n"
                 "                           [--seed EMAIL:PASSWORD[:DISPLAY NAME]] [--node-on-register]\n"
                 "                           [--serve-agents DIR] [--access-token-lifetime SECONDS]\n"
                 "A seeded account's user name is its address up to the @. The first seeded account comes\n"
                 "with a few demo devices; a second one is its friend, who shares devices and a group\n"
                 "with it (otherwise a friend \"maya\" is made). With --node-on-register, every device\n"
                 "registered from then on is an approved exit node behind a relay, with two peers.\n"
                 "With --serve-agents, each sync-host registration starts a dev agent on loopback at the\n"
                 "registered port and token, keeping that host's folders under DIR/<device id>.\n"
                 "Access tokens last 15 minutes unless --access-token-lifetime says otherwise (0: every\n"
                 "access token is expired at once, so each request needs a refresh).\n";
    return 2;
}
} // namespace

// Reads the options, fills the backend with demo accounts and relays, starts it and then sleeps
// until a stop signal arrives. Accounts and relays are in place before start, so the first request
// already finds them.
int main(int argc, char **argv) {
    // SIGINT and SIGTERM stay blocked in every thread and are taken by sigwait below, so no
    // handler ever runs in the middle of the server's locks.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so this has to come before
    // anything below starts one. A thread started earlier could still be hit by the signal and end
    // the process without a clean stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devbackend::Options options;
    std::vector<std::string> seeds;
    bool nodeOnRegister = false;
    std::string agentsDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The only option without a value, so it is handled before the check that demands one.
        if (arg == "--node-on-register") {
            nodeOnRegister = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--cert") {
            options.certPath = value;
        } else if (arg == "--key") {
            options.keyPath = value;
        } else if (arg == "--host") {
            options.host = value;
        } else if (arg == "--port") {
            try {
                options.port = std::stoi(value);
            } catch (const std::exception &) {
                return usage();
            }
        } else if (arg == "--seed") {
            seeds.push_back(value);
        } else if (arg == "--serve-agents") {
            agentsDir = value;
        } else if (arg == "--access-token-lifetime") {
            // Whole seconds only: "5s" or "-1" is a mistake, not 5 or a lifetime in the past.
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
                return usage();
            }
            // The limit of nine digits keeps the value at 999999999 or less, which fits even a
            // 32-bit long, so stol cannot throw here, outside the try block below.
            options.accessTokenLifetime = std::chrono::seconds(std::stol(value));
        } else {
            return usage();
        }
    }
    if (options.certPath.empty() || options.keyPath.empty()) {
        return usage();
    }
    try {
        devbackend::DevBackend backend(options);
        backend.devices().setNodeOnRegister(nodeOnRegister);
        // One agent per registered host; a new registration restarts it with the new token.
        std::map<std::string, std::unique_ptr<devagent::DevAgent>> agents;
        // Guards agents when several hosts register at once. The hook holds it until the agent has
        // started, so registrations are handled one after another.
        std::mutex agentsMutex;
        if (!agentsDir.empty()) {
            backend.setHostRegisteredHook([&](const std::string &deviceId,
                                              const nlohmann::ordered_json &host) -> std::optional<int> {
                std::lock_guard lock(agentsMutex);
                // The old agent is destroyed before the new one is built, since both may be given
                // the same port. For a first registration this does nothing. If the new agent then
                // fails to start, the device is left with none.
                agents.erase(deviceId);
                devagent::Options agentOptions;
                agentOptions.root = std::filesystem::path(agentsDir) / deviceId;
                agentOptions.port = host.value("agent_port", 8765);
                agentOptions.token = host.value("agent_token", "");
                // The type test matters because the field may be present but null, and
                // get<std::string> would throw on that.
                if (host.contains("previous_agent_token") && host["previous_agent_token"].is_string()) {
                    agentOptions.previousToken = host["previous_agent_token"].get<std::string>();
                }
                std::error_code ec;
                std::filesystem::create_directories(agentOptions.root, ec);
                try {
                    auto agent = std::make_unique<devagent::DevAgent>(agentOptions);
                    const int port = agent->start();
                    std::cout << "sync agent for " << deviceId << " on 127.0.0.1:" << port << std::endl;
                    // Stored only once start has returned, so the map holds no agent that failed;
                    // such an agent is destroyed on the way to the catch block.
                    agents[deviceId] = std::move(agent);
                    return port;
                } catch (const std::exception &error) {
                    std::cerr << "sync agent for " << deviceId << " not started: " << error.what() << std::endl;
                    return std::nullopt;
                }
            });
        }
        std::vector<std::string> seeded;
        for (const auto &seed : seeds) {
            // The first two colons split the text, and any further ones belong to the display
            // name. With "E:pw:A:B", first is 1 and second is 4, so the password is the 4 - 1 - 1
            // = 2 characters "pw" and the name is "A:B". A password therefore cannot contain a
            // colon.
            const auto first = seed.find(':');
            if (first == std::string::npos) {
                return usage();
            }
            const auto second = seed.find(':', first + 1);
            const std::string email = seed.substr(0, first);
            const std::string password = seed.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            const std::string name = second == std::string::npos ? "Demo User" : seed.substr(second + 1);
            devbackend::User user;
            // Only accounts reported as Created are remembered, so seeded[0] is the first account
            // that was really made, not necessarily the first --seed. An address without an @
            // serves as the user name in full.
            if (backend.accounts().registerUser(email, password, name, email.substr(0, email.find('@')), user) ==
                devbackend::AccountStore::RegisterResult::Created) {
                seeded.push_back(user.id);
            }
        }
        if (!seeded.empty()) {
            // Only the first two accounts take part in the demo data; further seeds are plain
            // accounts.
            backend.seedDemo(seeded[0], seeded.size() > 1 ? seeded[1] : std::string());
            // A real node may take this record over ("tarnvale-node register --reconnect ID").
            for (const auto &device : backend.devices().list(seeded[0])) {
                // This is the name DeviceStore::seedDemo gives its server; if it changes there,
                // the id is no longer printed.
                if (device.deviceName == "Home Server") {
                    std::cout << "demo home server: " << device.id << std::endl;
                }
            }
        }
        // Relays whose probe ports really answer, so the app's latency probes measure something.
        nlohmann::ordered_json relays = nlohmann::ordered_json::array();
        const std::pair<const char *, const char *> relayNames[] = {{"Frankfurt", "eu-central"}, {"Virginia", "us-east"}};
        int index = 1;
        for (const auto &[name, region] : relayNames) {
            const int probePort = startProbeListener(options.host);
            if (probePort > 0) {
                relays.push_back({{"id", "relay-" + std::to_string(index)},
                                  {"name", name},
                                  {"region", region},
                                  {"public_ip", options.host},
                                  {"probe_port", probePort},
                                  {"wg_port", 51820},
                                  {"wg_exit_port", 51821}});
            }
            // Counted even when a relay was skipped, so ids stay tied to the table: Virginia is
            // relay-2 whether or not Frankfurt got a listener.
            ++index;
        }
        backend.sessions().setRelays(relays);
        const int port = backend.start();
        std::cout << "tarnvale-devbackend listening on " << backend.baseUrl() << " (port " << port << ")" << std::endl;
        int signal = 0;
        // Blocks the main thread while other threads serve requests. A signal that came in during
        // start-up has stayed pending because of the mask, and is taken here at once.
        sigwait(&stopSignals, &signal);
        std::cout << "tarnvale-devbackend stopping (" << strsignal(signal) << ")" << std::endl;
        // Stopped explicitly while the agents and their mutex still exist. Both are declared after
        // backend and so are destroyed before it, yet the registration hook refers to them.
        backend.stop();
    } catch (const std::exception &e) {
        std::cerr << "tarnvale-devbackend: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
