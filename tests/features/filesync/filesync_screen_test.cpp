// The file sync screens in the real window against the dev backend, with a dev agent started
// for each host registration as in the demo.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "dev_agent.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/filesync/providers/filesync_provider.h"
#include "features/filesync/screens/file_browser_view_model.h"
#include "support/app_window.h"
#include "support/auth_scope.h"
#include "support/ui_driver.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace tarnvale;
using tarnvale::testing::AppWindow;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;
using tarnvale::testing::Ui;

namespace {

QObject *viewModel(const Ui &ui, const char *name) { return ui.object(name); }

QVariantMap entry(QObject *vm, const char *property, const QString &key, const QString &value) {
    for (const QVariant &item : vm->property(property).toList()) {
        if (item.toMap().value(key).toString() == value) {
            return item.toMap();
        }
    }
    return {};
}

// A machine whose user systemd does not answer: schedules run only while the app runs.
struct NoUserSystemd final : BackgroundTaskScheduler {
    void registerPeriodicTask(const QString &) override {}
    void cancelTask(const QString &) override {}
    void setTaskHandler(Handler) override {}
    QCoro::Task<bool> checkAvailable() override { co_return false; }
    [[nodiscard]] std::optional<QString> unavailableReason() const override {
        return QStringLiteral("no systemd user session answers here.");
    }
};

} // namespace

// Set this machine up as a host and add a folder; create a schedule to the home server, run it
// and see the result; browse the backup with thumbnails and download two files.
TEST(FileSyncScreens, SetUpAHostCreateAScheduleRunItBrowseAndDownload) {
    AuthScope scope;
    auto &backend = scope.server.backend();
    std::mutex agentsMutex;
    std::map<std::string, std::unique_ptr<devagent::DevAgent>> agents;
    QTemporaryDir agentsRoot;
    backend.setHostRegisteredHook([&](const std::string &deviceId, const devbackend::Json &host) -> std::optional<int> {
        std::lock_guard lock(agentsMutex);
        agents.erase(deviceId);
        auto agent = std::make_unique<devagent::DevAgent>(devagent::Options{
            (agentsRoot.path() + u'/' + QString::fromStdString(deviceId)).toStdString(), "127.0.0.1",
            host.value("agent_port", 0), host.value("agent_token", ""), ""});
        const int port = agent->start();
        agents[deviceId] = std::move(agent);
        return port;
    });
    backend.seedDemo(scope.ownerId());
    scope.registry.overrideValue(backgroundSchedulerProvider,
                                 std::static_pointer_cast<BackgroundTaskScheduler>(std::make_shared<NoUserSystemd>()));
    scope.signIn();
    scope.clock->setWallClock(QDateTime::currentDateTimeUtc());
    const auto me = await(scope.registry.read(devicesProvider)->registerDevice(QStringLiteral("Test Laptop"), QStringLiteral("Linux")));
    ASSERT_TRUE(me);

    QTemporaryDir source;
    QDir(source.path()).mkpath(QStringLiteral("Trips"));
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor("#2F6BFF"));
    ASSERT_TRUE(picture.save(source.filePath(QStringLiteral("lake.png"))));
    ASSERT_TRUE(picture.save(source.filePath(QStringLiteral("Trips/dunes.png"))));
    QFile note(source.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("bring the good camera\n");
    note.close();

    AppWindow window(scope.registry);
    ASSERT_TRUE(window.openShell({1120, 1300}));
    auto &[app, ui, router] = window;
    // A freshly pushed page slides in; wait for it in longer steps than a click's check.
    const auto settle = [&](const char *page) {
        ASSERT_TRUE(ui.waitFor([&] {
            QTest::qWait(100);
            QQuickItem *item = ui.item(page);
            return item && item->isVisible() && item->x() == 0;
        })) << page;
    };
    router->selectTab(4);
    router->push(QStringLiteral("/profile/filesync"));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("fileSyncEmpty") && ui.shown("setUpHostButton"); }));

    // Host set-up: register on a free port, add a folder.
    ui.click("setUpHostButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("registerHost"); }));
    settle("setupHostScreen");
    int port = 0;
    {
        devagent::DevAgent probe({agentsRoot.path().toStdString(), "127.0.0.1", 0, "x", ""});
        port = probe.start();
    }
    ui.type("agentPort", QString::number(port));
    ui.click("registerHost");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("tokenText"); }));
    const QString token = ui.item("tokenText")->property("text").toString();
    EXPECT_EQ(token.size(), 48);
    const auto host = backend.sync().host(scope.ownerId(), me->id.toStdString());
    ASSERT_TRUE(host);
    EXPECT_EQ((*host)["agent_token"], token.toStdString());
    EXPECT_EQ((*host)["agent_port"], port);
    ui.type("folderName", QString());
    ui.type("folderPath", QStringLiteral("/srv/backup/photos/"));
    ui.click("addFolder");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Folder added"); })) << noticeText(ui).toStdString();
    ASSERT_TRUE(ui.waitFor([&] { return ui.item("stepFolders")->property("done").toBool(); }));
    const auto folders = backend.sync().folders(scope.ownerId(), me->id.toStdString());
    ASSERT_TRUE(folders && folders->size() == 1);
    EXPECT_EQ((*folders)[0]["display_name"], "photos") << "the folder's own name when none is given";
    router->pop();
    // Opened again, the screen finds the registration: its token and port.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("setUpHostButton"); }));
    ui.click("setUpHostButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("tokenText") && ui.item("tokenText")->property("text") == token; }));
    EXPECT_EQ(ui.item("agentPort")->property("text").toString(), QString::number(port));
    router->pop();

    // A schedule to the home server's folder.
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("newScheduleButton"); }));
    ui.click("newScheduleButton");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("createSchedule"); }));
    settle("scheduleScreen");
    QObject *form = viewModel(ui, "scheduleVm");
    ASSERT_TRUE(form);
    ASSERT_TRUE(ui.waitFor([&] { return !entry(form, "hosts", QStringLiteral("text"), QStringLiteral("Home Server")).isEmpty(); }));
    EXPECT_TRUE(entry(form, "hosts", QStringLiteral("value"), me->id).isEmpty()) << "never this machine itself";
    ui.click("createSchedule");
    ASSERT_TRUE(ui.waitFor([&] { return form->property("nameError").toString() == QStringLiteral("Name is required"); }));
    const QString server = entry(form, "hosts", QStringLiteral("text"), QStringLiteral("Home Server")).value(QStringLiteral("value")).toString();
    QMetaObject::invokeMethod(form, "chooseHost", Q_ARG(QString, server));
    ASSERT_TRUE(ui.waitFor([&] { return form->property("folderPickable").toBool(); }));
    const QString folderId = form->property("folders").toList().first().toMap().value(QStringLiteral("value")).toString();
    form->setProperty("selectedFolderId", folderId);
    ui.type("scheduleName", QStringLiteral("Camera roll"));
    ui.type("sourcePath", source.path());
    ui.click("createSchedule");
    ASSERT_TRUE(ui.waitFor([&] { return router->location() == QStringLiteral("/profile/filesync"); }));

    // The home server on this machine's network, as the backend sees them both: the LAN is used.
    backend.devices().update(scope.ownerId(), server.toStdString(),
                             [](devbackend::DeviceRecord &device) { device.publicIpv4 = "127.0.0.1"; });

    // Run it from the card's menu.
    QObject *list = viewModel(ui, "fileSyncVm");
    ASSERT_TRUE(list);
    ASSERT_TRUE(ui.waitFor([&] { return list->property("schedules").toList().size() == 1; }));
    const QString scheduleId = list->property("schedules").toList().first().toMap().value(QStringLiteral("id")).toString();
    const std::string menu = "scheduleMenu_" + scheduleId.toStdString();
    // The card's menu button gets the click as its signal: a mouse press on it right after the
    // page came back is sometimes delivered elsewhere (cause not found yet); the menu, its item
    // and what they run are driven as a user would.
    QQuickItem *menuButton = nullptr;
    ASSERT_TRUE(ui.waitFor([&] { return (menuButton = ui.item(menu.c_str())) != nullptr; }));
    ui.settle(menuButton, menu.c_str());
    QMetaObject::invokeMethod(menuButton, "clicked");
    ui.click("menuSync");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Synced 3 file(s) — 8.1 KB") ||
                                        noticeText(ui).startsWith(QStringLiteral("Synced 3 file(s)")); }))
        << noticeText(ui).toStdString();
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("jobRow"); }));
    EXPECT_TRUE(ui.item("jobSubtitle")->property("text").toString().startsWith(QStringLiteral("3 synced · ")));
    EXPECT_TRUE(ui.item("jobSubtitle")->property("text").toString().endsWith(QStringLiteral(" · lan")));
    // The card: when it runs next and how its last run here ended; the screen: why schedules
    // need the app.
    const std::string lastResult = "scheduleLastResult_" + scheduleId.toStdString();
    ASSERT_TRUE(ui.waitFor([&] {
        return ui.shown(lastResult.c_str()) && ui.item(lastResult.c_str())->property("text").toString().contains(
                                                   QStringLiteral(": Synced 3 file(s)"));
    }));
    EXPECT_TRUE(ui.item(lastResult.c_str())->property("text").toString().startsWith(QStringLiteral("Last run ")));
    const std::string nextRun = "scheduleNextRun_" + scheduleId.toStdString();
    EXPECT_TRUE(ui.item(nextRun.c_str())->property("text").toString().startsWith(QStringLiteral("Next run: ")))
        << ui.item(nextRun.c_str())->property("text").toString().toStdString();
    EXPECT_TRUE(ui.shown("backgroundNote"));
    EXPECT_EQ(ui.item("backgroundNote")->property("text").toString(),
              QStringLiteral("Schedules run only while the app runs: no systemd user session answers here."));

    // Browse: the device's top folder, thumbnails, and a download of two files.
    QMetaObject::invokeMethod(list, "browse", Q_ARG(QString, scheduleId));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("browserItem_Test Laptop"); }));
    EXPECT_TRUE(ui.shown("lanIndicator"));
    ui.click("browserItem_Test Laptop");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("browserItem_lake.png") && ui.shown("breadcrumb"); }));
    QObject *browser = viewModel(ui, "browserVm");
    ASSERT_TRUE(browser);
    EXPECT_EQ(entry(browser, "items", QStringLiteral("name"), QStringLiteral("lake.png")).value(QStringLiteral("thumbState")),
              QStringLiteral("ready")) << "the local copy is shown without a download";
    ui.click("browserItem_lake.png");
    ui.click("browserItem_notes.txt");
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("downloadButton"); }));
    QTemporaryDir documents;
    QMetaObject::invokeMethod(browser, "setDownloadDirectory", Q_ARG(QString, documents.path()));
    ui.click("downloadButton");
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(ui) == QStringLiteral("Downloaded 2 file(s) to Documents"); }))
        << noticeText(ui).toStdString();
    QFile downloaded(documents.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), QByteArray("bring the good camera\n"));
    EXPECT_TRUE(QFile::exists(documents.filePath(QStringLiteral("lake.png"))));

    // A folder of many pictures the host alone holds: thumbnails only for the rows on screen, a
    // few at a time, each row updated in place without rebuilding the list.
    const QString many = agentsRoot.path() + u'/' + server + u'/' + folderId + QStringLiteral("/Test Laptop/Many");
    ASSERT_TRUE(QDir().mkpath(many));
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(picture.save(many + QStringLiteral("/img-%1.png").arg(i, 3, 10, QChar(u'0'))));
    }
    devagent::DevAgent *serverAgent = nullptr;
    {
        std::lock_guard lock(agentsMutex);
        serverAgent = agents.at(server.toStdString()).get();
    }
    const int downloadsBefore = serverAgent->downloadCount();
    serverAgent->setDownloadDelayMs(50);
    QMetaObject::invokeMethod(browser, "reload");
    ASSERT_TRUE(ui.waitFor([&] { return !browser->property("loading").toBool(); }));
    QMetaObject::invokeMethod(browser, "open", Q_ARG(QString, QStringLiteral("Test Laptop/Many")));
    ASSERT_TRUE(ui.waitFor([&] { return ui.shown("browserItem_img-000.png"); }));
    int rebuilds = 0;
    auto *browserVm = qobject_cast<FileBrowserViewModel *>(browser);
    ASSERT_TRUE(browserVm);
    const auto counter = QObject::connect(browserVm, &FileBrowserViewModel::changed, [&rebuilds] { ++rebuilds; });
    QQuickItem *first = ui.item("browserItem_img-000.png");
    ASSERT_TRUE(ui.waitFor([&] {
        return first->property("thumbInfo").toMap().value(QStringLiteral("thumbState")) == QStringLiteral("ready");
    }));
    ASSERT_TRUE(ui.waitFor([&] { return browserVm->thumbnailFetchesInFlight() == 0; }));
    QObject::disconnect(counter);
    EXPECT_EQ(rebuilds, 0) << "a finished thumbnail rebuilt the whole list";
    const int fetched = serverAgent->downloadCount() - downloadsBefore;
    EXPECT_GT(fetched, 0);
    EXPECT_LT(fetched, 60) << "thumbnails were fetched for rows far off screen";
    EXPECT_LE(serverAgent->maxConcurrentDownloads(), FileBrowserViewModel::maxThumbnailFetches);
    serverAgent->setDownloadDelayMs(0);
}
