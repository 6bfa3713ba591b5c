#include "dev_agent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devagent {

namespace fs = std::filesystem;

namespace {

void sendError(httplib::Response &res, int status, const std::string &message) {
    res.status = status;
    res.set_content(nlohmann::json{{"message", message}}.dump(), "application/json");
}

long long mtimeMs(const fs::path &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

bool setMtimeMs(const fs::path &path, long long ms) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool parseMs(const std::string &text, long long &out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    out = std::stoll(text);
    return true;
}

} // namespace

DevAgent::DevAgent(Options options) : m_options(std::move(options)) {
    // A client that walks off keeps nothing open for long.
    m_server.set_keep_alive_max_count(1000);
    // A stop waits for idle kept-alive connections this long.
    m_server.set_keep_alive_timeout(1);

    m_server.Get(R"(/folders/([^/]+)/tree)", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authorized(req, res)) {
            return;
        }
        const auto folder = folderDir(req.matches[1]);
        if (!folder) {
            return sendError(res, 400, "Invalid folder id.");
        }
        long long since = -1;
        if (req.has_param("since") && !parseMs(req.get_param_value("since"), since)) {
            return sendError(res, 400, "\"since\" must be milliseconds since the epoch.");
        }
        m_lastSince = since;
        nlohmann::json entries = nlohmann::json::array();
        std::error_code ec;
        if (fs::is_directory(*folder, ec)) {
            for (auto it = fs::recursive_directory_iterator(*folder, fs::directory_options::skip_permission_denied, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ec) {
                    break;
                }
                if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
                    continue;
                }
                const std::string name = it->path().filename().string();
                if (name.rfind(".upload-", 0) == 0) {
                    continue; // an upload still being written
                }
                const long long mtime = mtimeMs(it->path());
                if (since >= 0 && mtime < since) {
                    continue;
                }
                entries.push_back({{"path", fs::relative(it->path(), *folder).generic_string()},
                                   {"mtime_ms", mtime},
                                   {"size", static_cast<long long>(it->file_size(ec))}});
            }
        }
        res.set_content(entries.dump(), "application/json");
    });

    m_server.Post("/sync/upload", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authorized(req, res)) {
            return;
        }
        ++m_uploads;
        if (const int delay = m_uploadDelayMs; delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        if (m_failUploads > 0) {
            --m_failUploads;
            return sendError(res, 500, "Disk trouble (scripted).");
        }
        for (const char *field : {"folder_id", "relative_path", "mtime", "file"}) {
            if (!req.has_file(field)) {
                return sendError(res, 400, std::string("Missing form field \"") + field + "\".");
            }
        }
        const auto folder = folderDir(req.get_file_value("folder_id").content);
        if (!folder) {
            return sendError(res, 400, "Invalid folder id.");
        }
        long long mtime = 0;
        if (!parseMs(req.get_file_value("mtime").content, mtime)) {
            return sendError(res, 400, "\"mtime\" must be milliseconds since the epoch.");
        }
        // Each source device keeps its files under a top folder of its own name.
        std::string relative = req.get_file_value("relative_path").content;
        if (req.has_file("device_name")) {
            const std::string device = req.get_file_value("device_name").content;
            if (device.empty() || device.find_first_of("/\\") != std::string::npos) {
                return sendError(res, 400, "Invalid device name.");
            }
            relative = device + "/" + relative;
        }
        const auto target = resolveInside(*folder, relative);
        if (!target) {
            return sendError(res, 400, "The path leaves the folder.");
        }
        std::error_code ec;
        fs::create_directories(target->parent_path(), ec);
        // Written beside the target and renamed over it, so a reader never sees half a file.
        static std::atomic<unsigned> sequence{0};
        const fs::path temp =
            target->parent_path() / (".upload-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence));
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            const std::string &content = req.get_file_value("file").content;
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            out.flush();
            if (!out) {
                fs::remove(temp, ec);
                return sendError(res, 500, "Could not write the file.");
            }
        }
        if (!setMtimeMs(temp, mtime)) {
            fs::remove(temp, ec);
            return sendError(res, 500, "Could not set the modification time.");
        }
        fs::rename(temp, *target, ec);
        if (ec) {
            fs::remove(temp, ec);
            return sendError(res, 500, "Could not store the file.");
        }
        res.set_content(nlohmann::json{{"stored", fs::relative(*target, *folder).generic_string()}}.dump(),
                        "application/json");
    });

    m_server.Get(R"(/folders/([^/]+)/download)", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authorized(req, res)) {
            return;
        }
        const auto folder = folderDir(req.matches[1]);
        if (!folder || !req.has_param("path")) {
            return sendError(res, 400, "A folder id and a path are required.");
        }
        const auto file = resolveInside(*folder, req.get_param_value("path"));
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec) || fs::is_symlink(*file, ec)) {
            return sendError(res, 404, "No such file.");
        }
        std::ifstream in(*file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_content(std::move(content), "application/octet-stream");
    });
}

DevAgent::~DevAgent() { stop(); }

int DevAgent::start() {
    m_port = m_options.port == 0 ? m_server.bind_to_any_port(m_options.host)
                                 : (m_server.bind_to_port(m_options.host, m_options.port) ? m_options.port : -1);
    if (m_port <= 0) {
        throw std::runtime_error("dev agent: cannot bind " + m_options.host);
    }
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // A stop before the server runs would be lost and the join would wait for ever.
    while (!m_server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m_port;
}

void DevAgent::stop() {
    m_server.stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool DevAgent::authorized(const httplib::Request &req, httplib::Response &res) const {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const std::string token = header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
    if (!token.empty() && (token == m_options.token || (!m_options.previousToken.empty() && token == m_options.previousToken))) {
        return true;
    }
    sendError(res, 401, "Invalid agent token.");
    return false;
}

std::optional<fs::path> DevAgent::folderDir(const std::string &folderId) const {
    if (folderId.empty() || folderId == "." || folderId == ".." || folderId.find_first_of("/\\") != std::string::npos ||
        folderId.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return m_options.root / folderId;
}

std::optional<fs::path> DevAgent::resolveInside(const fs::path &folder, const std::string &relativePath) {
    if (relativePath.empty() || relativePath.find('\0') != std::string::npos || relativePath.front() == '/') {
        return std::nullopt;
    }
    const fs::path relative(relativePath);
    for (const auto &part : relative) {
        const std::string segment = part.string();
        if (segment.empty() || segment == "." || segment == ".." || segment.rfind(".upload-", 0) == 0) {
            return std::nullopt;
        }
    }
    // No component below the folder may be a link that points elsewhere.
    std::error_code ec;
    fs::path current = folder;
    for (const auto &part : relative) {
        current /= part;
        if (fs::is_symlink(fs::symlink_status(current, ec))) {
            return std::nullopt;
        }
    }
    return folder / relative;
}

} // namespace devagent
