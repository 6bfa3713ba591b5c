// Renders the sign-in pages, the shell, the feature screens, billing and the profile to PNG files, for
// people to look at. Drives the real app against a running dev backend; not a pixel test.
#include "app/app_context.h"
#include "app/tarnvale_app.h"
#include "app/tray_icon.h"
#include "features/tray/tray_model.h"
#include "core/api/api_client_provider.h"
#include "services/vpn/vpn_service_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/services/node_status.h"
#include "features/filesync/providers/filesync_provider.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QLinearGradient>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <iostream>

// A statically linked QML plugin has to be imported by name; otherwise the linker may drop it and
// its QML types would be missing at run time.
Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

namespace {

// What the helper would report while this machine serves the demo's phone as its exit, with
// forwarding switched off: no helper runs for the pictures.
class PicturedNode final : public tarnvale::NodeStatusReader {
public:
    explicit PicturedNode(tarnvale::state::Registry &registry) : NodeStatusReader(nullptr, QString()), m_registry(&registry) {}
    // Never suspends: the status is built on the spot. The device list is read on every call, so
    // the phone shows up as a peer only once the devices are loaded.
    QCoro::Task<tarnvale::NodeStatus> read() override {
        tarnvale::NodeStatus status;
        status.exit.enabled = true;
        // The one bad mark in an otherwise complete setup, to go with the error reason below.
        status.exit.healthy = false;
        status.exit.vpnInterfaceDetected = status.exit.vpnInterfaceUp = true;
        status.exit.wanInterfaceDetected = status.exit.wanInterfaceUp = true;
        status.exit.natConfigured = status.exit.forwardRulesConfigured = status.exit.routeInstalled = true;
        status.exit.wanIf = QStringLiteral("eth0");
        status.exit.errorReason = QStringLiteral("forwarding off");
        status.node.exists = true;
        if (const QList<tarnvale::Device> *devices = m_registry->read(tarnvale::devicesProvider)->loadedDevices()) {
            for (const tarnvale::Device &device : *devices) {
                if (device.deviceName == QStringLiteral("Pixel 8")) {
                    // The time is taken relative to the call, so it stays 37 seconds old however
                    // late in the run the picture is made.
                    status.node.peers.append({device.publicKey, QDateTime::currentSecsSinceEpoch() - 37, 18'874'368, 2'621'440});
                }
            }
        }
        co_return status;
    }

private:
    // Not owned. The registry itself holds this reader through the override set in main, so it
    // must not be owned back.
    tarnvale::state::Registry *m_registry;
};

// Suspends only the coroutine. The event loop keeps running, so requests, bindings and animations
// go on meanwhile; a blocking sleep would freeze the very page being waited for. The timer lives
// in the coroutine frame and so survives the suspension.
QCoro::Task<> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Pages and dialogs are found through the visual tree as well: not every item is a QObject
// child of the window.
QObject *findNamed(QQuickItem *root, const QString &name) {
    if (root->objectName() == name) {
        return root;
    }
    // View models are plain QObject children of their page.
    for (QObject *child : root->children()) {
        // Items are left to the recursion below. Only direct children are checked here, so an
        // object nested inside another plain object is not found by this walk.
        if (!qobject_cast<QQuickItem *>(child) && child->objectName() == name) {
            return child;
        }
    }
    for (QQuickItem *child : root->childItems()) {
        if (QObject *found = findNamed(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// Clicks the first enabled node picker tile showing `name`.
bool pickNamed(QQuickItem *root, const QString &name) {
    if (root->objectName().startsWith(QStringLiteral("pickNode_")) && root->isEnabled() &&
        root->property("modelData").toMap().value(QStringLiteral("name")).toString() == name) {
        // Invokes the signal itself instead of sending mouse events, so the tile's position on the
        // screen does not matter. Returning true ends the whole walk, so one tile at most is
        // clicked.
        QMetaObject::invokeMethod(root, "clicked");
        return true;
    }
    for (QQuickItem *child : root->childItems()) {
        if (pickNamed(child, name)) {
            return true;
        }
    }
    return false;
}

// A missing node is reported and the run goes on, so one failed step still leaves the other
// pictures.
void pickNamed(QQuickWindow *window, const QString &name) {
    if (!pickNamed(window->contentItem(), name)) {
        std::cerr << "no enabled node " << name.toStdString() << std::endl;
    }
}

QObject *named(QQuickWindow *window, const char *objectName) {
    const QString name = QString::fromLatin1(objectName);
    // The QObject tree is tried first as it also reaches plain objects at greater depth; findNamed
    // then covers items that hang only in the visual tree.
    if (auto *found = window->findChild<QObject *>(name)) {
        return found;
    }
    return findNamed(window->contentItem(), name);
}

// Unlike pickNamed, this does not look at whether the button is enabled, so the caller must have
// brought the page into the right state.
void press(QQuickWindow *window, const char *objectName) {
    if (QObject *button = named(window, objectName)) {
        QMetaObject::invokeMethod(button, "clicked");
    } else {
        std::cerr << "no " << objectName << std::endl;
    }
}

// Sets the property without key events: bindings on the text follow, but handlers that wait for
// typing do not run.
void setText(QQuickWindow *window, const char *objectName, const QString &text) {
    if (QObject *field = named(window, objectName)) {
        field->setProperty("text", text);
    } else {
        std::cerr << "no " << objectName << std::endl;
    }
}

// A folder to back up: a few pictures and a note, one subfolder.
void writeDemoFolder(const QString &root) {
    // Creates the root as well, because mkpath makes missing parents. Saving an image would not
    // create its folder.
    QDir().mkpath(root + QStringLiteral("/Trips"));
    const std::pair<const char *, QColor> pictures[] = {{"sunrise.jpg", QColor("#FF8A3D")},
                                                       {"lake.png", QColor("#2F6BFF")},
                                                       {"forest.jpg", QColor("#2E9B5F")},
                                                       {"Trips/dunes.jpg", QColor("#E0B354")},
                                                       {"Trips/harbour.png", QColor("#5AA8FF")}};
    for (const auto &[name, colour] : pictures) {
        QImage image(320, 240, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 320, 240);
        gradient.setColorAt(0, colour.lighter(140));
        gradient.setColorAt(1, colour.darker(160));
        painter.fillRect(image.rect(), gradient);
        painter.setBrush(QColor(255, 255, 255, 90));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(220, 80), 46, 46);
        // Painting has to be finished before the image is saved.
        painter.end();
        // No format is passed, so Qt picks JPEG or PNG from the name's suffix.
        image.save(root + u'/' + QString::fromLatin1(name));
    }
    QFile note(root + QStringLiteral("/notes.txt"));
    if (note.open(QIODevice::WriteOnly)) {
        note.write("Packing list: charger, passport, the good camera.\n");
    }
}

// Returns the first match. Without one the map is empty, and callers read empty strings from it.
QVariantMap findEntry(QObject *vm, const char *property, const QString &key, const QString &value) {
    for (const QVariant &entry : vm->property(property).toList()) {
        if (entry.toMap().value(key).toString() == value) {
            return entry.toMap();
        }
    }
    return {};
}

// Xvfb has no tray: the menu is drawn below its icon on a panel, as a desktop shows it.
bool saveTrayMenu(tarnvale::TrayIcon &tray, const tarnvale::TrayModel &model, const QString &path) {
    QMenu *menu = tray.menu();
    // The menu is not open on a screen here, so its style and size are settled before it is
    // grabbed.
    menu->ensurePolished();
    menu->adjustSize();
    const QPixmap shown = menu->grab();
    // Leaves room beside the menu, but never less than 560 in total: a menu 240 wide gives 560,
    // one 400 wide gives 600.
    const int width = std::max(560, shown.width() + 200);
    const int panel = 32;
    QImage canvas(width, panel + shown.height() + 60, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    QLinearGradient desktop(0, 0, width, canvas.height());
    desktop.setColorAt(0, QColor("#1B2A4A"));
    desktop.setColorAt(1, QColor("#0B1220"));
    // Covers the entire canvas first, since a new QImage starts with undefined pixels.
    painter.fillRect(canvas.rect(), desktop);
    painter.fillRect(QRect(0, 0, width, panel), QColor("#10141C"));
    const int iconX = width - 120;
    // The highlighted cell is 32 wide and starts 5 left of the icon, which centres the 22 wide
    // icon in it.
    painter.fillRect(QRect(iconX - 5, 0, 32, panel), QColor("#2A3140"));
    QIcon(QStringLiteral(":/tarnvale/icons/") + model.iconName() + QStringLiteral(".svg")).paint(&painter, QRect(iconX, 5, 22, 22));
    painter.setPen(QColor("#D8DEE9"));
    painter.drawText(QRect(width - 80, 0, 72, panel), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("09:41"));
    // Lines the menu up with the highlighted cell unless it would run off the right edge. On a
    // canvas 560 wide the cell starts at 435: a menu 100 wide is drawn there, one 240 wide moves
    // left to 312, keeping 8 free at the edge.
    painter.drawPixmap(std::min(iconX - 5, width - shown.width() - 8), panel + 2, shown);
    painter.end();
    return canvas.save(path);
}

// Walks through the app as one story and returns the number of pictures written. The order
// matters, as later steps need what earlier ones left behind: the signed-in account, the
// registered device, the connection, the schedule. The strings are taken by value because the
// coroutine outlives the call expression; the references stay valid since main waits in its event
// loop.
QCoro::Task<int> shoot(tarnvale::TarnvaleApp &app, tarnvale::state::Registry &registry, tarnvale::TrayIcon &tray,
                       QString out, QString email, QString password) {
    QQuickWindow *window = app.window();
    auto *router = app.context()->router();
    int saved = 0;
    // Takes the window as it looks at this moment, which is why the calls follow a pause. Only a
    // picture that was really saved is counted.
    auto grab = [&](const QString &name) {
        const QString path = QDir(out).filePath(name + QStringLiteral(".png"));
        if (window->grabWindow().save(path)) {
            std::cout << "wrote " << path.toStdString() << std::endl;
            ++saved;
        }
    };
    co_await pause(1800);
    grab(QStringLiteral("onboarding"));
    press(window, "onboardingNext");
    co_await pause(600);
    grab(QStringLiteral("onboarding-2"));
    press(window, "onboardingSkip");
    co_await pause(800);
    grab(QStringLiteral("login"));

    setText(window, "loginEmail", email);
    // Wrong on purpose, to bring up the error state for the next picture.
    setText(window, "loginPassword", QStringLiteral("not the password"));
    press(window, "loginSubmit");
    co_await pause(1500);
    grab(QStringLiteral("login-error"));

    router->go(QStringLiteral("/auth/register"));
    co_await pause(900);
    grab(QStringLiteral("register"));
    router->push(QStringLiteral("/auth/policy"));
    co_await pause(900);
    grab(QStringLiteral("policy"));
    router->go(QStringLiteral("/auth/login"));

    // Signs in through the provider rather than the form, so the step can be awaited. The pause
    // after it is only for the shell to draw.
    co_await registry.read(tarnvale::authProvider)->login(email, password);
    co_await pause(1200);
    grab(QStringLiteral("shell-home"));
    router->selectTab(1);
    co_await pause(1500);
    // Has to be taken before the registration below, which ends this state.
    grab(QStringLiteral("devices-unregistered"));
    press(window, "registerButton");
    co_await pause(700);
    // openDevice and the approval step look the device up by exactly this name later.
    setText(window, "deviceNameField", QStringLiteral("Demo Laptop"));
    co_await pause(400);
    grab(QStringLiteral("register-dialog"));
    press(window, "registerConfirm");
    co_await pause(2500);
    grab(QStringLiteral("devices"));

    router->selectTab(0);
    co_await pause(1500);
    grab(QStringLiteral("home-disconnected"));
    press(window, "connectButton");
    co_await pause(900);
    grab(QStringLiteral("node-picker"));
    // No later step disconnects, so this connection is still up when the tray menu is drawn at the
    // end.
    pickNamed(window, QStringLiteral("Home Server"));
    co_await pause(3000);
    grab(QStringLiteral("home-connected"));
    const QSize wide = window->size();
    // Only the width changes; the old size is put back afterwards so the following pictures have
    // the usual layout.
    window->resize(720, wide.height());
    co_await pause(900);
    grab(QStringLiteral("home-narrow"));
    window->resize(wide);

    // The headless node panels under the connection card.
    if (QObject *scroll = named(window, "homeScroll")) {
        if (auto *panels = qobject_cast<QQuickItem *>(named(window, "headlessPanels"))) {
            // Maps the top of the panels into the scrolled content, whose coordinates do not
            // depend on the current scroll position, and keeps 16 above them. Panels at 500 give
            // 484; at 10 the result would be negative, so it is held at 0.
            scroll->setProperty("contentY", std::max(0.0, panels->mapToItem(qobject_cast<QQuickItem *>(scroll)->property("contentItem").value<QQuickItem *>(), QPointF(0, 0)).y() - 16));
        }
    }
    co_await pause(1500);
    grab(QStringLiteral("home-bridge"));

    // Device pages: this machine, and the home server with its live connections.
    const auto openDevice = [&](const QString &name) {
        if (const QList<tarnvale::Device> *devices = registry.read(tarnvale::devicesProvider)->loadedDevices()) {
            for (const tarnvale::Device &device : *devices) {
                if (device.deviceName == name) {
                    router->selectTab(1);
                    router->push(QStringLiteral("/devices/") + device.id);
                }
            }
        }
    };
    openDevice(QStringLiteral("Demo Laptop"));
    co_await pause(1800);
    grab(QStringLiteral("device-detail"));
    // Back to the list first: a push right after re-selecting the tab was undone by its pop.
    router->pop();
    co_await pause(600);
    openDevice(QStringLiteral("Home Server"));
    co_await pause(1800);
    grab(QStringLiteral("device-detail-node"));
    // This machine approved as a node, serving the phone as its exit with forwarding off.
    router->pop();
    co_await pause(600);
    // Kept outside the loop because both the approval and its withdrawal need the id.
    QString laptop;
    if (const QList<tarnvale::Device> *devices = registry.read(tarnvale::devicesProvider)->loadedDevices()) {
        for (const tarnvale::Device &device : *devices) {
            laptop = device.deviceName == QStringLiteral("Demo Laptop") ? device.id : laptop;
        }
    }
    const tarnvale::json::OrderedJson approve{{"is_node_approved", true}, {"is_exit_node_capable", true}};
    // Awaited before the page opens, so the device is already a node when its status from
    // PicturedNode is shown.
    co_await registry.read(tarnvale::devicesProvider)->updateDevice(laptop, approve);
    openDevice(QStringLiteral("Demo Laptop"));
    co_await pause(1800);
    if (QObject *scroll = named(window, "detailScroll")) {
        if (auto *card = qobject_cast<QQuickItem *>(named(window, "nodeCard"))) {
            // Leaves 120 of the page visible above the card: a card at 700 scrolls to 580, one at
            // 80 stays at 0.
            scroll->setProperty("contentY", std::max(0.0, card->y() - 120));
        }
    }
    co_await pause(600);
    grab(QStringLiteral("device-detail-serving"));
    // Takes the approval back, so the rest of the run does not treat the laptop as a node.
    const tarnvale::json::OrderedJson withdraw{{"is_node_approved", false}, {"is_exit_node_capable", false}};
    co_await registry.read(tarnvale::devicesProvider)->updateDevice(laptop, withdraw);
    router->selectTab(1);

    // Groups: the seeded ones, and one opened.
    router->selectTab(2);
    co_await pause(1500);
    grab(QStringLiteral("groups"));
    if (QObject *groupsVm = named(window, "groupsVm")) {
        // The page is opened by id, so the id is looked up under the group's name in the view
        // model's list.
        const QVariantMap lab = findEntry(groupsVm, "groups", QStringLiteral("name"), QStringLiteral("Home Lab"));
        router->push(QStringLiteral("/groups/") + lab.value(QStringLiteral("id")).toString());
        co_await pause(1500);
        grab(QStringLiteral("group-detail"));
    } else {
        std::cerr << "no groups screen" << std::endl;
    }

    // Sharing: what the friend shares, and the invite sheet filled in.
    router->selectTab(3);
    co_await pause(1800);
    grab(QStringLiteral("shared"));
    press(window, "inviteButton");
    co_await pause(900);
    setText(window, "recipientField", QStringLiteral("maya"));
    if (QObject *sheet = named(window, "shareSheetVm")) {
        // Device and preset are chosen by index on the view model, while recipient and message go
        // in through their fields.
        sheet->setProperty("deviceIndex", 0);
        sheet->setProperty("presetIndex", 1);
    }
    setText(window, "messageArea", QStringLiteral("For the backups while I travel"));
    co_await pause(900);
    grab(QStringLiteral("share-sheet"));
    // Closes the sheet so that it does not lie over the next screens.
    if (QObject *drawer = named(window, "shareSheet")) {
        QMetaObject::invokeMethod(drawer, "close");
    }
    co_await pause(600);

    // Network policy: the custom DNS names, and the home server's firewall with its own rules.
    router->selectTab(4);
    router->push(QStringLiteral("/profile/dns"));
    co_await pause(1500);
    grab(QStringLiteral("dns"));
    router->pop();
    router->selectTab(1);
    if (const QList<tarnvale::Device> *devices = registry.read(tarnvale::devicesProvider)->loadedDevices()) {
        for (const tarnvale::Device &device : *devices) {
            if (device.deviceName == QStringLiteral("Home Server")) {
                router->push(QStringLiteral("/devices/") + device.id + QStringLiteral("/firewall"));
            }
        }
    }
    co_await pause(1500);
    grab(QStringLiteral("firewall"));
    // A firewall that cannot be loaded: the reason and Retry.
    router->pop();
    // No device has this id, so loading the rules fails and the error state appears.
    router->push(QStringLiteral("/devices/no-such-device/firewall"));
    co_await pause(1500);
    grab(QStringLiteral("firewall-error"));
    router->pop();
    router->selectTab(0);
    co_await pause(300);

    // File sync: this machine as a host, a schedule to the home server, a run, the browser.
    QTemporaryDir demo;
    const QString photos = demo.filePath(QStringLiteral("Pictures"));
    writeDemoFolder(photos);
    router->selectTab(4);
    router->push(QStringLiteral("/profile/filesync"));
    co_await pause(1500);
    router->push(QStringLiteral("/profile/filesync/host"));
    co_await pause(1500);
    int agentPort = 0;
    {
        // Listening without a port number makes the system pick a free one. The inner scope closes
        // the probe again, so the port is released before the agent is told to use it.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        agentPort = probe.serverPort();
    }
    setText(window, "agentPort", QString::number(agentPort));
    press(window, "registerHost");
    // The folder below can only be added once the host is registered, as the backend's addFolder
    // refuses unknown hosts.
    co_await pause(1500);
    setText(window, "folderName", QStringLiteral("Shared drive"));
    setText(window, "folderPath", demo.filePath(QStringLiteral("incoming")));
    press(window, "addFolder");
    co_await pause(1500);
    grab(QStringLiteral("setup-host"));
    router->pop();
    co_await pause(900);

    router->push(QStringLiteral("/profile/filesync/schedule"));
    co_await pause(1500);
    if (QObject *vm = named(window, "scheduleVm")) {
        const QVariantMap server = findEntry(vm, "hosts", QStringLiteral("text"), QStringLiteral("Home Server"));
        // The folders depend on the chosen host, so they are read only after the pause that
        // follows.
        QMetaObject::invokeMethod(vm, "chooseHost", Q_ARG(QString, server.value(QStringLiteral("value")).toString()));
        co_await pause(1200);
        const QVariantList folders = vm->property("folders").toList();
        // With no folders the selection is left alone instead of taking the first of an empty
        // list.
        if (!folders.isEmpty()) {
            vm->setProperty("selectedFolderId", folders.first().toMap().value(QStringLiteral("value")));
        }
        setText(window, "scheduleName", QStringLiteral("Camera roll"));
        setText(window, "sourcePath", photos);
        co_await pause(700);
        // Shows the filled-in form, so it comes before the press that submits it.
        grab(QStringLiteral("schedule"));
        press(window, "createSchedule");
        co_await pause(2000);
    } else {
        std::cerr << "no schedule screen" << std::endl;
    }
    if (QObject *vm = named(window, "fileSyncVm")) {
        const QVariantList schedules = vm->property("schedules").toList();
        // The backend lists schedules newest first, so the first entry is the one just created.
        const QString id = schedules.isEmpty() ? QString() : schedules.first().toMap().value(QStringLiteral("id")).toString();
        // The run has to come before browsing, so that there are backed-up files to show.
        QMetaObject::invokeMethod(vm, "syncNow", Q_ARG(QString, id));
        co_await pause(2500);
        grab(QStringLiteral("file-sync"));
        QMetaObject::invokeMethod(vm, "browse", Q_ARG(QString, id));
        co_await pause(2500);
        if (QObject *browser = named(window, "browserVm")) {
            const QVariantList items = browser->property("items").toList();
            if (!items.isEmpty()) {
                // Goes one level down through the first entry. The list is read again after the
                // pause, because lake.png is looked for among the items of the opened level.
                QMetaObject::invokeMethod(browser, "open", Q_ARG(QString, items.first().toMap().value(QStringLiteral("path")).toString()));
            }
            co_await pause(2000);
            const QVariantMap lake = findEntry(browser, "items", QStringLiteral("name"), QStringLiteral("lake.png"));
            QMetaObject::invokeMethod(browser, "toggle", Q_ARG(QString, lake.value(QStringLiteral("path")).toString()));
            co_await pause(600);
        }
        grab(QStringLiteral("file-browser"));
    } else {
        std::cerr << "no file sync screen" << std::endl;
    }

    // The profile with the referral card, and billing with a pending upgrade.
    router->selectTab(4); // the file sync pages are on this tab: back to its root
    co_await pause(1800);
    grab(QStringLiteral("profile"));
    router->push(QStringLiteral("/profile/billing"));
    co_await pause(1800);
    if (QObject *billing = named(window, "billingVm")) {
        QMetaObject::invokeMethod(billing, "changePlan", Q_ARG(QString, QStringLiteral("team")));
        co_await pause(1500);
    } else {
        std::cerr << "no billing screen" << std::endl;
    }
    // Outside the branch, so the page is pictured even when its view model was not found.
    grab(QStringLiteral("billing"));

    // The tray menu while connected to the home server.
    co_await pause(500);
    const QString trayPath = QDir(out).filePath(QStringLiteral("tray-menu.png"));
    // The menu is not part of the window, so grab cannot take it and the count is raised by hand.
    if (saveTrayMenu(tray, *app.trayModel(), trayPath)) {
        std::cout << "wrote " << trayPath.toStdString() << std::endl;
        ++saved;
    }
    co_return saved;
}

} // namespace

int main(int argc, char *argv[]) {
    // A QApplication, not just a QGuiApplication, because the tray menu is a widget.
    QApplication app(argc, argv);
    // Qt builds its standard per-application paths from this name, so it is set before the app
    // starts.
    QGuiApplication::setApplicationName(QStringLiteral("tarnvale-screenshots"));
    // The style must be chosen before QML that uses Qt Quick Controls is loaded; later changes
    // have no effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QCommandLineParser parser;
    const QCommandLineOption url(QStringLiteral("dev-api-url"), QStringLiteral("Backend URL."), QStringLiteral("url"));
    const QCommandLineOption ca(QStringLiteral("dev-api-ca"), QStringLiteral("Backend CA."), QStringLiteral("file"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("Demo account."), QStringLiteral("email"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Its password."), QStringLiteral("pw"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Output directory."), QStringLiteral("dir"));
    for (const auto &option : {url, ca, email, password, out}) {
        parser.addOption(option);
    }
    parser.process(app);

    // Declared before the app and the tray icon, which use it, and therefore destroyed after them.
    // The overrides below are in place before the app is created, so it does not start with the
    // real services.
    tarnvale::state::Registry registry;
    auto options = std::make_shared<tarnvale::ApiClientOptions>(tarnvale::ApiClientOptions::defaults());
    options->baseUrl = QUrl(parser.value(url));
    options->extraCaCertificates = QSslCertificate::fromPath(parser.value(ca));
    registry.overrideValue(tarnvale::apiClientOptionsProvider, options);
    // The demo's nodes are records, not WireGuard peers.
    registry.overrideValue(tarnvale::tunnelChoiceProvider, std::make_shared<tarnvale::TunnelChoice>(tarnvale::TunnelChoice{true}));
    // The cast to the base pointer hands over the reader under its general type, so the app does
    // not know the difference.
    registry.overrideValue(tarnvale::nodeStatusReaderProvider,
                           std::static_pointer_cast<tarnvale::NodeStatusReader>(std::make_shared<PicturedNode>(registry)));
    // A machine without a systemd user session: the file sync screen says schedules run only
    // while the app runs (and the demo never touches the user's systemd).
    struct NoUserSystemd final : tarnvale::BackgroundTaskScheduler {
        void registerPeriodicTask(const QString &) override {}
        void cancelTask(const QString &) override {}
        // The handler is dropped, so nothing can be run in the background through this scheduler.
        void setTaskHandler(Handler) override {}
        QCoro::Task<bool> checkAvailable() override { co_return false; }
        [[nodiscard]] std::optional<QString> unavailableReason() const override {
            return QStringLiteral("no systemd user session answers here.");
        }
    };
    registry.overrideValue(tarnvale::backgroundSchedulerProvider,
                           std::static_pointer_cast<tarnvale::BackgroundTaskScheduler>(std::make_shared<NoUserSystemd>()));

    tarnvale::TarnvaleApp root(registry);
    // Without a started app there is no window to picture, so the run ends with a failure code.
    if (!root.start()) {
        return 1;
    }
    tarnvale::TrayIcon tray(root);
    QDir().mkpath(parser.value(out));
    // Stays a failure until the coroutine reports at least one picture, also when the event loop
    // ends early.
    int result = 1;
    // shoot runs at once up to its first pause and then returns here. The rest goes on inside the
    // event loop below, so the quit in the callback finds that loop running.
    QCoro::connect(shoot(root, registry, tray, parser.value(out), parser.value(email), parser.value(password)), &app,
                   [&](int saved) {
                       result = saved > 0 ? 0 : 1;
                       QGuiApplication::quit();
                   });
    QGuiApplication::exec();
    return result;
}
