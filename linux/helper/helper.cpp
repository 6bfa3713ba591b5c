/*
 * Turns the command line into one handler call and an exit status. runMain builds the logger, the
 * executor, the runner and the context, then runHelper looks up the first argument in a fixed
 * table and passes the others on. Between the lookup and the handler, runLocked takes the lock
 * named in the table row. Failures of the lookup, the lock and the handler all come back as a
 * filled Status and share one reporting path.
 */
#include "helper.h"

#include "client.h"
#include "exit_node.h"
#include "run_lock.h"
#include "status.h"
#include "text.h"
#include "wg_config.h"

#include <cstdlib>
#include <net/if.h>
#include <iostream>

namespace tarnvale::helper {

namespace {

using Handler = Status (*)(Context &, const std::vector<std::string> &);

// Which lock a command holds while it runs: commands of one kind read and write the same
// records, so they run one at a time; the read-only reports take none.
enum class Lock { None, Node, Client };

struct CommandEntry {
    const char *name;
    Handler handler;
    const char *usage;
    Lock lock;
};

// Two rows may share a handler, which is how an alias is made. A command that changes records
// needs the lock of its kind here, because runLocked goes by this column alone.
constexpr CommandEntry kCommands[] = {
    {"sync-node", commandSyncNode, "(re)start the node interface from a config file", Lock::Node},
    {"teardown-node", commandTeardownNode, "stop the node interface and forget all state", Lock::Node},
    {"enable-exit-node", commandEnableExitNode, "install exit-node routing, NAT and forwarding", Lock::Node},
    {"disable-exit-node", commandDisableExitNode, "remove what enable-exit-node installed", Lock::Node},
    {"status", commandStatus, "report the exit node's health", Lock::None},
    {"get-exit-node-status", commandStatus, "same as status", Lock::None},
    {"node-peers", commandNodePeers, "report the node interface's peers: key, handshake, bytes", Lock::None},
    {"diagnostics", commandDiagnostics, "collect raw command outputs", Lock::None},
    {"collect-diagnostics", commandDiagnostics, "same as diagnostics", Lock::None},
    {"validate-nat", commandValidateNat, "check the NAT rule set", Lock::None},
    {"validate-forwarding", commandValidateForwarding, "check forwarding", Lock::None},
    {"client-up", commandClientUp, "bring the client tunnel up from a config file", Lock::Client},
    {"client-down", commandClientDown, "take the client tunnel down", Lock::Client},
    {"client-status", commandClientStatus, "report the client tunnel's handshake and byte counts", Lock::Client},
    {"detect-outbound-interface", commandDetectOutboundInterface, "name the default-route interface", Lock::None},
};

Status runLocked(Context &ctx, const CommandEntry &entry, const std::vector<std::string> &args)
{
    if (entry.lock == Lock::None) return entry.handler(ctx, args);
    // The lock object lives until the function returns, so it covers the whole handler call. If it
    // cannot be had, the handler does not run.
    auto lock = RunLock::acquire(entry.lock == Lock::Client ? ctx.clientStateDir : ctx.nodeStateDir);
    if (!lock.ok()) return lock.error();
    return entry.handler(ctx, args);
}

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
    // The loop goes on after a match, so with a repeated name the last row would count; keep the
    // names distinct.
    for (const auto &c : kCommands) {
        if (name == c.name) entry = &c;
    }
    if (entry != nullptr) {
        result = runLocked(ctx, *entry, rest);
    } else {
        // The usage line is printed at once, while the message takes the common error path below
        // and ends in status 1, not 2.
        ctx.err << kUsage << '\n';
        result = Error("unknown command " + quote(name));
    }

    // Output is flushed before the error is written, so a partial report appears ahead of the
    // message when both streams go to one terminal.
    ctx.out.flush();
    // A filled Status means failure and an empty one success, the reverse of what a plain truth
    // test suggests.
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
    // A value that is not accepted leads to a log line and the run goes on. The line names the
    // variable but does not repeat its value.
    if (const char *userspace = std::getenv(kUserspaceImplementationVar);
        userspace != nullptr && !isAcceptedUserspaceImplementation(userspace))
        log.log(std::string("ignoring ") + kUserspaceImplementationVar +
                ": not a program name found on " + ProcessExecutor::kSearchPath);
    // The deadline starts with the run; every program started after this is bound by it.
    ProcessExecutor executor(std::chrono::steady_clock::now() + ProcessExecutor::kRunDeadline);
    // The order matters: the runner is built on the executor and the logger, and the context on
    // the runner, logger and state. Locals are destroyed in reverse, so the context goes before
    // what it was built on.
    CommandRunner runner(executor, log);
    StateStore state;
    Context ctx{runner, log, state, std::cout, std::cerr, "/proc/sys/net/ipv4/ip_forward",
                defaultConfigCopyBase()};
    // if_nametoindex gives 0 when no interface has the name.
    ctx.interfaceIndexOf = [](const std::string &name) { return ::if_nametoindex(name.c_str()); };
    return runHelper(ctx, args);
}

} // namespace tarnvale::helper
