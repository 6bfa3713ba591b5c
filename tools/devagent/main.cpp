// The dev agent as a program, for the demo: tarnvale-devagent --root DIR --port N --token T
// [--previous-token T]. Port 0 picks a free one; the port is printed.
#include "dev_agent.h"

#include <csignal>
#include <iostream>

#include <pthread.h>

namespace {
// Returns the exit status as well, so main can leave with one statement: 2 marks a bad command
// line, while 1 is kept for an agent that threw.
int usage() {
    std::cerr << "usage: tarnvale-devagent --root DIR --port N --token T [--previous-token T] [--host ADDR]\n";
    return 2;
}
} // namespace

int main(int argc, char **argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the agent exists, because threads inherit the mask of the thread that starts
    // them. Otherwise a signal could end the process before sigwait picks it up and stop() runs.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devagent::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a name in last place, such as a lone --root, is a usage
        // error.
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--root") {
            options.root = value;
        } else if (arg == "--port") {
            try {
                options.port = std::stoi(value);
            } catch (const std::exception &) {
                return usage();
            }
        } else if (arg == "--token") {
            options.token = value;
        } else if (arg == "--previous-token") {
            options.previousToken = value;
        } else if (arg == "--host") {
            options.host = value;
        } else {
            return usage();
        }
    }
    // Checked after the loop, so the options may come in any order.
    if (options.root.empty() || options.token.empty()) {
        return usage();
    }
    try {
        devagent::DevAgent agent(options);
        const int port = agent.start();
        // std::endl flushes, so a program reading the port through a pipe gets it before main
        // blocks in sigwait.
        std::cout << "tarnvale-devagent listening on http://" << options.host << ":" << port << " (port " << port << ")"
                  << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        agent.stop();
    } catch (const std::exception &e) {
        std::cerr << "tarnvale-devagent: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
