// The state file's bytes, modes and loading rules, and the JSON output encoding.
#include "helper_fixture.h"
#include "json_output.h"
#include "state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnvale::helper::testing {
namespace {

using std::chrono::system_clock;

// Builds a time from seconds since the epoch plus nanoseconds. The cast is needed because the
// clock's own tick may be coarser than a nanosecond, and such a conversion is not implicit.
// 1714564800 is noon UTC on 1 May 2024, the base of the times in these tests.
system_clock::time_point at(long long seconds, long long nanos)
{
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(StateTime, Rfc3339UtcTrimsFractionalZeros)
{
    EXPECT_EQ(formatRfc3339Utc(at(1714564800, 0)), "2024-05-01T12:00:00Z");
    EXPECT_EQ(formatRfc3339Utc(at(1714564800, 500000000)), "2024-05-01T12:00:00.5Z");
    EXPECT_EQ(formatRfc3339Utc(at(1714564800, 123456789)), "2024-05-01T12:00:00.123456789Z");
    // 120000 ns is .000120000 in nine digits. The four zeros at the end go, the three after the
    // point must stay or the value would change.
    EXPECT_EQ(formatRfc3339Utc(at(1714564800, 120000)), "2024-05-01T12:00:00.00012Z");
}

class StateFileTest : public HelperFixture {};

TEST_F(StateFileTest, SavedFileHoldsOnlySetFieldsInOrderWithoutTrailingNewline)
{
    ExitNodeState s;
    s.vpnIf = "TarnvaleNode";
    s.configPath = "/home/u/.local/share/tarnvale/TarnvaleNode.conf";
    s.updatedAt = at(1714564800, 500000000);
    saveState(s);
    // The fields left empty or false do not appear at all, and the comparison covers every byte,
    // including the missing newline after the brace.
    EXPECT_EQ(stateText(), "{\n"
                           "  \"vpn_if\": \"TarnvaleNode\",\n"
                           "  \"config_path\": \"/home/u/.local/share/tarnvale/TarnvaleNode.conf\",\n"
                           "  \"updated_at\": \"2024-05-01T12:00:00.5Z\"\n"
                           "}");

    ExitNodeState full;
    full.vpnIf = "a";
    full.wanIf = "b";
    full.clientCidr = "c";
    full.configPath = "d";
    full.physicalIp = "e";
    full.breakoutGateway = "f";
    full.breakoutSource = "g";
    full.preferLocalExitBreakout = true;
    full.originalIpForward = "0";
    full.managedIpForward = true;
    full.updatedAt = at(1714564800, 0);
    // With all of these fields set, the order is fixed too. original_ip_forward is written as a
    // string and managed_ip_forward as a boolean, so the two are not interchangeable for a reader.
    EXPECT_EQ(encodeState(full),
              "{\n  \"vpn_if\": \"a\",\n  \"wan_if\": \"b\",\n  \"client_cidr\": \"c\",\n"
              "  \"config_path\": \"d\",\n  \"physical_ip\": \"e\",\n  \"breakout_gateway\": \"f\",\n"
              "  \"breakout_source\": \"g\",\n  \"prefer_local_exit_breakout\": true,\n"
              "  \"original_ip_forward\": \"0\",\n  \"managed_ip_forward\": true,\n"
              "  \"updated_at\": \"2024-05-01T12:00:00Z\"\n}");
}

TEST_F(StateFileTest, FileIsPrivateAndItsNewDirectoriesAreWorldReadable)
{
    ::umask(077); // the modes must not depend on the caller's umask
    // Under this umask a plain mkdir with mode 0755 would give 0700, so the expected 0755 below is
    // reached only if the mode is set regardless of the umask.
    saveState(ExitNodeState{});
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string stateDir = std::filesystem::path(statePath).parent_path();
    ASSERT_EQ(::stat(stateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing but the file is left in the directory (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stateDir), {}), 1);
}

TEST_F(StateFileTest, LoadingIsLenientAboutBrokenFiles)
{
    auto missing = store->loadRaw();
    ASSERT_TRUE(missing.ok());
    // No file means an empty state and not an error, so callers need no check of their own before
    // the first save.
    EXPECT_EQ(missing.value(), ExitNodeState{});

    std::filesystem::create_directories(std::filesystem::path(statePath).parent_path());
    struct Case {
        std::string text;
        bool parses;
        std::string vpnIf;
    };
    // Unknown keys are ignored and null counts as unset, but one field of the wrong type or an
    // unreadable time rejects the whole file, even beside a good vpn_if. The last row is valid
    // JSON with an unknown key, which the second row accepts, so what refuses it is its size:
    // 65536 filler bytes plus the rest.
    const std::vector<Case> cases = {
        {"{}", true, ""},
        {R"({"vpn_if":"wg9","unknown":[1,2],"updated_at":"2024-05-01T12:00:00Z"})", true, "wg9"},
        {R"({"vpn_if":null})", true, ""},
        {"not json", false, ""},
        {"", false, ""},
        {"[]", false, ""},
        {R"({"vpn_if":5})", false, ""},
        {R"({"vpn_if":"wg9","managed_ip_forward":"yes"})", false, ""},
        {R"({"vpn_if":"wg9","updated_at":5})", false, ""},
        {R"({"vpn_if":"wg9","updated_at":"yesterday"})", false, ""},
        {R"({"vpn_if":"wg9","updated_at":"2024-05-01T12:00:00.123456789Z"})", true, "wg9"},
        {R"({"vpn_if":"wg9","pad":")" + std::string(64 * 1024, 'x') + "\"}", false, ""},
    };
    for (const auto &c : cases) {
        writeFile(statePath, c.text);
        auto r = store->loadRaw();
        EXPECT_EQ(r.ok(), c.parses) << c.text.substr(0, 80);
        // Emptied for each row, so the search below sees only what load() logs for this text.
        err.str("");
        // loadRaw() reports the error, while load() logs it and goes on with an empty state.
        EXPECT_EQ(store->load(*logger).vpnIf, c.vpnIf) << c.text.substr(0, 80);
        EXPECT_EQ(err.str().find("ignoring state file") != std::string::npos, !c.parses) << c.text.substr(0, 80);
    }

    // A link or a directory in the file's place is not followed or read.
    const std::string other = dir + "/other.json";
    // The link's target is a state that would load, so a refusal can only come from the link
    // itself.
    writeFile(other, R"({"vpn_if":"wg9"})");
    std::filesystem::remove(statePath);
    std::filesystem::create_symlink(other, statePath);
    EXPECT_FALSE(store->loadRaw().ok());
    EXPECT_EQ(store->load(*logger).vpnIf, "");
    std::filesystem::remove(statePath);
    std::filesystem::create_directory(statePath);
    EXPECT_FALSE(store->loadRaw().ok());
}

// A state read and saved again keeps its bytes, so an enable that failed can put back the
// file it started from as it was.
TEST_F(StateFileTest, UpdatedAtIsReadSoAStateSavedAgainIsUnchanged)
{
    std::filesystem::create_directories(std::filesystem::path(statePath).parent_path());
    const std::string text = "{\n  \"vpn_if\": \"wg9\",\n  \"updated_at\": \"2024-05-01T12:00:00.123456789Z\"\n}";
    writeFile(statePath, text);
    // Reading and writing must both keep all nine digits, or the bytes would differ.
    saveState(loadState());
    EXPECT_EQ(stateText(), text);

    for (const std::string time : {"2024-05-01T14:30:00.5+02:30", "2024-05-01T11:00:00.5-01:00"}) {
        writeFile(statePath, R"({"updated_at":")" + time + "\"}");
        // Both offsets lead to the same instant: 14:30 less 2:30 and 11:00 plus 1:00 are each
        // 12:00 UTC.
        EXPECT_EQ(loadState().updatedAt, at(1714564800, 500000000)) << time;
    }
    // Beyond what the clock holds: still a valid file, the time is just not kept.
    for (const std::string time : {"9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00-23:59"}) {
        writeFile(statePath, R"({"vpn_if":"wg9","updated_at":")" + time + "\"}");
        const auto s = store->loadRaw();
        ASSERT_TRUE(s.ok()) << time;
        EXPECT_EQ(s.value().vpnIf, "wg9");
        // The time falls back to the default value while vpn_if survives, unlike a malformed time
        // such as "yesterday", which rejects the file.
        EXPECT_EQ(s.value().updatedAt, system_clock::time_point{}) << time;
    }
}

TEST_F(StateFileTest, RemovingAMissingFileSucceeds)
{
    // remove() returns an optional error, so no value means success.
    EXPECT_FALSE(store->remove().has_value());
    saveState(ExitNodeState{});
    EXPECT_FALSE(store->remove().has_value());
    EXPECT_FALSE(stateExists());
}

TEST(JsonOutput, TwoSpaceIndentEscapedMarkupAndOneNewline)
{
    // ordered_json keeps the order of insertion, so "b" must come out before "a". The plain json
    // type would sort the keys.
    nlohmann::ordered_json j;
    j["b"] = "<a href=\"x\">&</a>";
    j["a"] = nlohmann::ordered_json{{"n", 1}, {"t", true}};
    // A lone 0xff is not valid UTF-8, on which the library's dump() throws by default. The output
    // is expected to hold the replacement character U+FFFD instead, the bytes ef bf bd.
    j["bytes"] = std::string("ok\xff");
    std::ostringstream out;
    writeJson(out, j);
    EXPECT_EQ(out.str(), "{\n"
                         "  \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
                         "  \"a\": {\n"
                         "    \"n\": 1,\n"
                         "    \"t\": true\n"
                         "  },\n"
                         "  \"bytes\": \"ok\xef\xbf\xbd\"\n"
                         "}\n");
}

} // namespace
} // namespace tarnvale::helper::testing
