// The demo's stand-in for an address echo service on the internet: answers every GET with the
// address the request came from, so a client sees which exit its traffic left by. GET /bytes/N
// sends N zero bytes, for measuring downloads through an exit.
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

// Large enough for any download a benchmark times, small enough that a typo is refused.
constexpr std::uint64_t maxBytes = std::uint64_t(16) << 30;

// Whole decimal numbers only; anything else (signs, spaces, overflow) is refused.
bool parseCount(const std::string &text, std::uint64_t &count) {
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > maxBytes) {
        return false;
    }
    count = value;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: tarnvale-address-echo ADDRESS PORT (0: any free port, printed)\n";
        return 2;
    }
    const std::string host = argv[1];
    char *end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "tarnvale-address-echo: not a port: " << argv[2] << "\n";
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    server.Get(R"(/bytes/([^/]*))", [](const httplib::Request &req, httplib::Response &res) {
        std::uint64_t count = 0;
        if (!parseCount(req.matches[1], count)) {
            res.status = 400;
            res.set_content("not a byte count up to " + std::to_string(maxBytes) + "\n", "text/plain");
            return;
        }
        // httplib never ends a streamed reply of length 0: send it as plain empty content.
        if (count == 0) {
            res.set_content("", "application/octet-stream");
            return;
        }
        res.set_content_provider(static_cast<size_t>(count), "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink &sink) {
                                     static const std::string zeros(64 * 1024, '\0');
                                     (void)offset;
                                     return sink.write(zeros.data(), std::min(length, zeros.size()));
                                 });
    });
    server.Get(".*", [](const httplib::Request &req, httplib::Response &res) { res.set_content(req.remote_addr + "\n", "text/plain"); });
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, int(port)) ? int(port) : -1);
    if (bound <= 0) {
        std::cerr << "tarnvale-address-echo: cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    std::cout << "tarnvale-address-echo listening on " << host << ":" << bound << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    serving.join();
    return 0;
}
