// The command-line schedule check, as the user's systemd timer starts it: the real program,
// signed in through the session's Secret Service, against the dev backend and a dev agent.
#include "core/storage/platform_secret_store.h"
#include "features/filesync/services/schedule_run_lock.h"
#include "features/filesync/services/sync_runtime_state.h"
#include "dev_agent.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

using testing::await;

struct BackgroundCheck : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariable("XDG_CONFIG_HOME").isEmpty()) << "run under scripts/with-secret-service";
        scope.signIn(); // the tokens go to the session's keyring, where the program finds them
        await(appStorage->saveLocalDevice(QStringLiteral("dev_me"), QStringLiteral("pk")));
        owner = scope.ownerId();
        devbackend::DeviceRecord me; // the check names this machine's top folder on the host
        me.id = "dev_me";
        me.ownerId = owner;
        me.deviceName = "Pixel";
        scope.server.backend().devices().add(me);
        QDir(hostRoot.path()).mkpath(QStringLiteral("f1"));
        agent.start();
        scope.server.backend().sync().setHost(owner, "dev_host",
                                              {{"device_id", "dev_host"}, {"agent_token", "t1"}, {"agent_port", agent.port()},
                                               {"local_ipv4", "127.0.0.1"}, {"wg_ip", "127.0.0.1"}});
        QFile file(source.filePath(QStringLiteral("a.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a");
        file.close();
        // Due now (its daily minute has passed since it was made) and not again for hours.
        const QDateTime now = QDateTime::currentDateTime();
        const std::string cron = "0 " + std::to_string((now.time().hour() + 12) % 24) + " * * *";
        const auto created = scope.server.backend().sync().addSchedule(
            owner, {{"source_device_id", "dev_me"}, {"folder_id", "f1"}, {"folder_name", "Backups"},
                    {"host_device_id", "dev_host"}, {"host_device_name", "Home PC"},
                    {"phone_path", source.path().toStdString()}, {"display_name", "Docs"}, {"cron_expr", cron},
                    {"enabled", true}, {"created_at", now.toUTC().addDays(-2).toString(Qt::ISODate).toStdString()}});
        scheduleId = QString::fromStdString(created["id"].get<std::string>());

        // systemctl records its arguments: the check keeps the timer registered.
        QDir(bin.path()).mkpath(QStringLiteral("."));
        QFile fake(bin.filePath(QStringLiteral("systemctl")));
        ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
        fake.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.log\"\n");
        fake.close();
        fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Starts the program's check with no display at all.
    std::unique_ptr<QProcess> start() {
        auto check = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PATH"), bin.path() + u':' + env.value(QStringLiteral("PATH")));
        check->setProcessEnvironment(env);
        check->setProcessChannelMode(QProcess::ForwardedChannels);
        check->start(QStringLiteral(TARNVALE_APP_PATH),
                     {QStringLiteral("--run-due-schedules"), QStringLiteral("--dev-api-url=") + apiUrl,
                      QStringLiteral("--dev-api-ca=") + testing::DevCertificates::shared().caPath});
        return check;
    }
    // Its exit code, or -1 when it did not end by itself.
    static int finish(QProcess &check) {
        if (!testing::spinUntil([&] { return check.state() == QProcess::NotRunning; }, 60000)) {
            check.kill();
            check.waitForFinished();
            return -1;
        }
        return check.exitStatus() == QProcess::NormalExit ? check.exitCode() : -1;
    }
    size_t jobCount() { return scope.server.backend().sync().jobs(owner).size(); }

    testing::AuthScope scope{std::make_shared<KeychainSecretStore>()};
    // Where the program keeps its per-user store.
    std::shared_ptr<KeyValueStore> appPrefs = std::make_shared<KeyValueStore>(
        qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/tarnvale/tarnvale/prefs.ini"));
    std::shared_ptr<SecureStorage> appStorage =
        std::make_shared<SecureStorage>(std::make_shared<KeychainSecretStore>(), [p = appPrefs] { return p; });
    QString apiUrl = scope.server.options().baseUrl.toString();
    std::string owner;
    QString scheduleId;
    QTemporaryDir source;
    QTemporaryDir hostRoot;
    QTemporaryDir bin;
    devagent::DevAgent agent{devagent::Options{hostRoot.path().toStdString(), "127.0.0.1", 0, "t1", ""}};
};

TEST_F(BackgroundCheck, RunsADueScheduleOnceHoweverManyChecksStartAndNotWhileAnotherRunHoldsIt) {
    {
        const auto manual = ScheduleRunLock::tryAcquire(scheduleId); // a run of the app holds it
        ASSERT_TRUE(manual);
        auto check = start();
        EXPECT_EQ(finish(*check), 0);
        EXPECT_EQ(jobCount(), 0u);
    }

    auto first = start();
    auto second = start();
    EXPECT_EQ(finish(*first), 0);
    EXPECT_EQ(finish(*second), 0);
    EXPECT_EQ(jobCount(), 1u);
    EXPECT_EQ(agent.uploadCount(), 1);

    const std::optional<SyncLastResult> last =
        SyncRuntimeState([p = appPrefs] { return p; }, std::make_shared<SystemClock>()).lastResult(scheduleId);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->success) << last->text.toStdString();

    // The timer that starts it stays registered, with the same backend.
    QFile service(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/systemd/user/tarnvale-sync.service"));
    ASSERT_TRUE(service.open(QIODevice::ReadOnly));
    const QString unit = QString::fromUtf8(service.readAll());
    EXPECT_TRUE(unit.contains(QStringLiteral("ExecStart=\"") + QStringLiteral(TARNVALE_APP_PATH) +
                              QStringLiteral("\" \"--run-due-schedules\" \"--dev-api-url=") + apiUrl))
        << unit.toStdString();
    QFile log(bin.filePath(QStringLiteral("systemctl.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("--user enable --now tarnvale-sync.timer\n"));
}

TEST_F(BackgroundCheck, SignedOutItLeavesQuietlyAndRunsNothing) {
    await(appStorage->clearTokens());
    auto check = start();
    EXPECT_EQ(finish(*check), 0);
    EXPECT_EQ(jobCount(), 0u);
    EXPECT_FALSE(QFile::exists(bin.filePath(QStringLiteral("systemctl.log")))) << "the timer is left alone";
}

} // namespace
} // namespace tarnvale
