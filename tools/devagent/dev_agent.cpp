#include "dev_agent.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <map>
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
    // Answers go out at once instead of waiting for the client to acknowledge the headers.
    m_server.set_tcp_nodelay(true);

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

    // The body streams to a staging file beside the folders, so a large upload never sits in
    // memory; it is renamed into place only when complete.
    m_server.Post("/sync/upload", [this](const httplib::Request &req, httplib::Response &res,
                                         const httplib::ContentReader &reader) {
        if (!authorized(req, res)) {
            return;
        }
        ++m_uploads;
        if (const int delay = m_uploadDelayMs; delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        if (!req.is_multipart_form_data()) {
            return sendError(res, 400, "A multipart form is required.");
        }
        std::error_code ec;
        const fs::path staging = m_options.root / ".upload-staging";
        static std::atomic<unsigned> sequence{0};
        static const std::string prefix = std::to_string(::getpid()) + "-";
        const fs::path temp = staging / (prefix + std::to_string(++sequence));
        std::map<std::string, std::string> fields;
        std::string current;
        bool sawFile = false;
        // The form parser hands over small pieces: a buffer as large as the body (1 MiB at most)
        // turns them into few writes.
        const size_t bufferSize = std::clamp<size_t>(
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10), 4096, 1024 * 1024);
        const std::unique_ptr<char[]> outBuffer(new char[bufferSize]);
        std::ofstream out;
        out.rdbuf()->pubsetbuf(outBuffer.get(), static_cast<std::streamsize>(bufferSize));
        const bool read = reader(
            [&](const httplib::MultipartFormData &part) {
                current = part.name;
                if (current == "file") {
                    sawFile = true;
                    out.open(temp, std::ios::binary | std::ios::trunc);
                    if (!out.is_open()) {
                        fs::create_directories(staging, ec); // the first upload
                        out.clear();
                        out.open(temp, std::ios::binary | std::ios::trunc);
                    }
                    return out.is_open();
                }
                fields[current].clear();
                return true;
            },
            [&](const char *data, size_t length) {
                if (current == "file") {
                    out.write(data, static_cast<std::streamsize>(length));
                    return static_cast<bool>(out);
                }
                std::string &field = fields[current];
                if (field.size() + length > 8192) {
                    return false; // a form field, not a file
                }
                field.append(data, length);
                return true;
            });
        out.close();
        const auto fail = [&](int status, const std::string &message) {
            fs::remove(temp, ec);
            sendError(res, status, message);
        };
        if (!read || !out) {
            return fail(500, "Could not write the file.");
        }
        if (m_failUploads > 0) {
            --m_failUploads;
            return fail(500, "Disk trouble (scripted).");
        }
        for (const char *field : {"folder_id", "relative_path", "mtime"}) {
            if (!fields.count(field)) {
                return fail(400, std::string("Missing form field \"") + field + "\".");
            }
        }
        if (!sawFile) {
            return fail(400, "Missing form field \"file\".");
        }
        const auto folder = folderDir(fields["folder_id"]);
        if (!folder) {
            return fail(400, "Invalid folder id.");
        }
        long long mtime = 0;
        if (!parseMs(fields["mtime"], mtime)) {
            return fail(400, "\"mtime\" must be milliseconds since the epoch.");
        }
        // Each source device keeps its files under a top folder of its own name.
        std::string relative = fields["relative_path"];
        if (const auto device = fields.find("device_name"); device != fields.end()) {
            if (device->second.empty() || device->second.find_first_of("/\\") != std::string::npos) {
                return fail(400, "Invalid device name.");
            }
            relative = device->second + "/" + relative;
        }
        const auto target = resolveInside(*folder, relative);
        if (!target) {
            return fail(400, "The path leaves the folder.");
        }
        if (!setMtimeMs(temp, mtime)) {
            return fail(500, "Could not set the modification time.");
        }
        // Most uploads land in a folder that exists already: make folders only when asked to.
        if (::rename(temp.c_str(), target->c_str()) != 0) {
            fs::create_directories(target->parent_path(), ec);
            fs::rename(temp, *target, ec);
            if (ec) {
                return fail(500, "Could not store the file.");
            }
        }
        res.set_content(nlohmann::json{{"stored", target->lexically_relative(*folder).generic_string()}}.dump(),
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
        const auto size = static_cast<size_t>(fs::file_size(*file, ec));
        auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
        if (ec || !*in) {
            return sendError(res, 404, "No such file.");
        }
        res.set_content_provider(size, "application/octet-stream",
                                 [in](size_t offset, size_t length, httplib::DataSink &sink) {
                                     std::vector<char> buffer(std::min<size_t>(length, 256 * 1024));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                     const auto got = in->gcount();
                                     return got > 0 && sink.write(buffer.data(), static_cast<size_t>(got));
                                 });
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
        folderId.find('\0') != std::string::npos || folderId.rfind(".upload-", 0) == 0) {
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
