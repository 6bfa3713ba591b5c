// The dev sync-host agent over real HTTP: tokens, atomic uploads with their times, the tree with
// and without `since`, downloads, and paths that try to leave the folder.
#include "dev_agent.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives each test its own agent on a fresh temporary folder. Port 0 lets the system pick a free
// port, so tests can run side by side and must ask agent->port() for the real one. Both "current"
// and "previous" are accepted as tokens.
struct AgentFixture : ::testing::Test {
    fs::path root;
    std::unique_ptr<devagent::DevAgent> agent;

    AgentFixture() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tarnvale-agent-test.XXXXXX";
        root = ::mkdtemp(tmpl);
        // A folder id in a request is the name of a directory under root, so "f1" has to exist
        // before a test asks for it.
        fs::create_directories(root / "f1");
        agent = std::make_unique<devagent::DevAgent>(devagent::Options{root, "127.0.0.1", 0, "current", "previous"});
        agent->start();
    }
    // The agent goes first, so that it no longer serves from the directory while that is being
    // deleted.
    ~AgentFixture() override {
        agent.reset();
        fs::remove_all(root);
    }
    // Every call builds a new client and with it a new connection. A test about connection reuse
    // has to keep one client of its own.
    httplib::Client client(const std::string &token = "current") {
        httplib::Client c("127.0.0.1", agent->port());
        c.set_bearer_token_auth(token);
        return c;
    }
    // Posts one file as a multipart form and returns the HTTP status, or -1 when no answer came at
    // all. An empty `device` leaves the device_name field out of the form instead of sending it
    // empty.
    int upload(const std::string &relative, const std::string &content, long long mtime, const std::string &token = "current",
               const std::string &folder = "f1", const std::string &device = "This Laptop") {
        httplib::MultipartFormDataItems items = {{"folder_id", folder, "", ""},
                                                 {"relative_path", relative, "", ""},
                                                 {"mtime", std::to_string(mtime), "", ""},
                                                 {"file", content, relative, "application/octet-stream"}};
        if (!device.empty()) {
            items.push_back({"device_name", device, "", ""});
        }
        auto result = client(token).Post("/sync/upload", items);
        return result ? result->status : -1;
    }
    // `query` is appended as it is, so it must bring its own question mark. Any answer but 200
    // gives a null Json, whose size is 0 like that of an empty list.
    Json tree(const std::string &query = "") {
        auto result = client().Get("/folders/f1/tree" + query);
        return result && result->status == 200 ? Json::parse(result->body) : Json();
    }
};

} // namespace

TEST_F(AgentFixture, UploadsKeepTheirTimesAndTheTreeAndDownloadsShowThem) {
    EXPECT_EQ(upload("Photos/2026/a.jpg", "first bytes", 1714550000123), 200);
    // The 100000 bytes are there to be replaced by the 8 of the next upload: a size of 8 further
    // down shows that no tail of the longer file is left.
    EXPECT_EQ(upload("notes.txt", std::string(100000, 'n'), 1714560000000, "previous"), 200) << "the previous token still works";
    EXPECT_EQ(upload("notes.txt", "replaced", 1714570000000), 200);

    // Three uploads make two entries, because the second notes.txt takes the place of the first.
    Json entries = tree();
    ASSERT_EQ(entries.size(), 2u);
    // Looked up by path, so that the test does not depend on the order of the listing.
    std::map<std::string, Json> byPath;
    for (const auto &e : entries) {
        byPath[e["path"]] = e;
    }
    // Each source device has its own top folder.
    EXPECT_EQ(byPath["This Laptop/Photos/2026/a.jpg"]["mtime_ms"], 1714550000123LL);
    EXPECT_EQ(byPath["This Laptop/Photos/2026/a.jpg"]["size"], 11);
    EXPECT_EQ(byPath["This Laptop/notes.txt"]["size"], 8);
    // The photo's time, 1714550000123, lies before the limit and that of the replaced notes.txt,
    // 1714570000000, after it, so one entry is left. Neither sits exactly on the limit.
    EXPECT_EQ(tree("?since=1714560000000").size(), 1u);
    EXPECT_TRUE(fs::is_empty(root / "f1" / "This Laptop" / "Photos" / "2026") == false);
    EXPECT_EQ(upload("plain.txt", "p", 1, "current", "f1", ""), 200);
    EXPECT_TRUE(fs::exists(root / "f1" / "plain.txt")) << "no device name, no top folder";

    auto download = client().Get("/folders/f1/download?path=This%20Laptop%2FPhotos%2F2026%2Fa.jpg");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body, "first bytes");
    EXPECT_EQ(client().Get("/folders/f1/download?path=missing.txt")->status, 404);

    for (const std::string token : {"wrong", ""}) {
        EXPECT_EQ(client(token).Get("/folders/f1/tree")->status, 401) << token;
        EXPECT_EQ(upload("x.txt", "x", 1, token), 401) << token;
    }

    // One failure is ordered, so the first upload gets 500 and the same upload sent again
    // succeeds.
    agent->failNextUploads(1);
    EXPECT_EQ(upload("later.txt", "x", 1), 500);
    EXPECT_EQ(upload("later.txt", "x", 1), 200);
    // Walks root and not just f1, since the staging directory lies beside the folders. That
    // directory itself may stay; a regular file directly in it fails the test.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(entry.is_regular_file() && entry.path().parent_path().filename() == ".upload-staging")
            << "no temporary file left: " << entry.path();
    }
}

TEST_F(AgentFixture, PathsNeverLeaveTheFolder) {
    // "outside" is still under root but beside f1, so reaching it means the agent left the folder
    // named in the request. The link gives a way there without any dots in the path.
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", root / "f1" / "escape");
    {
        std::ofstream secret(root / "outside" / "secret.txt");
        secret << "secret";
    }
    // Sent without a device name, so the paths start at f1 itself: "a/../../outside/x.txt" goes
    // into a, back to f1, up to root and into outside. "./x" would stay inside and is refused all
    // the same.
    for (const std::string path : {"../outside/x.txt", "/etc/passwd", "a/../../outside/x.txt", "escape/x.txt", "./x"}) {
        EXPECT_EQ(upload(path, "x", 1, "current", "f1", ""), 400) << path;
    }
    // A device name has to be a single plain folder name: "a/b" is refused although it would stay
    // within f1, and "escape" because it is the link.
    for (const std::string device : {"..", "a/b", "../outside", "escape"}) {
        EXPECT_EQ(upload("x.txt", "x", 1, "current", "f1", device), 400) << device;
    }
    // The folder id is checked as well, and the staging directory does not count as a folder
    // although it lies where folders do.
    EXPECT_EQ(upload("x.txt", "x", 1, "current", ".."), 400);
    EXPECT_EQ(upload("x.txt", "x", 1, "current", ".upload-staging"), 400);
    // secret.txt does exist, so the 404 comes from the refusal and not from a missing file. Reads
    // answer 404 where uploads answer 400.
    EXPECT_EQ(client().Get("/folders/f1/download?path=escape%2Fsecret.txt")->status, 404);
    EXPECT_EQ(client().Get("/folders/f1/download?path=..%2Foutside%2Fsecret.txt")->status, 404);
    EXPECT_EQ(client().Get("/folders/..%2Foutside/tree")->status, 404);
    // The statuses alone would not reveal a file written before the refusal.
    EXPECT_FALSE(fs::exists(root / "outside" / "x.txt"));
    EXPECT_TRUE(tree().empty()) << "the link is not followed in the tree";
}

// Bodies whose part separator straddles the server's read buffer, or that hold a separator's
// prefix, arrive byte for byte, over one kept-alive connection.
TEST_F(AgentFixture, UploadsOfEveryShapeArriveByteForByte) {
    // Built here and not with client(), because one connection has to carry all the uploads and
    // downloads.
    httplib::Client c("127.0.0.1", agent->port());
    c.set_bearer_token_auth("current");
    c.set_keep_alive(true);
    std::vector<std::string> contents = {"", "\r\n--", std::string("a\r\n-\r\n--\0--\r", 14)};
    // 51 sizes from 65136 to 65586 bytes, 9 apart, move the end of the content and the separator
    // after it across the 65536 mark. The start lies 400 lower because the form's earlier parts
    // also take up room in the stream.
    for (size_t size = 65536 - 400; size <= 65536 + 50; size += 9) {
        std::string content(size, 'x');
        // A lone carriage return looks like the start of a separator, so the parser has to give it
        // back as content.
        content[size / 2] = '\r';
        contents.push_back(content);
    }
    contents.push_back(std::string(3 * 1024 * 1024 + 5, 'L'));
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "shape-" + std::to_string(i) + ".bin";
        httplib::MultipartFormDataItems items = {{"folder_id", "f1", "", ""},
                                                 {"relative_path", name, "", ""},
                                                 {"mtime", "1714550000000", "", ""},
                                                 {"file", contents[i], name, "application/octet-stream"}};
        const auto posted = c.Post("/sync/upload", items);
        // Stops the test here, since `posted` is dereferenced next and holds nothing when the
        // connection broke.
        ASSERT_TRUE(posted) << i;
        EXPECT_EQ(posted->status, 200) << i;
        const auto fetched = c.Get("/folders/f1/download?path=" + name);
        ASSERT_TRUE(fetched) << i;
        // Compared inside EXPECT_TRUE so that a mismatch prints the index and size and not
        // megabytes of content.
        EXPECT_TRUE(fetched->body == contents[i]) << "content " << i << " of " << contents[i].size() << " bytes";
    }
}

// Malformed requests get an error answer; a refused upload's unread body does not spoil the
// next request on the same connection.
TEST_F(AgentFixture, MalformedRequestsAreAnsweredAndTheConnectionStaysUsable) {
    // Sends raw bytes that an HTTP client would not produce. It closes the sending side, then
    // reads until the agent closes the connection, so the result holds every answer given on it,
    // one after the other.
    const auto exchange = [&](const std::string &request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(agent->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Without MSG_NOSIGNAL, a connection already closed by the agent would raise SIGPIPE and
        // end the whole test program.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    };
    // All but the last request come without a token, so their 400, 404, 431 and 501 have to be
    // decided without falling back to 401.
    const struct {
        std::string request;
        std::string firstLine;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /folders/f1/tree HTTP/2\r\n\r\n", "HTTP/1.1 400"},
        {"POST /sync/upload HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400"},
        {"POST /sync/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
        {"GET /nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"GET /folders/f1/tree HTTP/1.1\r\n" + std::string(20000, 'X') + "\r\n\r\n", "HTTP/1.1 431"},
        {"POST /sync/upload HTTP/1.1\r\nAuthorization: Bearer current\r\nContent-Type: multipart/form-data; "
         "boundary=b\r\nContent-Length: 9\r\n\r\nnot a form",
         "HTTP/1.1 400"},
    };
    for (const auto &[request, firstLine] : cases) {
        EXPECT_EQ(exchange(request).substr(0, firstLine.size()), firstLine) << request.substr(0, 60);
    }
    // If the five body bytes stayed unread, the next request would begin with "helloGET" and be
    // refused as malformed.
    const std::string refused = "POST /sync/upload HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 5\r\n\r\nhello";
    // Connection: close makes the agent hang up after this answer, which ends the read loop in
    // `exchange`.
    const std::string listing = "GET /folders/f1/tree HTTP/1.1\r\nAuthorization: Bearer current\r\nConnection: close\r\n\r\n";
    const std::string both = exchange(refused + listing);
    EXPECT_EQ(both.substr(0, 12), "HTTP/1.1 401");
    // The search starts behind the first status line, so it can only find a later answer.
    EXPECT_NE(both.find("HTTP/1.1 200", 12), std::string::npos) << both;
}

// Uploads are staged beside the folders: a user's own file named like a staging file is just a
// file, sent, listed and fetched like any other.
TEST_F(AgentFixture, NoFileNameInsideAFolderIsReserved) {
    EXPECT_EQ(upload(".upload-notes.txt", "mine", 1714550000000, "current", "f1", ""), 200);
    EXPECT_EQ(upload("dir/.upload-1-1", "also mine", 1714550000000, "current", "f1", ""), 200);
    const Json listed = tree();
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    const auto fetched = client().Get("/folders/f1/download?path=.upload-notes.txt");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->body, "mine");
}

namespace {

// Returns a connected socket that the caller has to close. `receiveBuffer` is set before
// connecting, so that the connection starts with the small window; 0 keeps the system's default.
int connectTo(int port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
}

// Checks the condition at least once, and again every 10 ms or so. The time the condition itself
// takes counts towards the limit, which is only looked at between checks.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// A client that sends its head a byte at a time, or stops reading a download, loses its
// connection after the agent's limits instead of holding a thread for good.
TEST(DevAgentLimits, SlowClientsLoseTheirConnection) {
    char tmpl[] = "/tmp/tarnvale-agent-limits.XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "f1");
    {
        std::ofstream big(root / "f1" / "big.bin");
    }
    // Grows the empty file without writing its content. 256 MiB is far more than socket buffers
    // take, so a client that does not read brings the sending to a halt.
    fs::resize_file(root / "f1" / "big.bin", 256LL * 1024 * 1024);
    {
        // The inner scope destroys the agent before its folder is removed.
        devagent::DevAgent agent(devagent::Options{root, "127.0.0.1", 0, "current", ""});
        agent.setLimits(devagent::http::Limits{400, 400, 400});
        agent.start();

        const int trickler = connectTo(agent.port());
        // Without this wait, the later check for no connections could pass before the agent had
        // even accepted this one.
        ASSERT_TRUE(waitFor([&] { return agent.activeConnections() == 1; }, std::chrono::milliseconds(2000)));
        // With at least 50 ms between bytes, over 2000 bytes need more than 100 seconds. The head
        // cannot be complete within the 5 seconds allowed below, so only the agent's limit can end
        // the connection.
        const std::string head = "GET /folders/f1/tree HTTP/1.1\r\nAuthorization: Bearer current\r\nX-Pad: " +
                                 std::string(2000, 'x') + "\r\n\r\n";
        size_t sent = 0;
        const bool dropped = waitFor(
            [&] {
                // The condition also does the sending, one byte per check. Once the agent has hung
                // up, send fails and `sent` keeps the number that got through.
                if (sent < head.size() && ::send(trickler, head.data() + sent, 1, MSG_NOSIGNAL) == 1) {
                    ++sent;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(40)); // well within the idle limit
                return agent.activeConnections() == 0;
            },
            std::chrono::milliseconds(5000));
        EXPECT_TRUE(dropped) << "a head trickled over " << sent << " bytes still holds its thread";
        ::close(trickler);

        // The small receive buffer fills at once, and nothing here ever reads from it.
        const int stalled = connectTo(agent.port(), 4096);
        const std::string get = "GET /folders/f1/download?path=big.bin HTTP/1.1\r\nAuthorization: Bearer current\r\n\r\n";
        ASSERT_TRUE(waitFor([&] { return agent.activeConnections() == 1; }, std::chrono::milliseconds(2000)));
        ASSERT_EQ(::send(stalled, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        EXPECT_TRUE(waitFor([&] { return agent.activeConnections() == 0; }, std::chrono::milliseconds(5000)))
            << "a download nobody reads still holds its thread";
        ::close(stalled);
    }
    fs::remove_all(root);
}
