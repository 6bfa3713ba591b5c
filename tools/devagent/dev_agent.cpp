/*
 * Serves folders below one root over HTTP: lists their files, stores multipart uploads and hands
 * out single files. Requests enter through handle, which picks a handler by method and path; each
 * handler checks the bearer token, then turns the folder id into a directory with folderDir, and
 * file paths go through resolveInside before the disk is touched. Uploads are written to a staging
 * directory and renamed into place. Shared counters record the traffic, and shared settings can
 * delay transfers or make uploads fail.
 */
#include "dev_agent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devagent {

namespace fs = std::filesystem;

namespace {

void sendError(http::Response &res, int status, const std::string &message) {
    res.status = status;
    res.contentType = "application/json";
    res.body = nlohmann::json{{"message", message}}.dump();
}

// Rounds down to whole milliseconds: 5 s and 1,999,999 ns give 5001. A failed stat yields 0, the
// same as a file dated at the epoch.
long long mtimeMs(const fs::path &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Splits the value into seconds and nanoseconds: 1700000000123 becomes 1700000000 s and 123000000
// ns. UTIME_OMIT leaves the access time alone. The value must not be negative, or the remainder
// would be an invalid nanosecond count; parseMs lets only digits through.
bool setMtimeMs(const fs::path &path, long long ms) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Accepts plain digits only, so no sign, space or fraction. Eighteen digits stay below the long
// long maximum of nineteen, which keeps stoll from throwing. On failure the output is left
// untouched.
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

DevAgent::DevAgent(Options options)
    : m_options(std::move(options)),
      m_server([this](const http::Request &req, http::Body &body, http::Response &res) { handle(req, body, res); }) {}

void DevAgent::handle(const http::Request &req, http::Body &body, http::Response &res) {
    if (req.method == "POST" && req.path == "/sync/upload") {
        return upload(req, body, res);
    }
    // /folders/<id>/tree and /folders/<id>/download, on the decoded path: an id holding a
    // slash matches neither.
    const std::string prefix = "/folders/";
    if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
        const size_t slash = req.path.find('/', prefix.size());
        // For "/folders/abc/tree" the prefix is 9 long and the slash is at 12, giving the id "abc"
        // and the action "tree". In "/folders//tree" the slash is at 9, so the empty id falls
        // through to the 404.
        if (slash != std::string::npos && slash > prefix.size()) {
            const std::string id = req.path.substr(prefix.size(), slash - prefix.size());
            const std::string action = req.path.substr(slash + 1);
            if (action == "tree") {
                return tree(id, req, res);
            }
            if (action == "download") {
                return download(id, req, res);
            }
        }
    }
    sendError(res, 404, "Not found.");
}

void DevAgent::tree(const std::string &folderId, const http::Request &req, http::Response &res) {
    if (!authorized(req, res)) {
        return;
    }
    const auto folder = folderDir(folderId);
    if (!folder) {
        return sendError(res, 400, "Invalid folder id.");
    }
    // Stays at -1 when no "since" was sent, which switches the filter off and is also what
    // m_lastSince then records.
    long long since = -1;
    if (req.hasParam("since") && !parseMs(req.param("since"), since)) {
        return sendError(res, 400, "\"since\" must be milliseconds since the epoch.");
    }
    m_lastSince = since;
    nlohmann::json entries = nlohmann::json::array();
    std::error_code ec;
    // A folder that does not exist yet is answered with an empty list, not an error.
    if (fs::is_directory(*folder, ec)) {
        for (auto it = fs::recursive_directory_iterator(*folder, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            // is_regular_file follows links, so the second test is what drops a link to a file.
            // resolveInside refuses links too, so none is listed that could not be fetched.
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
                continue;
            }
            const long long mtime = mtimeMs(it->path());
            // The bound is inclusive: a file changed in the very millisecond asked about is listed
            // again rather than missed.
            if (since >= 0 && mtime < since) {
                continue;
            }
            entries.push_back({{"path", it->path().lexically_relative(*folder).generic_string()},
                               {"mtime_ms", mtime},
                               {"size", static_cast<long long>(it->file_size(ec))}});
        }
    }
    res.body = entries.dump();
}

// The body streams to a staging file beside the folders, so a large upload never sits in memory;
// it is renamed into place only when complete.
void DevAgent::upload(const http::Request &req, http::Body &body, http::Response &res) {
    if (!authorized(req, res)) {
        return;
    }
    ++m_uploads;
    if (const int delay = m_uploadDelayMs; delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    const std::string boundary = http::multipartBoundary(req.header("content-type"));
    if (boundary.empty()) {
        return sendError(res, 400, "A multipart form is required.");
    }
    std::error_code ec;
    const fs::path staging = m_options.root / ".upload-staging";
    static std::atomic<unsigned> sequence{0};
    static const std::string prefix = std::to_string(::getpid()) + "-";
    // The process id keeps processes sharing a root apart, and the atomic counter does so for
    // concurrent uploads within one process.
    const fs::path temp = staging / (prefix + std::to_string(++sequence));
    std::map<std::string, std::string> fields;
    std::string current;
    bool sawFile = false;
    bool writeFailed = false;
    int out = -1;
    // The first callback runs when a part begins, the second for each piece of its data; returning
    // false rejects the body. writeFailed separates a disk error from a malformed form.
    const bool read = http::readMultipart(
        body, boundary,
        [&](const std::string &name, const std::string &) {
            current = name;
            if (current != "file") {
                // Creates the entry even if no data follows, so an empty field still counts as
                // present. A repeated field starts over, and its last value wins.
                fields[current].clear();
                return true;
            }
            if (sawFile) {
                return false; // one file per upload
            }
            sawFile = true;
            out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 && errno == ENOENT) {
                fs::create_directories(staging, ec); // the first upload
                out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            }
            writeFailed = out < 0;
            return out >= 0;
        },
        [&](const char *data, size_t length) {
            if (current == "file") {
                // write may take fewer bytes than offered, so the rest is offered again until
                // nothing is left.
                while (length > 0) {
                    const ssize_t n = ::write(out, data, length);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        writeFailed = true;
                        return false;
                    }
                    data += n;
                    length -= static_cast<size_t>(n);
                }
                return true;
            }
            std::string &field = fields[current];
            // The limit covers the field's total over all pieces: with 8000 bytes held, another
            // 200 are refused.
            if (field.size() + length > 8192) {
                return false; // a form field, not a file
            }
            field.append(data, length);
            return true;
        });
    // The time goes on the open file when the form named it already: no second look-up of the
    // staging path.
    long long mtime = 0;
    bool timeSet = false;
    if (const auto given = fields.find("mtime"); out >= 0 && read && !writeFailed && given != fields.end() &&
                                                 parseMs(given->second, mtime)) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(mtime / 1000), static_cast<long>((mtime % 1000) * 1000000)}};
        timeSet = ::futimens(out, times) == 0;
    }
    // Closed before any of the exits below, so no error path leaks the descriptor. close can also
    // report a write error that came late.
    if (out >= 0 && ::close(out) != 0) {
        writeFailed = true;
    }
    const auto fail = [&](int status, const std::string &message) {
        fs::remove(temp, ec);
        sendError(res, status, message);
    };
    // Checked before the parse result, because a failed write also stops the reader and would
    // otherwise be answered as a malformed form.
    if (writeFailed) {
        return fail(500, "Could not write the file.");
    }
    if (!read) {
        return fail(400, "A malformed multipart form.");
    }
    // Each scripted failure is used up by one upload whose body was read in full: with 2 set, two
    // such uploads fail and the third goes on.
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
    if (!parseMs(fields["mtime"], mtime)) {
        return fail(400, "\"mtime\" must be milliseconds since the epoch.");
    }
    // Each source device keeps its files under a top folder of its own name.
    std::string relative = fields["relative_path"];
    if (const auto device = fields.find("device_name"); device != fields.end()) {
        if (device->second.empty() || device->second.find_first_of("/\\") != std::string::npos) {
            return fail(400, "Invalid device name.");
        }
        // "Laptop" and "a/b.txt" become "Laptop/a/b.txt". A device named ".." passes the test
        // above but is refused by resolveInside, which sees the joined path.
        relative = device->second + "/" + relative;
    }
    const auto target = resolveInside(*folder, relative);
    if (!target) {
        return fail(400, "The path leaves the folder.");
    }
    // Set before the rename, so the file never appears in a listing with its upload time.
    if (!timeSet && !setMtimeMs(temp, mtime)) {
        return fail(500, "Could not set the modification time.");
    }
    // Most uploads land in a folder that exists already: make folders only when asked to.
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        // The second rename decides the outcome: its error code overwrites the one from creating
        // the folders.
        fs::create_directories(target->parent_path(), ec);
        fs::rename(temp, *target, ec);
        if (ec) {
            return fail(500, "Could not store the file.");
        }
    }
    res.body = nlohmann::json{{"stored", target->lexically_relative(*folder).generic_string()}}.dump();
}

void DevAgent::download(const std::string &folderId, const http::Request &req, http::Response &res) {
    if (!authorized(req, res)) {
        return;
    }
    ++m_downloads;
    const int atOnce = ++m_downloadsAtOnce;
    // Raises the recorded maximum without a lock. If another thread stores 4 while this one tries
    // 3, the failed exchange reloads 4 and the loop ends.
    for (int seen = m_maxDownloadsAtOnce; atOnce > seen && !m_maxDownloadsAtOnce.compare_exchange_weak(seen, atOnce);) {
    }
    if (const int delay = m_downloadDelayMs; delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    --m_downloadsAtOnce;
    const auto folder = folderDir(folderId);
    if (!folder || !req.hasParam("path")) {
        return sendError(res, 400, "A folder id and a path are required.");
    }
    const auto file = resolveInside(*folder, req.param("path"));
    if (!file) {
        return sendError(res, 404, "No such file.");
    }
    // O_NOFOLLOW refuses a link put in the last place after resolveInside looked. Type and size
    // are then read from the open descriptor, so they belong to the file being sent.
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return sendError(res, 404, "No such file.");
    }
    res.contentType = "application/octet-stream";
    // The descriptor stays open on return, since the response carries it from here on.
    res.fileFd = fd;
    res.fileSize = info.st_size;
}

DevAgent::~DevAgent() { stop(); }

int DevAgent::start() {
    m_port = m_server.listen(m_options.host, m_options.port);
    return m_port;
}

void DevAgent::stop() { m_server.stop(); }

bool DevAgent::authorized(const http::Request &req, http::Response &res) const {
    const std::string header = req.header("authorization");
    const std::string prefix = "Bearer ";
    const std::string token = header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
    // The previous token is accepted only when one is configured. An empty token is refused first,
    // so it cannot match an unset option.
    if (!token.empty() && (token == m_options.token || (!m_options.previousToken.empty() && token == m_options.previousToken))) {
        return true;
    }
    sendError(res, 401, "Invalid agent token.");
    return false;
}

// The id must be a single path component. The ".upload-" prefix is refused because the staging
// directory lies beside the folders. Whether the folder exists is left to the caller.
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
        // Uploads are staged beside the folders, so no name inside one is reserved.
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
    }
    // No component below the folder may be a link that points elsewhere.
    std::error_code ec;
    fs::path current = folder;
    for (const auto &part : relative) {
        current /= part;
        // A component that does not exist yet is no link and passes, which uploads to new paths
        // depend on.
        if (fs::is_symlink(fs::symlink_status(current, ec))) {
            return std::nullopt;
        }
    }
    return folder / relative;
}

} // namespace devagent
