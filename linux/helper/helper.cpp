#include "helper.h"

#include "client.h"
#include "exit_node.h"
#include "status.h"
#include "text.h"
#include "wg_config.h"

#include <cstdlib>
#include <net/if.h>
#include <iostream>

namespace tarnvale::helper {

namespace {

using Handler = Status (*)(Context &, const std::vector<std::string> &);

struct CommandEntry {
    const char *name;
    Handler handler;
    const char *usage;
};

constexpr CommandEntry kCommands[] = {
    {"sync-node", commandSyncNode, "(re)start the node interface from a config file"},
    {"teardown-node", commandTeardownNode, "stop the node interface and forget all state"},
    {"enable-exit-node", commandEnableExitNode, "install exit-node routing, NAT and forwarding"},
    {"disable-exit-node", commandDisableExitNode, "remove what enable-exit-node installed"},
    {"status", commandStatus, "report the exit node's health"},
    {"get-exit-node-status", commandStatus, "same as status"},
    {"diagnostics", commandDiagnostics, "collect raw command outputs"},
    {"collect-diagnostics", commandDiagnostics, "same as diagnostics"},
    {"validate-nat", commandValidateNat, "check the NAT rule set"},
    {"validate-forwarding", commandValidateForwarding, "check forwarding"},
    {"client-up", commandClientUp, "bring the client tunnel up from a config file"},
    {"client-down", commandClientDown, "take the client tunnel down"},
    {"client-status", commandClientStatus, "report the client tunnel's handshake and byte counts"},
    {"detect-outbound-interface", commandDetectOutboundInterface, "name the default-route interface"},
};

constexpr const char *kUsage = "usage: tarnvale_linux_helper <command> [args]";

} // namespace

int runHelper(Context &ctx, const std::vector<std::string> &args)
{
    if (args.empty()) {
        ctx.err << kUsage << '\n';
        ctx.err.flush();
        return 2;
    }
    const std::string &name = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());

    Status result;
    const CommandEntry *entry = nullptr;
    for (const auto &c : kCommands) {
        if (name == c.name) entry = &c;
    }
    if (entry != nullptr) {
        result = entry->handler(ctx, rest);
    } else {
        ctx.err << kUsage << '\n';
        result = Error("unknown command " + quote(name));
    }

    ctx.out.flush();
    if (result) {
        ctx.log.log("error: " + result->text());
        ctx.err << result->text() << '\n';
        ctx.err.flush();
        return 1;
    }
    return 0;
}

int runMain(int argc, char **argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    Logger log(std::cerr);
    if (const char *userspace = std::getenv(kUserspaceImplementationVar);
        userspace != nullptr && !isAcceptedUserspaceImplementation(userspace))
        log.log(std::string("ignoring ") + kUserspaceImplementationVar +
                ": not a program name found on " + ProcessExecutor::kSearchPath);
    // The deadline starts with the run; every program started after this is bound by it.
    ProcessExecutor executor(std::chrono::steady_clock::now() + ProcessExecutor::kRunDeadline);
    CommandRunner runner(executor, log);
    StateStore state;
    Context ctx{runner, log, state, std::cout, std::cerr, "/proc/sys/net/ipv4/ip_forward",
                defaultConfigCopyBase()};
    ctx.interfaceIndexOf = [](const std::string &name) { return ::if_nametoindex(name.c_str()); };
    return runHelper(ctx, args);
}

} // namespace tarnvale::helper
