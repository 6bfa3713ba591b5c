/*
 * Turns an ExitNodeState into JSON text and back, and moves that text to and from disk. Saving
 * goes through encodeState, a temporary file and a rename; loading reads the file with a size cap,
 * parses it and hands each known key to a typed reader, whose exception loadRaw turns into an
 * Error. The key names stand both in encodeState and in loadRaw, so a new field has to be added in
 * both. The store keeps only the path in memory, so each load reads the disk again.
 */
#include "state.h"

#include "files.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::helper {

namespace {

// Takes the error number as an argument, so a caller can save errno first and still report it
// after cleanup calls have changed it.
std::string errnoText(const std::string &what, const std::string &path, int err)
{
    return what + " " + path + ": " + std::strerror(err);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".". The last
// two results end the recursion in makeDirs.
std::string dirName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates `dir` and its parents; directories made here get mode 0755 whatever the umask.
Status makeDirs(const std::string &dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return Error("mkdir " + dir + ": not a directory");
    }
    // mkdir makes one level at a time, so the parents must exist first.
    if (dir != "/" && dir != ".") {
        if (auto err = makeDirs(dirName(dir))) return err;
    }
    // EEXIST is accepted because another process may make the directory between the stat above and
    // this call.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Error(errnoText("mkdir", dir, errno));
    if (::chmod(dir.c_str(), 0755) != 0) return Error(errnoText("chmod", dir, errno));
    return std::nullopt;
}

Status writeAll(int fd, const std::string &data, const std::string &path)
{
    size_t done = 0;
    // write may take fewer bytes than asked, so each round goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(errnoText("write", path, errno));
        }
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

// An absent or null key leaves `into` at its default, so older or shorter files still load. A
// value of another type throws, and loadRaw then rejects the whole file.
void readText(const nlohmann::json &j, const char *key, std::string &into)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw std::runtime_error(std::string("state field ") + key + " is not a text");
    into = it->get<std::string>();
}

// RFC 3339 as written by encodeState, or with a numeric offset. Kept, so that a state put back
// unchanged is written with the same bytes.
void readTime(const nlohmann::json &j, const char *key, std::chrono::system_clock::time_point &into)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // Checks the shape, not the ranges. Groups 1 to 6 are date and time, 7 the fraction, and 9 to
    // 11 the offset's sign, hours and minutes; group 9 stays unmatched for "Z".
    static const std::regex rfc3339(
        R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|([+-])(\d\d):(\d\d)))");
    std::smatch m;
    const std::string text = it->is_string() ? it->get<std::string>() : std::string();
    if (!it->is_string() || !std::regex_match(text, m, rfc3339))
        throw std::runtime_error(std::string("state field ") + key + " is not an RFC 3339 time");
    const auto num = [&](int i) { return std::stoi(m[i].str()); };
    std::tm tm{};
    tm.tm_year = num(1) - 1900;
    tm.tm_mon = num(2) - 1;
    tm.tm_mday = num(3);
    tm.tm_hour = num(4);
    tm.tm_min = num(5);
    tm.tm_sec = num(6);
    long long secs = ::timegm(&tm);
    if (m[9].matched) {
        // The offset is taken away to reach UTC: 12:00:00+02:00 has an offset of 7200 s and
        // becomes 10:00:00Z.
        const long long offset = num(10) * 3600LL + num(11) * 60LL;
        secs += m[9].str() == "+" ? -offset : offset;
    }
    // A time the clock cannot hold (before 1678 or after 2262) is accepted but not kept.
    using std::chrono::system_clock;
    // One second is held back at the limit, so that adding a fraction below cannot overflow the
    // clock's range.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
    if (secs < -limit || secs > limit) return;
    long long nanos = 0;
    // Pads the fraction on the right to nine digits: ".5" becomes "500000000", which is half a
    // second in nanoseconds.
    if (m[7].matched) nanos = std::stoll((m[7].str() + "00000000").substr(0, 9));
    into = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

void readBool(const nlohmann::json &j, const char *key, bool &into)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_boolean()) throw std::runtime_error(std::string("state field ") + key + " is not a boolean");
    into = it->get<bool>();
}

} // namespace

std::string formatRfc3339Utc(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1000000000;
    long long frac = ns % 1000000000;
    // Division rounds toward zero, so times before 1970 can leave a negative remainder. One
    // nanosecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac
    // 999999999, printed as 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = buf;
    if (frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", frac);
        std::string f = digits;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

std::string encodeState(const ExitNodeState &s)
{
    // An ordered object keeps insertion order, so the order of the statements below is the key
    // order in the file.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto text = [&](const char *key, const std::string &v) {
        if (!v.empty()) j[key] = v;
    };
    text("vpn_if", s.vpnIf);
    text("wan_if", s.wanIf);
    text("client_cidr", s.clientCidr);
    text("config_path", s.configPath);
    text("physical_ip", s.physicalIp);
    text("breakout_gateway", s.breakoutGateway);
    text("breakout_source", s.breakoutSource);
    if (s.preferLocalExitBreakout) j["prefer_local_exit_breakout"] = true;
    text("original_ip_forward", s.originalIpForward);
    if (s.managedIpForward) j["managed_ip_forward"] = true;
    j["updated_at"] = formatRfc3339Utc(s.updatedAt);
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw out of save.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ExitNodeState> StateStore::loadRaw() const
{
    // Not followed if it is a link, not waited on if it is a FIFO: whatever was put in the
    // file's place must neither redirect the read nor hang the run.
    bool missing = false;
    auto text = readRegularFile(path_, kMaxSize, &missing);
    if (missing) return ExitNodeState{};
    if (!text.ok()) return Error("read " + path_ + ": " + text.error().text());
    // Filled locally and returned only at the end, so a field that throws halfway never leaks a
    // partly read state.
    ExitNodeState s;
    try {
        const auto j = nlohmann::json::parse(text.value());
        if (!j.is_object()) return Error("parse " + path_ + ": not a JSON object");
        readText(j, "vpn_if", s.vpnIf);
        readText(j, "wan_if", s.wanIf);
        readText(j, "client_cidr", s.clientCidr);
        readText(j, "config_path", s.configPath);
        readText(j, "physical_ip", s.physicalIp);
        readText(j, "breakout_gateway", s.breakoutGateway);
        readText(j, "breakout_source", s.breakoutSource);
        readBool(j, "prefer_local_exit_breakout", s.preferLocalExitBreakout);
        readText(j, "original_ip_forward", s.originalIpForward);
        readBool(j, "managed_ip_forward", s.managedIpForward);
        readTime(j, "updated_at", s.updatedAt);
    } catch (const std::exception &e) {
        return Error("parse " + path_ + ": " + e.what());
    }
    return s;
}

ExitNodeState StateStore::load(Logger &log) const
{
    auto r = loadRaw();
    if (r.ok()) return r.value();
    log.log("ignoring state file: " + r.error().text());
    return ExitNodeState{};
}

// Writes updatedAt as the caller set it; the time is not refreshed here.
Status StateStore::save(const ExitNodeState &state) const
{
    const std::string dir = dirName(path_);
    if (auto err = makeDirs(dir)) return err;
    const std::string data = encodeState(state);

    // Written next to the target and renamed over it, so a reader never sees half a file.
    std::string tmp = path_ + ".XXXXXX";
    // The template lies in the target's own directory, because rename replaces a file in one step
    // only within one filesystem.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Error(errnoText("create", tmp, errno));
    // The Error is built before this runs, so its text holds the original errno even if close or
    // unlink changes it.
    auto fail = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    if (::fchmod(fd, 0600) != 0) return fail(Error(errnoText("chmod", tmp, errno)));
    if (auto err = writeAll(fd, data, tmp)) return fail(*err);
    // Flushed before the rename, so that a crash cannot leave the final name pointing at data that
    // never reached the disk.
    if (::fsync(fd) != 0) return fail(Error(errnoText("sync", tmp, errno)));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return Error(errnoText("close", tmp, errno));
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return Error(errnoText("rename", path_, err));
    }
    return std::nullopt;
}

// A file that is already gone counts as removed, so calling this twice succeeds.
Status StateStore::remove() const
{
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        return Error(errnoText("remove", path_, errno));
    return std::nullopt;
}

Result<std::string> readIpForward(const std::string &path)
{
    std::ifstream in(path);
    if (!in) return Error(errnoText("open", path, errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return Error("read " + path + ": read error");
    return trimSpace(buf.str());
}

} // namespace tarnvale::helper

