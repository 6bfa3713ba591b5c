// The helper killed with SIGKILL at any moment of enable-exit-node or disable-exit-node: the
// commands that follow must put the machine back as it was. Kill points are found, not timed:
// a recorded whole run lists the programs the helper starts and what the machine looks like
// around each, and every distinct state of the machine in that run becomes a point at which
// the helper is killed, right before or right after one of those programs. Wrappers that
// shadow the programs on the helper's search path inside the sandbox do the killing.
#include "kernel_sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <sstream>

namespace tarnvale::helper::testing {
namespace {

// /usr/local/sbin comes first on the helper's search path; a tmpfs there holds a wrapper for
// each program. Only the helper's own children are counted (not those of wg-quick), and logged
// as they start. At the point named in /run/killpoint/at ("before N" or "after N") the wrapper
// kills the helper, with the N-th program not started or just finished. With "record" it notes
// for each program a digest of the state file as the program starts (the helper writes it only
// between programs) and one of the kernel's set-up after it.
const std::string kInstallWrappers = R"SH(
mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
mkdir -p /run/killpoint
real() { PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$1"; }
cat > /run/killpoint/digest <<EOF
#!/bin/sh
if [ "\$1" = state ]; then cat /var/lib/tarnvale-exit/state.json; else
  $(real nft) list ruleset; $(real ip) -4 route show table all; $(real ip) -4 rule show
  cat /proc/sys/net/ipv4/ip_forward; $(real ip) -o link show
fi 2>&1 | md5sum | cut -c1-32
EOF
chmod 755 /run/killpoint/digest
for name in ip nft sysctl wg; do
  cat > "/usr/local/sbin/$name" <<EOF
#!/bin/sh
[ /proc/\$PPID/exe -ef "HELPER" ] || exec "$(real $name)" "\$@"
read n < /run/killpoint/count
n=\$((n + 1))
echo \$n > /run/killpoint/count
echo "$name \$*" >> /run/killpoint/log
read at < /run/killpoint/at
if [ "\$at" = "before \$n" ]; then kill -KILL \$PPID; exit 1; fi
[ "\$at" = record ] && state=\$(/run/killpoint/digest state)
"$(real $name)" "\$@"
rc=\$?
[ "\$at" = record ] && echo "\$state \$(/run/killpoint/digest kernel)" >> /run/killpoint/machine
if [ "\$at" = "after \$n" ]; then kill -KILL \$PPID; fi
exit \$rc
EOF
  chmod 755 "/usr/local/sbin/$name"
done
)SH";

using Args = std::vector<std::string>;

const Args kEnable = {"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "wan0", "--client-cidr",
                      "100.64.0.9/32"};
const Args kEnableBreakout = {"enable-exit-node", "--vpn-if", "TarnvaleNode", "--client-cidr", "100.64.0.0/10",
                              "--prefer-local-exit-breakout"};
// Another range out of another uplink: the earlier breakout must go while the state file still
// names it.
const Args kReEnableBreakout = {"enable-exit-node", "--vpn-if", "TarnvaleNode", "--wan-if", "wan1", "--client-cidr",
                                "100.96.0.0/11", "--prefer-local-exit-breakout"};
const Args kDisable = {"disable-exit-node"};
const Args kTeardown = {"teardown-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"};

std::string joined(const Args &args)
{
    std::string out;
    for (const auto &a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class KillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = KernelSandbox::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        newMachine();
    }

    // A fresh sandbox with an uplink, the node's config, the wrappers and forwarding off.
    void newMachine()
    {
        box = std::make_unique<KernelSandbox>();
        ASSERT_TRUE(box->ok()) << box->error();
        std::string wrappers = kInstallWrappers;
        wrappers.replace(wrappers.find("HELPER"), 6, kHelper);
        const auto r = box->sh("ip link add wan0 type veth peer name wanpeer\n"
                               "ip link set wan0 up\n"
                               "ip addr add 10.9.0.2/24 dev wan0\n"
                               "ip route add default via 10.9.0.1 dev wan0 metric 100\n"
                               "ip link add wan1 type veth peer name wan1peer\n"
                               "ip link set wan1 up\n"
                               "ip addr add 10.8.0.2/24 dev wan1\n"
                               "ip route add default via 10.8.0.1 dev wan1 metric 200\n"
                               "mkdir -p /var/lib/tarnvale-exit /run/wireguard\n" +
                               wrappers);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string key = trim(box->exec({"wg", "genkey"}).out);
        const std::string peer = trim(box->exec({"wg", "pubkey"}, trim(box->exec({"wg", "genkey"}).out) + "\n").out);
        box->writeFile(kNodeConfig, "[Interface]\nPrivateKey = " + key +
                                        "\nAddress = 100.64.0.1/32\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                        peer + "\nAllowedIPs = 100.64.0.9/32\n");
        ASSERT_EQ(trim(box->readFile("/proc/sys/net/ipv4/ip_forward")), "0");
        baseline = snapshot();
    }

    // What anything of ours could leave behind: tables, routes of every table, rules, links,
    // forwarding, the state directory, temporary copies, wireguard-go's sockets and daemons
    // (those still running: the sandbox's PID 1 may not have reaped an exited one yet).
    std::string snapshot() const
    {
        return box
            ->sh("nft list ruleset; ip -4 route show table all; ip -4 rule show; ip -o link show | cut -d: -f2;"
                 "cat /proc/sys/net/ipv4/ip_forward; ls -A /var/lib/tarnvale-exit /run /run/wireguard /tmp;"
                 "ps -e -o stat=,comm= | grep -v '^Z' | grep -c wireguard-go || true")
            .out;
    }

    ProcResult helper(const Args &args) const
    {
        Args full = args;
        full.insert(full.begin(), kHelper);
        return box->exec(full);
    }

    // Runs `args` with the wrappers set to `at` (a kill point, or "record" for a whole run
    // whose first digests are those of the machine before it); returns the programs the
    // helper started.
    std::vector<std::string> runAt(const std::string &at, const Args &args, ProcResult &result) const
    {
        Args full = {"sh", "-c",
                     "cd /run/killpoint && printf %s \"$0\" > at && echo 0 > count && : > log && "
                     "if [ \"$0\" = record ]; then echo \"$(./digest state) $(./digest kernel)\" > machine; fi && "
                     "exec \"$@\"",
                     at, kHelper};
        full.insert(full.end(), args.begin(), args.end());
        result = box->exec(full);
        return lines(box->sh(": > /run/killpoint/at; cat /run/killpoint/log").out);
    }

    struct Scenario {
        const char *name;
        std::vector<Args> first; // run whole after sync-node, before the killed command
        Args killed;
        std::vector<Args> then; // run whole after the kill; the machine must then be as before
    };

    // Kills `s.killed` at each distinct point of a recorded whole run, each time from the same
    // start, and checks the machine after `s.then`.
    void killEverywhere(const Scenario &s)
    {
        const auto runAll = [&](const std::vector<Args> &list, const std::string &when) {
            for (const auto &args : list) {
                const auto r = helper(args);
                if (r.status != 0) return "\"" + joined(args) + "\" " + when + " failed: " + r.err;
            }
            return std::string();
        };
        const auto start = [&]() -> std::string {
            const auto r = helper({"sync-node", "--config", kNodeConfig, "--vpn-if", "TarnvaleNode"});
            if (r.status != 0) return "sync-node failed: " + r.err;
            return runAll(s.first, "before the kill");
        };

        ASSERT_EQ(start(), "") << s.name;
        ProcResult whole;
        const std::vector<std::string> programs = runAt("record", s.killed, whole);
        ASSERT_EQ(whole.status, 0) << s.name << ": " << whole.err;
        // Line 0: the state file and the kernel before the run; line N: the state file as the
        // N-th program started and the kernel after it.
        std::vector<std::pair<std::string, std::string>> machine;
        for (const auto &line : lines(box->readFile("/run/killpoint/machine"))) {
            std::istringstream digests(line);
            std::string state, kernel;
            digests >> state >> kernel;
            machine.emplace_back(state, kernel);
        }
        ASSERT_EQ(machine.size(), programs.size() + 1) << s.name;
        ASSERT_EQ(runAll(s.then, "after the whole run"), "") << s.name;
        ASSERT_EQ(snapshot(), baseline) << s.name << ": a whole run does not put the machine back";

        // A point where the machine looks as at an earlier point (or as before the run) is
        // that point again.
        std::vector<std::pair<std::string, std::string>> points; // kill point, what it follows
        std::set<std::string> seen = {machine[0].first + machine[0].second};
        for (size_t n = 1; n <= programs.size(); ++n) {
            const std::string program = "\"" + programs[n - 1] + "\"";
            if (seen.insert(machine[n].first + machine[n - 1].second).second)
                points.emplace_back("before " + std::to_string(n), "before " + program);
            if (seen.insert(machine[n].first + machine[n].second).second)
                points.emplace_back("after " + std::to_string(n), "after " + program);
        }
        ASSERT_GE(points.size(), 3u) << s.name << ": the wrappers saw too few changes: " << joined(programs);

        for (const auto &[point, follows] : points) {
            const std::string where = std::string(s.name) + ", killed " + follows + " (" + point + ")";
            if (const std::string e = start(); !e.empty()) {
                ADD_FAILURE() << where << ": " << e;
                newMachine();
                continue;
            }
            ProcResult killed;
            const auto ran = runAt(point, s.killed, killed);
            EXPECT_EQ(killed.status, 128 + SIGKILL) << where << ": not killed\n" << killed.err;
            const size_t upTo = std::stoul(point.substr(point.find(' ') + 1));
            EXPECT_EQ(ran, std::vector<std::string>(programs.begin(), programs.begin() + upTo))
                << where << ": the run went another way than the recorded one";
            const std::string e = runAll(s.then, "after the kill");
            const std::string now = snapshot();
            if (!e.empty() || now != baseline) {
                ADD_FAILURE() << where << ": " << e << "\nleft behind:\n"
                              << now << "\ninstead of:\n"
                              << baseline << "\nkilled run's log:\n"
                              << killed.err;
                newMachine(); // the next point starts clean
            }
        }
    }

    std::unique_ptr<KernelSandbox> box;
    std::string baseline;
};

TEST_F(KillTest, KilledEnableIsUndoneByDisableAndTeardown)
{
    killEverywhere({"enable", {}, kEnable, {kDisable, kTeardown}});
    killEverywhere({"enable with breakout", {}, kEnableBreakout, {kDisable, kTeardown}});
}

TEST_F(KillTest, KilledReEnableWithAnotherRangeAndUplinkIsUndoneByDisableAndTeardown)
{
    killEverywhere({"re-enable with another range and uplink", {kEnableBreakout}, kReEnableBreakout, {kDisable, kTeardown}});
}

TEST_F(KillTest, KilledDisableIsFinishedByTheNextDisableOrByTeardown)
{
    killEverywhere({"disable, then disable again", {kEnableBreakout}, kDisable, {kDisable, kTeardown}});
    // The app's own path: a disable that failed is followed by the teardown alone.
    killEverywhere({"disable, then teardown alone", {kEnableBreakout}, kDisable, {kTeardown}});
}

} // namespace
} // namespace tarnvale::helper::testing
