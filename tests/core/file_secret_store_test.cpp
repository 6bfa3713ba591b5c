#include "core/async/clock.h"
#include "core/storage/file_secret_store.h"
#include "support/task_probe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace tarnvale;
using tarnvale::testing::await;

namespace {

// The file store's operations finish without waiting: they run to their end on any thread,
// without an event loop.
template<typename T>
auto atOnce(QCoro::Task<T> task) {
    tarnvale::testing::TaskProbe<T> probe(std::move(task));
    if (!probe.done()) {
        throw std::logic_error("the file store waited");
    }
    if constexpr (std::is_void_v<T>) {
        probe.value();
    } else {
        return probe.value();
    }
}

ino_t inodeOf(const QString &path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

struct FileSecretStoreFixture : ::testing::Test {
    QTemporaryDir dir;
    QString path;
    // An hour ahead: every file written by the test counts as settled, so reads are remembered.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(QDateTime::currentDateTimeUtc().addSecs(3600));
    FileSecretStoreFixture() {
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        path = QDir(dir.path()).filePath(QStringLiteral("credentials.json"));
    }
};

} // namespace

// A store that remembers what it parsed still sees what another process (another store on the
// same file) wrote, and still refuses a file that became readable by others.
TEST_F(FileSecretStoreFixture, RemembersOnlyWhatTheFileStillHolds) {
    FileSecretStore running(path, clock);
    FileSecretStore command(path, clock);
    await(command.write(QStringLiteral("access_token"), QStringLiteral("first")));
    EXPECT_EQ(await(running.read(QStringLiteral("access_token"))), QStringLiteral("first"));
    EXPECT_EQ(await(running.read(QStringLiteral("access_token"))), QStringLiteral("first"));

    await(command.write(QStringLiteral("access_token"), QStringLiteral("second, longer")));
    EXPECT_EQ(await(running.read(QStringLiteral("access_token"))), QStringLiteral("second, longer"));
    await(command.remove(QStringLiteral("access_token")));
    EXPECT_EQ(await(running.read(QStringLiteral("access_token"))), std::nullopt);

    await(command.write(QStringLiteral("refresh_token"), QStringLiteral("r")));
    EXPECT_EQ(await(running.read(QStringLiteral("refresh_token"))), QStringLiteral("r"));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(await(running.read(QStringLiteral("refresh_token"))), std::nullopt) << "a removed file holds nothing";

    await(command.write(QStringLiteral("refresh_token"), QStringLiteral("r")));
    EXPECT_EQ(await(running.read(QStringLiteral("refresh_token"))), QStringLiteral("r"));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    EXPECT_THROW(await(running.read(QStringLiteral("refresh_token"))), SecretStoreError);
}

// Storing the value the file already holds leaves the file alone; any other value replaces it.
TEST_F(FileSecretStoreFixture, WritesOnlyAChangedValue) {
    FileSecretStore store(path, clock);
    await(store.write(QStringLiteral("access_token"), QStringLiteral("a")));
    const ino_t written = inodeOf(path);
    ASSERT_NE(written, 0u);
    await(store.write(QStringLiteral("access_token"), QStringLiteral("a")));
    EXPECT_EQ(inodeOf(path), written) << "the same value rewrote the file";

    await(store.write(QStringLiteral("access_token"), QStringLiteral("b")));
    EXPECT_NE(inodeOf(path), written);
    FileSecretStore fresh(path, clock);
    EXPECT_EQ(await(fresh.read(QStringLiteral("access_token"))), QStringLiteral("b"));
    await(store.write(QStringLiteral("refresh_token"), QStringLiteral("a")));
    EXPECT_EQ(await(fresh.read(QStringLiteral("refresh_token"))), QStringLiteral("a")) << "a new key with a value held elsewhere";
}

// Two processes' stores writing different keys of one file at the same moment (threads here,
// each with its own store and descriptors, as two processes have): neither ever takes the
// other's latest value away, no write fails on the other's temporary file, and none is left.
TEST_F(FileSecretStoreFixture, ConcurrentWritersOfDifferentKeysKeepBoth) {
    constexpr int rounds = 150;
    std::atomic<int> failedWrites{0};
    std::atomic<int> lostValues{0};
    const auto writer = [this, &failedWrites, &lostValues](const QString &key) {
        FileSecretStore mine(path);
        for (int i = 1; i <= rounds; ++i) {
            try {
                atOnce(mine.write(key, QString::number(i)));
                FileSecretStore reader(path);
                if (atOnce(reader.read(key)).value_or(QString()).toInt() < i) {
                    ++lostValues; // the other writer saved over it with what it had read before
                }
            } catch (const std::exception &) {
                ++failedWrites;
            }
        }
    };
    std::thread first(writer, QStringLiteral("access_token"));
    std::thread second(writer, QStringLiteral("refresh_token"));
    first.join();
    second.join();

    EXPECT_EQ(failedWrites, 0);
    EXPECT_EQ(lostValues, 0);
    FileSecretStore fresh(path, clock);
    EXPECT_EQ(await(fresh.read(QStringLiteral("access_token"))), QString::number(rounds));
    EXPECT_EQ(await(fresh.read(QStringLiteral("refresh_token"))), QString::number(rounds));
    QStringList temporaries = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    temporaries.removeIf([](const QString &name) { return !name.contains(QStringLiteral(".new")); });
    EXPECT_EQ(temporaries, QStringList());

    // A writer that died between writing its new file and renaming it leaves one behind: the next
    // save removes it (it holds secrets).
    const QString leftover = path + QStringLiteral(".new.AbC123");
    QFile stray(leftover);
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    await(fresh.write(QStringLiteral("access_token"), QStringLiteral("after")));
    EXPECT_FALSE(QFile::exists(leftover));
}
