#include "wg_config.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::helper {

namespace {

bool isWgNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '=' || c == '+' ||
           c == '.' || c == '-';
}

bool isWgName(std::string_view s)
{
    return !s.empty() && s.size() <= 15 && std::all_of(s.begin(), s.end(), isWgNameChar);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::string wgQuickConfigFile(const std::string &arg)
{
    if (isWgName(arg)) return "/etc/wireguard/" + arg + ".conf";
    return arg;
}

std::string wgQuickInterfaceName(const std::string &file)
{
    const std::string suffix = ".conf";
    if (file.size() <= suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    const std::string stem = file.substr(0, file.size() - suffix.size());
    // The longest run of name characters that ends the stem, limited to 15, must start the
    // file name or follow a "/".
    size_t start = stem.size();
    while (start > 0 && isWgNameChar(stem[start - 1])) --start;
    if (stem.size() - start > 15) start = stem.size() - 15;
    if (start == stem.size()) return {};
    if (start != 0 && stem[start - 1] != '/') return {};
    return stem.substr(start);
}

std::string configTextProblem(const std::string &text)
{
    if (text.find('\0') != std::string::npos) return "it contains a NUL byte";
    // wg-quick compares keys without regard to case, after dropping comments and blanks.
    static const std::array<const char *, 4> hooks = {"preup", "postup", "predown", "postdown"};
    for (const std::string &line : splitLines(text)) {
        std::string stripped = line.substr(0, line.find('#'));
        const size_t eq = stripped.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lower(trimSpace(stripped.substr(0, eq)));
        for (const char *hook : hooks) {
            if (key == hook)
                return "it holds a " + trimSpace(stripped.substr(0, eq)) +
                       " line (shell commands are not allowed)";
        }
    }
    return {};
}

std::string defaultConfigCopyBase()
{
    struct stat st {};
    if (::stat("/run", &st) == 0 && S_ISDIR(st.st_mode)) return "/run";
    return "/tmp";
}

CheckedConfig::~CheckedConfig()
{
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

Result<std::shared_ptr<CheckedConfig>> CheckedConfig::create(const std::string &arg,
                                                             const std::string &baseDir,
                                                             bool *wgQuickWouldFail)
{
    if (wgQuickWouldFail != nullptr) *wgQuickWouldFail = false;
    const std::string file = wgQuickConfigFile(arg);
    const std::string name = wgQuickInterfaceName(file);
    if (name.empty()) {
        if (wgQuickWouldFail != nullptr) *wgQuickWouldFail = true;
        return Error("refusing WireGuard config " + quote(arg) +
                     ": its file name must be an interface name followed by .conf");
    }

    // O_NOFOLLOW and O_NONBLOCK: a symbolic link or a FIFO put in place of the file must
    // neither redirect the read nor hang it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT && wgQuickWouldFail != nullptr) *wgQuickWouldFail = true;
        if (err == ELOOP)
            return Error("refusing WireGuard config " + quote(file) + ": not a regular file");
        return Error("refusing WireGuard config " + quote(file) + ": " + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("refusing WireGuard config " + quote(file) + ": not a regular file");
    }
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return Error("refusing WireGuard config " + quote(file) + ": " + std::strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (const std::string problem = configTextProblem(text); !problem.empty())
        return Error("refusing WireGuard config " + quote(file) + ": " + problem);

    std::string dir = baseDir + "/tarnvale-helper.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        return Error("create private copy of " + quote(file) + ": " + std::strerror(errno));
    const std::string copyPath = dir + "/" + name + ".conf";
    auto checked = std::shared_ptr<CheckedConfig>(new CheckedConfig(dir, copyPath));
    const int out = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0)
        return Error("create private copy of " + quote(file) + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(out);
            return Error("write private copy of " + quote(file) + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(out) != 0)
        return Error("write private copy of " + quote(file) + ": " + std::strerror(errno));
    return checked;
}

} // namespace tarnvale::helper
