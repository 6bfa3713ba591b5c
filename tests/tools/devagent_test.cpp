// The dev sync-host agent over real HTTP: tokens, atomic uploads with their times, the tree with
// and without `since`, downloads, and paths that try to leave the folder.
#include "dev_agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct AgentFixture : ::testing::Test {
    fs::path root;
    std::unique_ptr<devagent::DevAgent> agent;

    AgentFixture() {
        char tmpl[] = "/tmp/tarnvale-agent-test.XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "f1");
        agent = std::make_unique<devagent::DevAgent>(devagent::Options{root, "127.0.0.1", 0, "current", "previous"});
        agent->start();
    }
    ~AgentFixture() override {
        agent.reset();
        fs::remove_all(root);
    }
    httplib::Client client(const std::string &token = "current") {
        httplib::Client c("127.0.0.1", agent->port());
        c.set_bearer_token_auth(token);
        return c;
    }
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
    Json tree(const std::string &query = "") {
        auto result = client().Get("/folders/f1/tree" + query);
        return result && result->status == 200 ? Json::parse(result->body) : Json();
    }
};

} // namespace

TEST_F(AgentFixture, UploadsKeepTheirTimesAndTheTreeAndDownloadsShowThem) {
    EXPECT_EQ(upload("Photos/2026/a.jpg", "first bytes", 1714550000123), 200);
    EXPECT_EQ(upload("notes.txt", std::string(100000, 'n'), 1714560000000, "previous"), 200) << "the previous token still works";
    EXPECT_EQ(upload("notes.txt", "replaced", 1714570000000), 200);

    Json entries = tree();
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, Json> byPath;
    for (const auto &e : entries) {
        byPath[e["path"]] = e;
    }
    // Each source device has its own top folder.
    EXPECT_EQ(byPath["This Laptop/Photos/2026/a.jpg"]["mtime_ms"], 1714550000123LL);
    EXPECT_EQ(byPath["This Laptop/Photos/2026/a.jpg"]["size"], 11);
    EXPECT_EQ(byPath["This Laptop/notes.txt"]["size"], 8);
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

    agent->failNextUploads(1);
    EXPECT_EQ(upload("later.txt", "x", 1), 500);
    EXPECT_EQ(upload("later.txt", "x", 1), 200);
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(entry.is_regular_file() && entry.path().parent_path().filename() == ".upload-staging")
            << "no temporary file left: " << entry.path();
    }
}

TEST_F(AgentFixture, PathsNeverLeaveTheFolder) {
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", root / "f1" / "escape");
    {
        std::ofstream secret(root / "outside" / "secret.txt");
        secret << "secret";
    }
    for (const std::string path : {"../outside/x.txt", "/etc/passwd", "a/../../outside/x.txt", "escape/x.txt", "./x",
                                   ".upload-1-1"}) {
        EXPECT_EQ(upload(path, "x", 1, "current", "f1", ""), 400) << path;
    }
    for (const std::string device : {"..", "a/b", "../outside", "escape"}) {
        EXPECT_EQ(upload("x.txt", "x", 1, "current", "f1", device), 400) << device;
    }
    EXPECT_EQ(upload("x.txt", "x", 1, "current", ".."), 400);
    EXPECT_EQ(upload("x.txt", "x", 1, "current", ".upload-staging"), 400);
    EXPECT_EQ(client().Get("/folders/f1/download?path=escape%2Fsecret.txt")->status, 404);
    EXPECT_EQ(client().Get("/folders/f1/download?path=..%2Foutside%2Fsecret.txt")->status, 404);
    EXPECT_EQ(client().Get("/folders/..%2Foutside/tree")->status, 404);
    EXPECT_FALSE(fs::exists(root / "outside" / "x.txt"));
    EXPECT_TRUE(tree().empty()) << "the link is not followed in the tree";
}
