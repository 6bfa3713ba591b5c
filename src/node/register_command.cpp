/*
 * Registers this machine as a device of the signed-in account or takes over an existing Linux
 * record. It loads the account's devices first, since the later decisions compare against that
 * list. A machine whose stored id is in the list is done at once; otherwise a given reconnect id
 * is tried, and without one a new name is checked and registered.
 */
#include "core/storage/secure_storage_provider.h"
#include "features/devices/providers/devices_notifier.h"
#include "node/node_command.h"
#include "node/node_commands.h"
#include "node/node_program.h"

#include <QSysInfo>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <optional>

namespace tarnvale::node {

namespace {

// The strings are taken by value, so the coroutine holds its own copies across its suspensions.
QCoro::Task<int> registerDevice(NodeProgram &program, QString name, QString reconnectId) {
    if (!co_await program.signedIn()) {
        complain(program.signInProblem());
        co_return exitFailed;
    }
    auto devices = program.registry().read(devicesProvider);
    co_await devices->fetchDevices();
    const auto *loaded = std::get_if<DevicesStateLoaded>(&devices->state());
    // The fetch reports its outcome through the state: without a loaded list there is nothing to
    // compare with, so the command ends before changing anything.
    if (loaded == nullptr) {
        const auto *error = std::get_if<DevicesStateError>(&devices->state());
        complain(QStringLiteral("Cannot list the account's devices: %1").arg(error ? error->message : QStringLiteral("unknown error")));
        co_return exitFailed;
    }
    auto storage = program.registry().read(secureStorageProvider);
    const std::optional<QString> localId = co_await storage->getLocalDeviceId();
    // Comes before the reconnect and the name, so both options have no effect on a machine that is
    // still in the list. A stored id that the account no longer has does not match, and the
    // command goes on to register.
    for (const Device &device : loaded->devices) {
        if (localId && device.id == *localId) {
            say(QStringLiteral("This machine is already registered as \"%1\" (device %2).").arg(device.deviceName, device.id));
            co_return 0;
        }
    }
    const auto isLinux = [](const Device &device) { return device.platform.toLower() == QStringLiteral("linux"); };
    if (!reconnectId.isEmpty()) {
        // Both the id and the platform must match, so the id of a device on another platform is
        // answered as not found.
        const auto found = std::find_if(loaded->devices.begin(), loaded->devices.end(),
                                        [&](const Device &device) { return device.id == reconnectId && isLinux(device); });
        if (found == loaded->devices.end()) {
            complain(QStringLiteral("No existing Linux device with id %1 was found.").arg(reconnectId));
            co_return exitFailed;
        }
        const std::optional<Device> device = co_await devices->reauthorizeDevice(reconnectId);
        if (!device) {
            complain(QStringLiteral("Could not reconnect this device."));
            co_return exitFailed;
        }
        say(QStringLiteral("Reconnected as \"%1\". Existing shares were preserved.").arg(device->deviceName));
        co_return 0;
    }
    // Spaces around the name are cut: "  box " becomes "box". A name of spaces alone becomes empty
    // and ends with the usage error below, without falling back to the host name.
    name = (name.isEmpty() ? QSysInfo::machineHostName() : name).trimmed();
    if (name.isEmpty()) {
        complain(QStringLiteral("No device name: give --name N."));
        co_return exitUsage;
    }
    // A record of the same name is most likely this machine before a reinstall: taking it over
    // keeps its shares and approvals, but only the user can tell, so nothing is guessed.
    QStringList sameName;
    // Names are compared exactly, so "Box" and "box" count as different. Several records may share
    // the name; their ids are all collected for the message.
    for (const Device &device : loaded->devices) {
        if (isLinux(device) && device.deviceName == name) {
            sameName << device.id;
        }
    }
    if (!sameName.isEmpty()) {
        // Both values go into one arg() call, which fills the places in a single pass, so a "%2"
        // inside the device name is not replaced.
        complain(QStringLiteral("The account already has a Linux device named \"%1\" (id %2). To use this machine as that "
                                "device (keeping its shares and approvals), run \"tarnvale-node register --reconnect ID\"; "
                                "to register a new device, choose another name with --name.")
                     .arg(name, sameName.join(QStringLiteral(", "))));
        co_return exitFailed;
    }
    const std::optional<Device> device = co_await devices->registerDevice(name, QSysInfo::prettyProductName());
    // An empty result carries no reason; that is looked up in the notifier's state.
    if (!device) {
        const auto *error = std::get_if<DevicesStateError>(&devices->state());
        complain(QStringLiteral("Failed to register device: %1").arg(error ? error->message : QStringLiteral("unknown error")));
        co_return exitFailed;
    }
    say(QStringLiteral("Device \"%1\" registered! Approve it as a node on its device page in the app, then start "
                       "\"tarnvale-node run\".")
            .arg(device->deviceName));
    co_return 0;
}

} // namespace

NodeCommand registerCommand() {
    const QCommandLineOption name(QStringLiteral("name"), QString(), QStringLiteral("name"));
    const QCommandLineOption reconnect(QStringLiteral("reconnect"), QString(), QStringLiteral("id"));
    return {QStringLiteral("register"),
            {name, reconnect},
            QStringLiteral("  register [--name N] [--reconnect ID]   register this machine as a device (default name: the host name),\n"
                           "                                         or take over the existing device record ID\n"),
            [](NodeProgram &program, const QCommandLineParser &parser) {
                // Options that were not given arrive as empty strings, which registerDevice()
                // reads as "use the host name" and "no reconnect". waitFor() runs an event loop
                // until the coroutine ends, giving the command a plain exit code.
                return QCoro::waitFor(registerDevice(program, parser.value(QStringLiteral("name")), parser.value(QStringLiteral("reconnect"))));
            }};
}

} // namespace tarnvale::node
