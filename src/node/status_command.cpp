/*
 * Gathers what can be learnt about this node and prints it as text or JSON. The account comes
 * first, because the device record, the bridge and the auto-connect target are asked from the
 * backend only with a valid sign-in; the interface and exit state come from the local helper and
 * need root. Each part adds to a JSON report and to a list of text lines, and most failures become
 * an entry there so that the later parts still run. The exit code follows from the sign-in and the
 * device, not from the health of the node.
 */
#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/process/helper_launcher.h"
#include "core/storage/app_paths.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/bridge_provider.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "features/devices/services/node_status.h"
#include "node/auto_connect_keeper.h"
#include "node/node_command.h"
#include "node/node_commands.h"
#include "node/node_program.h"
#include "node/status_figures.h"
#include "services/vpn/linux_wireguard_service.h"

#include <QDateTime>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <iostream>
#include <optional>
#include <stdexcept>

#include <unistd.h>

namespace tarnvale::node {

namespace {

QCoro::Task<int> status(NodeProgram &program, bool asJson) {
    // The ordered type keeps keys as they were inserted, so the JSON parts come out in the order
    // this function reaches them.
    json::OrderedJson report = json::OrderedJson::object();
    QStringList lines;
    const bool authenticated = co_await program.signedIn();
    auto auth = program.registry().read(authProvider);
    if (!authenticated) {
        // An error state means the check itself failed; without one there is simply no sign-in,
        // and the report holds null as the error.
        const auto *error = std::get_if<AuthStateError>(&auth->state());
        report["account"] = {{"signed_in", false}, {"error", error ? json::OrderedJson(error->message.toStdString()) : json::OrderedJson(nullptr)}};
        lines << (error ? QStringLiteral("Account: the sign-in could not be checked: %1").arg(error->message)
                        : QStringLiteral("Account: not signed in"));
    } else {
        // std::get raises an exception for another alternative, so this read relies on signedIn()
        // having just returned true.
        const auto &user = std::get<AuthStateAuthenticated>(auth->state()).user;
        report["account"] = {{"signed_in", true}, {"email", json::textOrNull(user.email)}, {"display_name", user.displayName.toStdString()}};
        lines << QStringLiteral("Account: %1 (signed in)").arg(user.email.value_or(user.displayName));
    }
    auto storage = program.registry().read(secureStorageProvider);
    const std::optional<QString> deviceId = co_await storage->getLocalDeviceId();
    auto api = program.registry().read(apiClientProvider);
    // Filled only when the record could be read. The bridge and auto-connect parts need it, so
    // they are left out for an unregistered, revoked or unreadable device.
    std::optional<Device> device;
    bool revoked = false;
    if (!deviceId) {
        report["device"] = nullptr;
        lines << QStringLiteral("Device: not registered");
    } else if (authenticated) {
        try {
            const QString path = apiPath(QStringLiteral("/devices/{}"), {*deviceId});
            const json::Json body = co_await api->get(path);
            device = Device::fromJson(body);
        } catch (const ApiException &e) {
            // Both 404 and 403 count as revoked and lead to exit code 3. Another status, such as
            // 500, says nothing about the registration: it is shown as an error, and the exit code
            // can still be 0.
            revoked = e.statusCode() == 404 || e.statusCode() == 403;
            if (revoked) {
                lines << QStringLiteral("Device: %1 was revoked (the account no longer has this machine's device). Run "
                                        "\"tarnvale-node register\" to register it again.")
                             .arg(*deviceId);
                report["device"] = {{"id", deviceId->toStdString()}, {"revoked", true}};
            } else {
                lines << QStringLiteral("Device: %1 (cannot read its record: %2)").arg(*deviceId, e.message());
                report["device"] = {{"id", deviceId->toStdString()}, {"error", e.message().toStdString()}};
            }
        } catch (const std::exception &e) {
            // Failures other than an API answer, such as a record that cannot be read as a device,
            // do not mark the device as revoked either.
            lines << QStringLiteral("Device: %1 (cannot read its record: %2)").arg(*deviceId, userMessageOf(e));
            report["device"] = {{"id", deviceId->toStdString()}, {"error", userMessageOf(e).toStdString()}};
        }
    } else {
        // Without a sign-in the backend is not asked, so the stored id is what can be shown.
        report["device"] = {{"id", deviceId->toStdString()}};
        lines << QStringLiteral("Device: %1").arg(*deviceId);
    }
    // Kept out of the try above, which only fetches and decodes the record.
    if (device) {
        report["device"] = {{"id", device->id.toStdString()},
                            {"name", device->deviceName.toStdString()},
                            {"node_approved", device->isNodeApproved},
                            {"exit_node", device->isExitNodeCapable},
                            {"local_exit_breakout", device->preferLocalExitBreakout},
                            {"online", device->isOnline}};
        lines << QStringLiteral("Device: \"%1\" (id %2), approved as node: %3, exit node: %4")
                     .arg(device->deviceName, device->id, yesNo(device->isNodeApproved), yesNo(device->isExitNodeCapable));
    }

    // What the kernel shows, through the helper (as root).
    const std::shared_ptr<AppPaths> paths = program.registry().read(appPathsProvider);
    HelperLauncher helper(std::make_shared<ProcessProgramRunner>(), paths->helperDirectory,
                          {QStringLiteral("The helper is missing."), QStringLiteral("No way to run the helper."),
                           QStringLiteral("The helper failed."), true},
                          lcVpnNode);
    // Read once, so the whole peer list is worked out against the same moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A caller without root still gets the other parts; the missing one is explained in both
    // outputs.
    if (::geteuid() != 0) {
        report["node"] = {{"error", "run as root to see the node interface"}};
        lines << QStringLiteral("Node: run as root to see the node interface");
    } else {
        try {
            const QString command = QStringLiteral("diagnostics");
            const ProgramOutcome diagnostics = co_await helper.run(command, {});
            // Output that is not JSON, or is JSON but not an object, raises an exception here and
            // is reported by the catch below as an unavailable status.
            const std::optional<json::Json> parsed = json::parseUntrusted(diagnostics.standardOutput.toStdString());
            if (!parsed || !parsed->is_object()) {
                throw std::runtime_error("the helper's diagnostics are unreadable");
            }
            const json::Json *health = json::find(*parsed, {"status"});
            // Stands in when the helper sends no status object, so the reads below find an object
            // and use their defaults. It is a named variable because the reference after it may be
            // bound to it and is used to the end of this block.
            const json::Json noHealth = json::Json::object();
            const json::Json &exit = health != nullptr && health->is_object() ? *health : noHealth;
            // Whether the interface is up is judged by the kernel having counters for it, not by
            // the helper's answer. Without counters the peer list stays empty, whatever the
            // diagnostics contain.
            const bool present = kernelInterfaceCounters(linux_node::interfaceName).has_value();
            const json::OrderedJson peers = present ? peersFrom(*parsed, now) : json::OrderedJson::array();
            report["node"] = {{"interface", linux_node::interfaceName.toStdString()}, {"up", present}, {"peers", peers}};
            lines << QStringLiteral("Node interface %1: %2").arg(linux_node::interfaceName, present ? QStringLiteral("up") : QStringLiteral("down"));
            for (const auto &peer : peers) {
                const QString key = QString::fromStdString(peer.at("public_key").get<std::string>());
                // The age may be absent or not a number; the text then says "never" instead of
                // failing on the conversion.
                const auto age = peer.find("handshake_age_seconds");
                // Text lines show the first 12 characters of the key to stay short; the JSON
                // report carries the peer entries as peersFrom() made them.
                lines << QStringLiteral("  peer %1: handshake %2, received %3, sent %4")
                             .arg(key.left(12) + QStringLiteral("…"),
                                  age != peer.end() && age->is_number() ? node_status::ageText(age->get<qint64>()) : QStringLiteral("never"),
                                  node_status::bytesText(peer.value("received_bytes", qint64(0))),
                                  node_status::bytesText(peer.value("sent_bytes", qint64(0))));
            }
            // The same reading and sentences as this machine's device page in the app.
            const ExitHealth exitHealth = ExitHealth::fromJson(exit);
            const bool enabled = exitHealth.enabled;
            const QStringList warnings = node_status::exitWarnings(exitHealth);
            // The sentences are copied into the report before the test for an enabled exit, so
            // JSON readers get them in both cases, while the text lists them just for an enabled
            // exit.
            json::OrderedJson warningList = json::OrderedJson::array();
            for (const QString &warning : warnings) {
                warningList.push_back(warning.toStdString());
            }
            report["exit"] = {{"enabled", enabled},
                              {"healthy", json::boolOr(exit, "healthy", false)},
                              {"nat_configured", exitHealth.natConfigured},
                              {"forward_rules_configured", exitHealth.forwardRulesConfigured},
                              {"ip_forward_enabled", exitHealth.ipForwardEnabled},
                              {"error_reason", exitHealth.errorReason.toStdString()},
                              {"warnings", warningList}};
            if (!enabled) {
                lines << QStringLiteral("Exit: not enabled");
            } else {
                // The error reason goes at the very end after a colon, and an empty one leaves no
                // trace: "IP forwarding" and the closing bracket then end the line.
                lines << QStringLiteral("Exit: %1 (NAT %2, forwarding rules %3, IP forwarding %4)%5")
                             .arg(json::boolOr(exit, "healthy", false) ? QStringLiteral("healthy") : QStringLiteral("NOT healthy"),
                                  yesNo(json::boolOr(exit, "nat_configured", false)),
                                  yesNo(json::boolOr(exit, "forward_rules_configured", false)),
                                  yesNo(json::boolOr(exit, "ip_forward_enabled", false)),
                                  json::textOr(exit, "error_reason", QString()).isEmpty()
                                      ? QString()
                                      : QStringLiteral(": ") + json::textOr(exit, "error_reason", QString()));
                for (const QString &warning : warnings) {
                    lines << QStringLiteral("  ") + warning;
                }
            }
        } catch (const std::exception &e) {
            // Replaces what the try may already have stored under "node", so an interface entry
            // and an error do not stand side by side.
            report["node"] = {{"error", userMessageOf(e).toStdString()}};
            lines << QStringLiteral("Node: the helper's status is unavailable: %1").arg(userMessageOf(e));
        }
    }

    // The two requests below have a try of their own, so a failing bridge does not hide the
    // auto-connect state.
    if (device && authenticated) {
        try {
            const QString path = apiPath(QStringLiteral("/devices/{}/bridge"), {device->id});
            const json::Json bridge = co_await api->get(path);
            const BridgeState state = BridgeState::fromJson(bridge);
            // The partner is null in the report when there is no pair, also while the bridge is
            // on; the text then says "none".
            report["bridge"] = {{"enabled", state.enabled},
                                {"partner", state.pair ? json::OrderedJson(state.pair->deviceName.toStdString()) : json::OrderedJson(nullptr)},
                                {"connection_type", bridge::wireValue(state.connectionType).toStdString()}};
            lines << (state.enabled ? QStringLiteral("Bridge: on, partner %1, via %2 (the bridge's traffic is not carried by this program)")
                                          .arg(state.pair ? QStringLiteral("\"%1\"").arg(state.pair->deviceName) : QStringLiteral("none"),
                                               bridge::wireValue(state.connectionType))
                                    : QStringLiteral("Bridge: off"));
        } catch (const std::exception &e) {
            lines << QStringLiteral("Bridge: unavailable: %1").arg(userMessageOf(e));
        }
        try {
            const std::optional<AutoConnectTarget> target = co_await AutoConnectKeeper::fetchTarget(api, device->id);
            json::OrderedJson autoConnect = {{"target", target ? json::OrderedJson{{"id", target->id.toStdString()}, {"name", target->deviceName.toStdString()}}
                                                               : json::OrderedJson(nullptr)}};
            QString line = target ? QStringLiteral("Auto-connect: to \"%1\"").arg(target->deviceName) : QStringLiteral("Auto-connect: none");
            // Asked from the kernel whether or not a target is set, so a tunnel that is up without
            // a target is shown too.
            if (const std::optional<VpnTransferStats> counters = kernelInterfaceCounters(linux_tunnel::interfaceName)) {
                autoConnect["tunnel"] = {{"interface", linux_tunnel::interfaceName.toStdString()},
                                         {"received_bytes", counters->downloadBytes},
                                         {"sent_bytes", counters->uploadBytes}};
                line += QStringLiteral(", tunnel %1 up (received %2, sent %3)")
                            .arg(linux_tunnel::interfaceName, node_status::bytesText(counters->downloadBytes),
                          node_status::bytesText(counters->uploadBytes));
            } else {
                // Null tells JSON readers that no tunnel interface was found. The text mentions
                // that only when there is a target, since without one no tunnel is expected.
                autoConnect["tunnel"] = nullptr;
                line += target ? QStringLiteral(", no tunnel up") : QString();
            }
            report["auto_connect"] = autoConnect;
            lines << line;
        } catch (const std::exception &e) {
            lines << QStringLiteral("Auto-connect: unavailable: %1").arg(userMessageOf(e));
        }
    }
    // One of the two forms is printed, after the gathering has ended, so standard output holds
    // either a single JSON document or the plain lines.
    if (asJson) {
        std::cout << report.dump(2) << std::endl;
    } else {
        for (const QString &line : lines) {
            say(line);
        }
    }
    // Scripts and monitoring tell a node that cannot serve until a person acts by the exit code.
    if (std::holds_alternative<AuthStateError>(auth->state())) {
        // A sign-in that could not be checked is a failure (1), kept apart from the 3 below:
        // trying again later may succeed without anyone signing in.
        co_return exitFailed;
    }
    // The conditions are joined before the choice is made. Signed in with a stored id that was not
    // revoked gives 0; signed in without an id gives 3, and so does a revoked device.
    co_return authenticated && deviceId && !revoked ? 0 : exitNotReady;
}

} // namespace

NodeCommand statusCommand() {
    // Declared without a value name, which makes it a plain flag: it is asked for with isSet() and
    // takes no argument.
    const QCommandLineOption asJson(QStringLiteral("json"), QString());
    return {QStringLiteral("status"),
            {asJson},
            QStringLiteral("  status [--json]                        account, device, node, exit and auto-connect state\n"
                           "                                         (exit status 3: not signed in, not registered or revoked)\n"),
            [](NodeProgram &program, const QCommandLineParser &parser) {
                // waitFor() runs an event loop until the report is printed, and its result becomes
                // the exit code of the program.
                return QCoro::waitFor(status(program, parser.isSet(QStringLiteral("json"))));
            }};
}

} // namespace tarnvale::node
