// The client tunnel commands against a recording runner: what reaches wg-quick, DNS by what
// the machine has, taking down only what client-up made, and the status JSON.
#include "client.h"
#include "helper_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <sys/stat.h>

namespace tarnvale::helper::testing {
namespace {

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kPeer = "HxweHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE=";
const std::string kClientConfig = "[Interface]\nPrivateKey = " + kKey +
                                  "\nAddress = 100.64.0.9/32\nDNS = 100.64.0.53, 1.1.1.1, mesh.internal\n\n[Peer]\n"
                                  "PublicKey = " + kPeer +
                                  "\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n";
const std::string kWithoutDns = "[Interface]\nPrivateKey = " + kKey +
                                "\nAddress = 100.64.0.9/32\n\n[Peer]\nPublicKey = " + kPeer +
                                "\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = 25\n";

class ClientTest : public HelperFixture {
protected:
    void SetUp() override
    {
        HelperFixture::SetUp();
        ctx->clientStateDir = dir + "/client";
        ctx->hasProgram = [this](const std::string &name) { return installed.count(name) > 0; };
        ctx->resolvedRunning = [this] { return resolved; };
        std::filesystem::create_directories(dir + "/cfg");
        configPath = dir + "/cfg/TarnvaleClient.conf";
        writeFile(configPath, kClientConfig);
    }

    int up() { return run({"client-up", "--config", configPath, "--vpn-if", "TarnvaleClient"}); }
    [[nodiscard]] std::string record() const { return dir + "/client/TarnvaleClient.conf"; }

    std::set<std::string> installed;
    bool resolved = false;
    std::string configPath;
};

TEST_F(ClientTest, UpHandsWgQuickTheCheckedTextWithoutDnsAndAppliesDnsByWhatTheMachineHas)
{
    struct Case {
        const char *what;
        std::set<std::string> programs;
        bool resolved;
        std::vector<std::string> dnsCalls;
        std::string resolvconfInput;
    };
    const std::vector<Case> cases = {
        {"systemd-resolved", {"resolvectl", "resolvconf"}, true,
         {"resolvectl dns TarnvaleClient 100.64.0.53 1.1.1.1", "resolvectl domain TarnvaleClient ~. mesh.internal"}, ""},
        {"resolvectl without the daemon falls to resolvconf", {"resolvectl", "resolvconf"}, false,
         {"resolvconf -a tun.TarnvaleClient -m 0 -x"}, "nameserver 100.64.0.53\nnameserver 1.1.1.1\nsearch mesh.internal\n"},
        {"neither", {}, false, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        exec.calls.clear();
        err.str("");
        installed = c.programs;
        resolved = c.resolved;
        scriptLink(exec, "TarnvaleClient", "absent");
        std::string handed;
        exec.onRun = [&](const std::string &line) {
            if (line == "wg-quick up " + record()) handed = readFile(record());
        };
        ASSERT_EQ(up(), 0) << err.str();
        EXPECT_EQ(handed, kWithoutDns);
        struct stat st {};
        ASSERT_EQ(::stat(record().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((dir + "/client").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        std::vector<std::string> dnsCalls;
        std::string input;
        for (const auto &call : exec.calls) {
            if (call.line.rfind("resolv", 0) == 0) dnsCalls.push_back(call.line);
            if (call.hasInput) input = call.input;
        }
        EXPECT_EQ(dnsCalls, c.dnsCalls);
        EXPECT_EQ(input, c.resolvconfInput);
        if (c.dnsCalls.empty()) {
            EXPECT_NE(err.str().find("dns servers left out"), std::string::npos);
        }

        // Down undoes the resolvconf registration, not the per-link one that goes with the link.
        exec.calls.clear();
        scriptLink(exec, "TarnvaleClient", "wireguard");
        ASSERT_EQ(run({"client-down", "--vpn-if", "TarnvaleClient"}), 0) << err.str();
        EXPECT_TRUE(exec.ran("wg-quick down " + record()));
        EXPECT_EQ(exec.ran("resolvconf -d tun.TarnvaleClient -f"), c.dnsCalls.size() == 1);
        EXPECT_FALSE(std::filesystem::exists(record()));
    }
}

TEST_F(ClientTest, FailuresTakeDownWhatTheRunStarted)
{
    installed = {"resolvconf"};
    scriptLink(exec, "TarnvaleClient", "absent");
    exec.replies["wg-quick up " + record()] = {"RTNETLINK answers: Operation not supported", 1};
    EXPECT_EQ(up(), 1);
    EXPECT_NE(err.str().find("wg-quick failed: exit status 1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(record()));

    // DNS refused after the tunnel came up: the tunnel goes again.
    exec.replies.erase("wg-quick up " + record());
    exec.replies["resolvconf -a tun.TarnvaleClient -m 0 -x"] = {"resolvconf: Error: /etc/resolv.conf isn't a symlink", 1};
    exec.calls.clear();
    EXPECT_EQ(up(), 1);
    EXPECT_TRUE(exec.ran("wg-quick down " + record()));
    EXPECT_TRUE(exec.ran("resolvconf -d tun.TarnvaleClient -f"));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(ClientTest, BadFlagsAndConfigsAreRefusedBeforeAnythingRuns)
{
    std::filesystem::create_directories(dir + "/cfg/hook");
    std::filesystem::create_directories(dir + "/cfg/link");
    writeFile(dir + "/cfg/other.conf", kClientConfig);
    writeFile(dir + "/cfg/hook/TarnvaleClient.conf", kClientConfig + "PostUp = touch /tmp/pwned\n");
    std::filesystem::create_symlink(configPath, dir + "/cfg/link/TarnvaleClient.conf");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"client-up", "--vpn-if", "TarnvaleClient"}, "client-up requires --config"},
        {{"client-up", "--config", configPath}, "client-up requires --vpn-if"},
        {{"client-up", "--config", configPath, "--vpn-if", "e*"}, "invalid --vpn-if \"e*\""},
        {{"client-up", "--config", dir + "/cfg/other.conf", "--vpn-if", "TarnvaleClient"}, "its file name must be TarnvaleClient.conf"},
        {{"client-up", "--config", dir + "/cfg/hook/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "hooks (shell commands) are not allowed"},
        {{"client-up", "--config", dir + "/cfg/link/TarnvaleClient.conf", "--vpn-if", "TarnvaleClient"}, "not a regular file"},
        {{"client-down", "--vpn-if", "a b"}, "invalid --vpn-if"},
        {{"client-status"}, "client-status requires --vpn-if"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(args.back());
        err.str("");
        EXPECT_EQ(run(args), 1);
        EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
    }
    EXPECT_TRUE(exec.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(dir + "/client"));
}

TEST_F(ClientTest, DownAndStatusTouchOnlyTheTunnelClientUpMade)
{
    // Gone is success, and leaves nothing behind.
    scriptLink(exec, "TarnvaleClient", "absent");
    EXPECT_EQ(run({"client-down", "--vpn-if", "TarnvaleClient"}), 0);
    ASSERT_EQ(run({"client-status", "--vpn-if", "TarnvaleClient"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str()),
              nlohmann::json::parse(R"({"vpn_if":"TarnvaleClient","exists":false,"latest_handshake":0,"rx_bytes":0,"tx_bytes":0})"));

    // A WireGuard interface client-up did not make (the node's, say) is left alone.
    scriptLink(exec, "TarnvaleNode", "wireguard");
    EXPECT_EQ(run({"client-down", "--vpn-if", "TarnvaleNode"}), 1);
    EXPECT_NE(err.str().find("client-up did not bring it up"), std::string::npos);
    EXPECT_EQ(run({"client-status", "--vpn-if", "TarnvaleNode"}), 1);
    scriptLink(exec, "eth0", "veth");
    EXPECT_EQ(run({"client-down", "--vpn-if", "eth0"}), 1);
    EXPECT_NE(err.str().find("not a WireGuard interface"), std::string::npos);
    EXPECT_TRUE(exec.linesStartingWith("wg-quick").empty());
    EXPECT_TRUE(exec.linesStartingWith("ip link delete").empty());
}

TEST_F(ClientTest, StatusSumsThePeersAndNeverLogsTheDump)
{
    scriptLink(exec, "TarnvaleClient", "absent");
    ASSERT_EQ(up(), 0);
    scriptLink(exec, "TarnvaleClient", "wireguard");
    exec.replies["wg show TarnvaleClient dump"] = {kKey + "\t" + kPeer + "\t0\toff\n" + kPeer +
                                                   "\t(none)\t203.0.113.7:51820\t100.64.0.0/10\t1714564790\t4120\t9032\t25\n"};
    out.str("");
    ASSERT_EQ(run({"client-status", "--vpn-if", "TarnvaleClient"}), 0) << err.str();
    EXPECT_EQ(out.str(), "{\n  \"vpn_if\": \"TarnvaleClient\",\n  \"exists\": true,\n  \"latest_handshake\": 1714564790,\n"
                         "  \"rx_bytes\": 4120,\n  \"tx_bytes\": 9032\n}\n");
    EXPECT_EQ(err.str().find(kKey), std::string::npos) << "the private key stays out of the log";

    const std::vector<std::pair<std::string, bool>> dumps = {
        {kKey + "\tpub\t0\toff\n", true}, // no peer yet: no handshake, no bytes
        {"", false},
        {kKey + "\tpub\t0\toff\npeer\t(none)\t(none)\t(none)\tsoon\t1\t2\toff\n", false},
        {kKey + "\tpub\t0\toff\npeer\t1\t2\n", false},
    };
    for (const auto &[dump, ok] : dumps) {
        auto parsed = parseWgDump("TarnvaleClient", dump);
        EXPECT_EQ(parsed.ok(), ok) << dump;
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().text().find(kKey), std::string::npos);
        }
    }
}

} // namespace
} // namespace tarnvale::helper::testing
