// The WireGuard config reader: what it accepts, the canonical text it writes for wg-quick, and
// errors that name a line but never its content (the file may be another root-owned file).
#include "files.h"
#include "wg_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::helper {
namespace {

// Each key has the form of 32 bytes in base64, 44 characters ending in one "=". The three differ,
// so a key written under the wrong name or section would show up in the comparisons.
const std::string kKey1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kKey2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
const std::string kKey3 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

TEST(WgConfig, CanonicalTextOfAcceptedConfigs)
{
    struct Case {
        const char *name;
        std::string text;
        std::string canonical;
    };
    // The layout the app writes comes out unchanged.
    const std::string appLayout = "[Interface]\nPrivateKey = " + kKey1 +
                                  "\nAddress = 100.64.0.1/32, fd7a::1/128\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                                  kKey2 +
                                  "\nEndpoint = relay.example.net:51820\nAllowedIPs = 100.64.0.0/10\nPersistentKeepalive = "
                                  "25\n\n[Peer]\nPublicKey = " +
                                  kKey3 + "\nAllowedIPs = 100.64.0.9/32, 100.64.0.10/32\nPersistentKeepalive = 25\n";
    const std::vector<Case> cases = {
        {"app layout", appLayout, appLayout},
        {"case, blanks, comments and CRLF",
         "# written by hand\r\n  [interface] # node\r\nprivatekey=" + kKey1 + "\r\naddress=100.64.0.1/32 ,fd7a::1/128\r\n\r\n\r\n[PEER]\r\n"
         "publickey = " + kKey2 + "   # the relay\r\nALLOWEDIPS =\r\npersistentkeepalive = off\r\n",
         "[Interface]\nPrivateKey = " + kKey1 + "\nAddress = 100.64.0.1/32, fd7a::1/128\n\n[Peer]\nPublicKey = " + kKey2 +
             "\nAllowedIPs = \nPersistentKeepalive = off\n"},
        {"every other key",
         "[Interface]\nFwMark = 0x1f\nDNS = 1.1.1.1, corp.example\nMTU = 1420\nTable = off\nSaveConfig = false\n"
         "[Peer]\nPublicKey = " + kKey2 + "\nPresharedKey = " + kKey3 + "\nEndpoint = [fd00::1]:51820\n"
         "[Peer]\nPublicKey = " + kKey1 + "\nEndpoint = 192.0.2.1:1\nAllowedIPs = 0.0.0.0/0, ::/0\n",
         "[Interface]\nFwMark = 0x1f\nDNS = 1.1.1.1, corp.example\nMTU = 1420\nTable = off\nSaveConfig = false\n"
         "\n[Peer]\nPublicKey = " + kKey2 + "\nPresharedKey = " + kKey3 + "\nEndpoint = [fd00::1]:51820\n"
         "\n[Peer]\nPublicKey = " + kKey1 + "\nEndpoint = 192.0.2.1:1\nAllowedIPs = 0.0.0.0/0, ::/0\n"},
    };
    for (const auto &c : cases) {
        auto r = canonicalConfig(c.text);
        // A refusal has to end the test here, since the next line takes the value.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.value(), c.canonical) << c.name;
    }
}

TEST(WgConfig, RefusalsNameTheLineAndNeverItsContent)
{
    const std::string head = "[Interface]\nPrivateKey = " + kKey1 + "\n";
    // Comments and blank lines count towards the line number. Hooks are caught in any letter case,
    // and a key that belongs to the other section is reported as unknown. The key ending in "B="
    // has the right length: 43 characters carry 258 bits for 256 bits of key, and "B", with the
    // value 1, sets one of the two spare bits that must be zero. The text with a NUL in it is
    // built with its length, 12, because a plain literal would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"root:$6$hunter2:19000:0:99999:7:::\n", "line 1: not a section header or a key = value line"},
        {"# comment\n\nSecret = hunter2\n", "line 3: key outside a section"},
        {head + "PostUp = hunter2\n", "line 3: hooks (shell commands) are not allowed"},
        {head + "[Peer]\n  preDOWN=hunter2 # x\n", "line 4: hooks (shell commands) are not allowed"},
        {head + "Hunter2 = x\n", "line 3: unknown key"},
        {head + "PublicKey = " + kKey2 + "\n", "line 3: unknown key"},
        {head + "[Peer]\nPrivateKey = " + kKey2 + "\n", "line 4: unknown key"},
        {"[Interface]\nPrivateKey = hunter2\n", "line 2: invalid value"},
        {"[Interface]\nPrivateKey = " + kKey1.substr(0, 42) + "B=\n", "line 2: invalid value"},
        {head + "Address = 10.0.0.1/33\n", "line 3: invalid value"},
        {head + "Address = 10.0.0.1/24, *\n", "line 3: invalid value"},
        {head + "DNS = 1.1.1.1; id\n", "line 3: invalid value"},
        {head + "MTU = 1420\nTable = 1 2\n", "line 4: invalid value"},
        {head + "ListenPort = 65536\n", "line 3: invalid value"},
        {head + "SaveConfig = yes\n", "line 3: invalid value"},
        {head + "[Peer]\nEndpoint = host\n", "line 4: invalid value"},
        {head + "[Peer]\nEndpoint = -x.example:51820\n", "line 4: invalid value"},
        {head + "[Peer]\nEndpoint = [fd00::1]51820\n", "line 4: invalid value"},
        {head + "[Peer]\nEndpoint = 192.0.2.1:0\n", "line 4: invalid value"},
        {head + "[Peer]\nPersistentKeepalive = 1e3\n", "line 4: invalid value"},
        {head + "[Interface]\n", "line 3: a second [Interface] section"},
        {"[Peer]\nPublicKey = " + kKey2 + "\n", "line 1: [Peer] before [Interface]"},
        {head + "[Hunter2]\n", "line 3: unknown section"},
        {head + std::string("Post\0Up = x\n", 12), "line 3: unknown key"},
        {"", "no [Interface] section"},
        {"# only a comment\n", "no [Interface] section"},
    };
    for (const auto &[text, message] : cases) {
        auto r = canonicalConfig(text);
        ASSERT_FALSE(r.ok()) << text;
        // The whole message is compared, so a piece of the refused text, such as "hunter2", cannot
        // slip into it unnoticed.
        EXPECT_EQ(r.error().text(), message) << text;
    }
}

TEST(WgConfig, ClientConfigsLeaveMarkAndTableToTheHelper)
{
    const std::string head = "[Interface]\nPrivateKey = " + kKey1 + "\n";
    // Even "off" and "auto" are refused for a client: what counts is that the key is there, not
    // its value.
    for (const std::string line : {"FwMark = 0x1f", "fwmark = off", "Table = 51820", "TABLE = auto"}) {
        // The same text passes as a node config, so the refusal below comes from the use alone and
        // not from a bad value.
        EXPECT_TRUE(canonicalConfig(head + line + "\n", ConfigUse::Node).ok()) << line;
        auto r = canonicalConfig(head + line + "\n", ConfigUse::Client);
        ASSERT_FALSE(r.ok()) << line;
        EXPECT_NE(r.error().text().find("line 3: "), std::string::npos) << r.error().text();
        EXPECT_NE(r.error().text().find("is set by the helper in a client config"), std::string::npos);
    }
}

// Sizes are checked before reading, so a huge sparse file costs nothing; the reading itself
// runs in a child process under a deadline (the hung mount is a kernel test).
TEST(WgConfig, ReadLimitsBySizeAndUse)
{
    // mkdtemp writes the name it chose over the X's, so this must be an array of its own and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnvale-wgconfig-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string config = "[Interface]\nPrivateKey = " + kKey1 + "\n";
    // Makes a config of exactly `size` bytes by padding a valid one with comments, so that only
    // the size can decide whether it is accepted.
    const auto write = [&](const std::string &sub, std::size_t size) {
        std::filesystem::create_directories(dir + "/" + sub);
        const std::string path = dir + "/" + sub + "/wg0.conf";
        std::string text = config;
        while (text.size() + 32 <= size) text += "# " + std::string(29, 'x') + "\n";
        // The loop adds lines of 32 bytes (2 + 29 + the newline) and leaves a rest of less than
        // 32, which this last line fills: "#", the rest less 2, and a newline. For 65536 bytes the
        // config takes 70 and 2045 lines take 65440, so 26 remain and 24 are "y". A rest of 0 or 1
        // would make the unsigned count wrap round, so a change to the config or the sizes must
        // keep it at 2 or more.
        text += "#" + std::string(size - text.size() - 2, 'y') + "\n";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const std::string exact = write("exact", kMaxClientConfigSize);
    const std::string over = write("over", kMaxClientConfigSize + 1);
    std::filesystem::create_directories(dir + "/sparse");
    const std::string sparse = dir + "/sparse/wg0.conf";
    std::ofstream(sparse) << config;
    // Growing the file this way adds a hole instead of data: it is one byte over the node limit in
    // length but takes hardly any disk space.
    std::filesystem::resize_file(sparse, kMaxNodeConfigSize + 1);

    struct Case {
        std::string path;
        ConfigUse use;
        std::string error; // empty: accepted
    };
    // The two files around the client limit differ by one byte, so the limit itself is still
    // allowed, and the larger one passes as a node config because that use has its own limit. No
    // file named -i2.conf exists, yet the error is about its name, so the name is judged before
    // the file is looked for.
    const std::vector<Case> cases = {
        {exact, ConfigUse::Client, ""},
        {over, ConfigUse::Client, "larger than 65536 bytes"},
        {over, ConfigUse::Node, ""},
        {sparse, ConfigUse::Node, "larger than 16777216 bytes"},
        {dir + "/missing/wg0.conf", ConfigUse::Client, "No such file or directory"},
        {dir + "/-i2.conf", ConfigUse::Node, "its file name must be an interface name followed by .conf"},
    };
    for (const auto &c : cases) {
        auto r = CheckedConfig::read(c.path, c.use);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
            // The text handed back is the canonical one, so all the padding is gone and only the
            // small config is left.
            EXPECT_EQ(r.value().text, config);
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        }
    }

    // What the reading child finds comes back whole, errors included.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The answer must be about the kind of file, not about the 20 seconds running out.
    auto fifo = readRegularFileWithin(dir + "/fifo", 100, std::chrono::seconds(20));
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().text(), "not a regular file");
    // The length is given because the NUL after "a" would otherwise end the string. All five bytes
    // must come back from the child, so the contents cannot be passed on as a C string.
    std::ofstream(dir + "/bin", std::ios::binary) << std::string("a\0b!+", 5);
    auto bin = readRegularFileWithin(dir + "/bin", 100, std::chrono::seconds(20));
    ASSERT_TRUE(bin.ok()) << bin.error().text();
    EXPECT_EQ(bin.value(), std::string("a\0b!+", 5));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tarnvale::helper
