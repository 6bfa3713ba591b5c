#pragma once

#include "http_server.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devagent {

struct Options {
    std::filesystem::path root; // each folder id is a directory below it
    std::string host = "127.0.0.1";
    int port = 0; // 0 picks a free port
    std::string token;
    std::string previousToken; // accepted as well while set (after a rotation)
};

// A local sync-host agent: lists a folder's files, takes uploads (written atomically, with the
// given modification time) and serves downloads, for the bearer tokens it was given. Every
// path stays inside its folder. Runs as a program for the demo and in-process for tests.
class DevAgent {
public:
    explicit DevAgent(Options options);
    ~DevAgent();
    DevAgent(const DevAgent &) = delete;
    DevAgent &operator=(const DevAgent &) = delete;

    // Binds and serves on a background thread; returns the port.
    int start();
    void stop();
    [[nodiscard]] int port() const { return m_port; }

    // Test hooks: the next `count` uploads fail with 500, and every upload counted.
    void failNextUploads(int count) { m_failUploads = count; }
    [[nodiscard]] int uploadCount() const { return m_uploads; }
    // Every upload waits this long before it is stored, so a test can catch a run half-way.
    void setUploadDelayMs(int ms) { m_uploadDelayMs = ms; }
    // Downloads: how many were asked for, and the most that were in the agent at once (each
    // waits `setDownloadDelayMs` before it is answered, so a test can see them overlap).
    [[nodiscard]] int downloadCount() const { return m_downloads; }
    [[nodiscard]] int maxConcurrentDownloads() const { return m_maxDownloadsAtOnce; }
    void setDownloadDelayMs(int ms) { m_downloadDelayMs = ms; }
    // Shorter limits for slow clients, set before start().
    void setLimits(http::Limits limits) { m_server.setLimits(limits); }
    // Connections the agent is serving now.
    [[nodiscard]] int activeConnections() { return m_server.activeConnections(); }
    // The `since` of the last tree request, -1 for none.
    [[nodiscard]] long long lastSince() const { return m_lastSince; }

    // The directory of a folder id, or none when the id is not one safe path segment.
    [[nodiscard]] std::optional<std::filesystem::path> folderDir(const std::string &folderId) const;
    // The file a relative path names inside a folder, or none when it would leave the folder.
    static std::optional<std::filesystem::path> resolveInside(const std::filesystem::path &folder,
                                                              const std::string &relativePath);

private:
    void handle(const http::Request &req, http::Body &body, http::Response &res);
    void tree(const std::string &folderId, const http::Request &req, http::Response &res);
    void upload(const http::Request &req, http::Body &body, http::Response &res);
    void download(const std::string &folderId, const http::Request &req, http::Response &res);
    bool authorized(const http::Request &req, http::Response &res) const;

    Options m_options;
    http::Server m_server;
    int m_port = 0;
    std::atomic<int> m_failUploads{0};
    std::atomic<int> m_uploads{0};
    std::atomic<long long> m_lastSince{-1};
    std::atomic<int> m_uploadDelayMs{0};
    std::atomic<int> m_downloads{0};
    std::atomic<int> m_downloadsAtOnce{0};
    std::atomic<int> m_maxDownloadsAtOnce{0};
    std::atomic<int> m_downloadDelayMs{0};
};

} // namespace devagent
