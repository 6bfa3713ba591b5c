/*
 * Sets up the fake machine the helper's commands run against: canned command output in a recording
 * executor, and a temporary directory that holds the state file and the forwarding switch. SetUp
 * builds logger, runner and store in that order and joins them in one Context, run passes that
 * context to the helper, and TearDown deletes the directory. Replies are keyed by the whole
 * command line, so they have to be scripted before run. A hook on the executor links a sysctl
 * command to the switch file.
 */
#include "helper_fixture.h"

#include <cstdlib>

namespace tarnvale::helper::testing {

std::string readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty string, just as an empty file does; stateExists
    // tells the two apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    // The parent directory has to exist already, since an ofstream creates no directories.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void scriptHealthyMachine(RecordingExecutor &exec)
{
    exec.replies["wg show interfaces"] = {"TarnvaleNode\n"};
    exec.replies["ip -o link show dev TarnvaleNode"] = {
        "5: TarnvaleNode: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state "
        "UNKNOWN mode DEFAULT group default qlen 500\\    link/none \n"};
    exec.replies["ip -o link show dev eth0"] = {
        "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT "
        "group default qlen 1000\\    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"};
    const std::string defaults = "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 \n";
    exec.replies["ip -o route show default"] = {defaults};
    exec.replies["ip -o -4 route show default"] = {defaults};
    // Two routes to one address: the peer's plain route and the static one with metric 50 that
    // enabling exit service adds.
    exec.replies["ip -4 route show 100.64.0.9/32"] = {
        "100.64.0.9 dev TarnvaleNode scope link \n"
        "100.64.0.9 dev TarnvaleNode proto static scope link metric 50 \n"};
    exec.replies["nft list table ip tarnvale_exit_nat"] = {
        "table ip tarnvale_exit_nat {\n"
        "\tchain postrouting {\n"
        "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
        "\t\toifname \"eth0\" ip saddr 100.64.0.9 counter packets 0 bytes 0 masquerade\n"
        "\t}\n"
        "}\n"};
    exec.replies["nft list table inet tarnvale_exit_filter"] = {
        "table inet tarnvale_exit_filter {\n"
        "\tchain forward {\n"
        "\t\ttype filter hook forward priority filter; policy drop;\n"
        "\t\tiifname \"TarnvaleNode\" oifname \"eth0\" counter packets 0 bytes 0 accept\n"
        "\t\tiifname \"eth0\" oifname \"TarnvaleNode\" ct state established,related accept\n"
        "\t}\n"
        "}\n"};
    // Rules are tried in rising order, so 11000 sends the client's packets to table 51820 before
    // main at 32766 is asked.
    exec.replies["ip -4 rule show"] = {
        "0:\tfrom all lookup local\n"
        "11000:\tfrom 100.64.0.9 lookup 51820\n"
        "32766:\tfrom all lookup main\n"
        "32767:\tfrom all lookup default\n"};
    exec.replies["ip -4 route show table 51820"] = {"default via 192.168.1.1 dev eth0 src 192.168.1.20 \n"};
}

void scriptLink(RecordingExecutor &exec, const std::string &name, const std::string &kind, bool wgListed)
{
    const std::string query = "ip -d -j link show dev " + name;
    if (kind == "absent") {
        exec.replies[query] = {"Device \"" + name + "\" does not exist.", 1};
    } else {
        // An empty kind leaves out linkinfo altogether instead of giving an empty info_kind.
        const std::string info = kind.empty() ? "" : R"(,"linkinfo":{"info_kind":")" + kind + R"("})";
        exec.replies[query] = {R"([{"ifindex":5,"ifname":")" + name +
                               R"(","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"],"mtu":1420)" + info + "}]\n"};
    }
    // Replaces the whole reply, so a name listed earlier, such as TarnvaleNode, is gone
    // afterwards.
    if (wgListed) exec.replies["wg show interfaces"] = {name + "\n"};
}

void HelperFixture::SetUp()
{
    char tmpl[] = "/tmp/tarnvale-helper-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    statePath = dir + "/var/lib/tarnvale-exit/state.json";
    forwardPath = dir + "/ip_forward";
    setForward("1");
    logger = std::make_unique<Logger>(err);
    runner = std::make_unique<CommandRunner>(exec, *logger);
    store = std::make_unique<StateStore>(statePath);
    ctx = std::make_unique<Context>(Context{*runner, *logger, *store, out, err, forwardPath, dir});
    fixedNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800)) +
               std::chrono::milliseconds(500);
    // Reads the member at each call, so a test can move the clock by assigning fixedNow.
    ctx->now = [this] { return fixedNow; };
    ctx->nodeStateDir = dir + "/node-state";
    ctx->clientStateDir = dir + "/client";
    // sysctl flips the fake switch as the real one would.
    exec.onRun = [this](const std::string &line) {
        const std::string prefix = "sysctl -w net.ipv4.ip_forward=";
        // For a line ending in "ip_forward=1" the rest after the prefix is "1", and the switch
        // file then holds "1" and a newline.
        if (line.rfind(prefix, 0) == 0) setForward(line.substr(prefix.size()));
    };
}

void HelperFixture::TearDown()
{
    // With an error code a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

int HelperFixture::run(const std::vector<std::string> &args)
{
    return runHelper(*ctx, args);
}

} // namespace tarnvale::helper::testing
