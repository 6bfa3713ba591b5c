// Where the log goes: the journal only when standard error is the stream systemd connected,
// and then as structured entries with the priority and the category.
#include "core/logging/categories.h"
#include "core/logging/log_output.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tarnvale::logging;

namespace {

QByteArray streamId(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
           QByteArray::number(static_cast<qulonglong>(info.st_ino));
}

} // namespace

TEST(LogOutput, TheJournalOnlyWhenStandardErrorIsItsStream) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const int fd = file.handle();
    const QByteArray id = streamId(fd);
    const QByteArray device = id.left(id.indexOf(':'));
    const std::pair<QByteArray, bool> cases[] = {
        {id, true},
        {device + ":1", false},     // another file on the same device (the user redirected)
        {QByteArray(), false},      // not started by systemd
        {"garbage", false},
        {id + ":7", false},
        {"-1:" + id.mid(id.indexOf(':') + 1), false},
    };
    for (const auto &[value, journal] : cases) {
        EXPECT_EQ(isJournalStream(value, fd), journal) << value.constData();
    }
    EXPECT_EQ(stderrLine(QtWarningMsg, "VPN", QStringLiteral("tunnel down")), QStringLiteral("warning VPN: tunnel down"));
}

// Started again as a child by JournalEntriesCarryPriorityAndCategory: logs through the handler
// the app installs, then ends before any test runs.
const bool runAsLogChild = [] {
    if (qEnvironmentVariableIsEmpty("TARNVALE_LOG_CHILD")) {
        return false;
    }
    qputenv("JOURNAL_STREAM", streamId(2)); // as systemd sets it for a unit's standard error
    if (chooseTarget() != LogTarget::journal) {
        std::_Exit(3);
    }
    installMessageHandler(LogTarget::journal);
    qCWarning(lcVpn) << "tunnel check failed";
    qCInfo(lcAuth) << "session check timed out";
    std::_Exit(0);
}();

// journald's socket, replaced in a private mount namespace by one of the test's: the entries
// the app sends are read back field by field.
TEST(LogOutput, JournalEntriesCarryPriorityAndCategory) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    ASSERT_FALSE(runAsLogChild);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("journal")));
    const QByteArray socketPath = QFile::encodeName(dir.path()) + "/journal/socket";
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(journal, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNVALE_LOG_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    const QString self = QCoreApplication::applicationFilePath();
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$0\" /run/systemd && exec \"$1\""),
                 dir.path(), self});
    ASSERT_TRUE(child.waitForFinished(30000));
    if (child.exitCode() != 0 && child.readAllStandardError().contains("unshare")) {
        GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().constData();

    QList<QByteArray> entries;
    char buffer[8192];
    ssize_t got = 0;
    while ((got = ::recv(journal, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        entries << QByteArray(buffer, static_cast<int>(got));
    }
    ::close(journal);
    ASSERT_EQ(entries.size(), 2) << entries.join("|").constData();
    const auto fields = [](const QByteArray &entry) { return entry.split('\n'); };
    EXPECT_TRUE(fields(entries[0]).contains("MESSAGE=tunnel check failed")) << entries[0].constData();
    EXPECT_TRUE(fields(entries[0]).contains("PRIORITY=4"));
    EXPECT_TRUE(fields(entries[0]).contains("TARNVALE_CATEGORY=VPN"));
    EXPECT_TRUE(fields(entries[0]).contains("SYSLOG_IDENTIFIER=tarnvale"));
    EXPECT_TRUE(fields(entries[1]).contains("MESSAGE=session check timed out"));
    EXPECT_TRUE(fields(entries[1]).contains("PRIORITY=6"));
    EXPECT_TRUE(fields(entries[1]).contains("TARNVALE_CATEGORY=Auth"));
}
