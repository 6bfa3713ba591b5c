// The demo's stand-in for an address echo service on the internet: answers every GET with the
// address the request came from, so a client sees which exit its traffic left by.
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: tarnvale-address-echo ADDRESS PORT\n";
        return 2;
    }
    const std::string host = argv[1];
    char *end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || port < 1 || port > 65535) {
        std::cerr << "tarnvale-address-echo: not a port: " << argv[2] << "\n";
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    server.Get(".*", [](const httplib::Request &req, httplib::Response &res) { res.set_content(req.remote_addr + "\n", "text/plain"); });
    if (!server.bind_to_port(host, int(port))) {
        std::cerr << "tarnvale-address-echo: cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    std::cout << "tarnvale-address-echo listening on " << host << ":" << port << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    serving.join();
    return 0;
}
