// Flag parsing, value checks and text helpers.
#include "flags.h"
#include "text.h"
#include "validate.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnvale::helper {
namespace {

// Builds a fresh set for each case, so a value parsed in one case cannot leak into the next. The
// name given here is also the prefix that the refused cases expect on their error text.
FlagSet enableFlags()
{
    FlagSet f("enable-exit-node");
    f.addText("vpn-if", "vpn interface name");
    f.addText("client-cidr", "client subnet to egress");
    f.addBool("prefer-local-exit-breakout", "breakout");
    return f;
}

// Every expected field is compared in each case, so a flag missing from `args` must read as empty
// or false. `rest` holds what the parser left unread, including flags that come after the stop.
struct FlagCase {
    const char *name;
    std::vector<std::string> args;
    std::string vpnIf;
    std::string cidr;
    bool breakout;
    std::vector<std::string> rest;
};

TEST(Flags, AcceptedForms)
{
    // A text flag takes the next argument whatever it looks like, so "--vpn-if --client-cidr" sets
    // the interface to "--client-cidr" and leaves the range empty. A boolean takes a value only
    // after "=", so the argument behind it is still parsed as a flag. A lone "-" stays in the
    // rest, while "--" is dropped from it.
    const std::vector<FlagCase> cases = {
        {"two dashes, next argument", {"--vpn-if", "wg0", "--client-cidr", "10.0.0.0/8"}, "wg0", "10.0.0.0/8", false, {}},
        {"one dash, equals", {"-vpn-if=wg0", "-client-cidr=10.0.0.0/8"}, "wg0", "10.0.0.0/8", false, {}},
        {"value that looks like a flag", {"--vpn-if", "--client-cidr"}, "--client-cidr", "", false, {}},
        {"equals keeps later equals signs", {"--vpn-if=a=b"}, "a=b", "", false, {}},
        {"boolean alone", {"--prefer-local-exit-breakout", "--vpn-if", "x"}, "x", "", true, {}},
        {"boolean with value", {"--prefer-local-exit-breakout=false"}, "", "", false, {}},
        {"boolean true word", {"-prefer-local-exit-breakout=TRUE"}, "", "", true, {}},
        {"stops at first non-flag", {"--vpn-if", "wg0", "extra", "--client-cidr", "x"}, "wg0", "", false, {"extra", "--client-cidr", "x"}},
        {"stops at a lone dash", {"-", "--vpn-if", "x"}, "", "", false, {"-", "--vpn-if", "x"}},
        {"double dash ends flags", {"--", "--vpn-if", "x"}, "", "", false, {"--vpn-if", "x"}},
        {"later value wins", {"--vpn-if", "a", "--vpn-if", "b"}, "b", "", false, {}},
        {"values are not trimmed by the parser", {"--vpn-if", " wg0 "}, " wg0 ", "", false, {}},
    };
    for (const auto &c : cases) {
        FlagSet f = enableFlags();
        std::ostringstream err;
        EXPECT_FALSE(f.parse(c.args, err).has_value()) << c.name;
        EXPECT_EQ(f.text("vpn-if"), c.vpnIf) << c.name;
        EXPECT_EQ(f.text("client-cidr"), c.cidr) << c.name;
        EXPECT_EQ(f.boolean("prefer-local-exit-breakout"), c.breakout) << c.name;
        EXPECT_EQ(f.rest(), c.rest) << c.name;
        EXPECT_EQ(err.str(), "") << c.name;
    }
}

TEST(Flags, RefusedFormsReportMessageAndUsage)
{
    // Each message is only a fragment, because the full text also carries the command name. A
    // request for help comes back as an error too, so it belongs with the refused forms.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--nope"}, "flag provided but not defined: --nope"},
        {{"--vpn-if"}, "flag needs an argument: --vpn-if"},
        {{"--prefer-local-exit-breakout=maybe"}, "invalid boolean value \"maybe\" for --prefer-local-exit-breakout"},
        {{"---vpn-if", "x"}, "bad flag syntax"},
        {{"-=x"}, "bad flag syntax"},
        {{"--help"}, "help requested"},
        {{"-h"}, "help requested"},
    };
    for (const auto &[args, message] : cases) {
        FlagSet f = enableFlags();
        std::ostringstream err;
        auto e = f.parse(args, err);
        ASSERT_TRUE(e.has_value()) << args[0];
        EXPECT_NE(e->text().find(message), std::string::npos) << e->text();
        // rfind from position 0 can match only at the very start, so this checks a prefix.
        EXPECT_EQ(e->text().rfind("enable-exit-node: ", 0), 0u) << e->text();
        EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
        // A flag's description appears only in the usage listing, so finding it shows that the
        // listing was written along with the message.
        EXPECT_NE(err.str().find("client subnet to egress"), std::string::npos) << "usage listing";
    }
}

TEST(Validate, InterfaceNames)
{
    // The last name has 15 characters, the longest Linux allows; the bad list has the same digits
    // with one more.
    for (const char *good : {"eth0", "TarnvaleNode", "wlp2s0", "a", "br-1a2b3c4d5e6f", "x.y_z=+-", "123456789012345"})
        EXPECT_TRUE(isValidInterfaceName(good)) << good;
    // buildRuleset puts these names between double quotes in nft text, so a quote in a name would
    // end the string and let the remainder be read as rules.
    for (const char *bad : {"", "1234567890123456", ".", "..", "eth 0", "eth0\t", "a/b", "a:1", "x\"y",
                            "x'y", "wg0\n", "x\x7f", "x\" ; flush ruleset ; \"",
                            // nft reads these inside a quoted name: a wildcard, an escape.
                            "e*", "*", "eth\\*", "eth\\0", "a@b", "a$b", "a,b", "a{b}", "caf\xc3\xa9",
                            // a program would read these as options
                            "-i2", "-", "--", "--help"})
        EXPECT_FALSE(isValidInterfaceName(bad)) << bad;
}

TEST(Validate, Ipv4AddressesAndRanges)
{
    for (const char *good : {"0.0.0.0", "192.168.1.20", "255.255.255.255"})
        EXPECT_TRUE(isValidIpv4Address(good)) << good;
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                            "1..2.3", "1.2.3.4/32", "::1"})
        EXPECT_FALSE(isValidIpv4Address(bad)) << bad;

    for (const char *good : {"100.64.0.0/10", "100.64.0.9/32", "0.0.0.0/0", "10.0.0.0/8"})
        EXPECT_TRUE(isValidIpv4Cidr(good)) << good;
    for (const char *bad : {"", "100.64.0.0", "100.64.0.0/", "100.64.0.0/33", "100.64.0.0/010",
                            "100.64.0.0/10 drop", "100.64.0.0/10;", "100.64.0.9/10", "fd00::/8",
                            "100.64.0.0/-1"})
        EXPECT_FALSE(isValidIpv4Cidr(bad)) << bad;

    auto e = checkClientCidrFlag("client-cidr", "100.64.0.0/10 drop");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text().rfind("invalid --client-cidr \"100.64.0.0/10 drop\"", 0), 0u) << e->text();

    // Client ranges stop at /8.
    for (const char *good : {"10.0.0.0/8", "100.64.0.0/10", "100.64.0.9/32"})
        EXPECT_TRUE(isValidClientCidr(good)) << good;
    for (const char *bad : {"0.0.0.0/0", "0.0.0.0/1", "100.0.0.0/7", "100.64.0.9/10"})
        EXPECT_FALSE(isValidClientCidr(bad)) << bad;
    e = checkClientCidrFlag("client-cidr", "0.0.0.0/0");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), "invalid --client-cidr \"0.0.0.0/0\": wider than /8 (it would take this machine's own traffic)");
}

TEST(Text, QuoteEscapesWhatWouldHideInAMessage)
{
    EXPECT_EQ(quote("frobnicate"), "\"frobnicate\"");
    EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote("x\ny\t\x01"), "\"x\\ny\\t\\x01\"");
    // These two bytes are valid UTF-8 and pass unchanged; 0xff can never occur in UTF-8, so the
    // next line expects it as an escape.
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
}

TEST(Text, ContainsWordsNeedsWholeWords)
{
    EXPECT_TRUE(containsWords("11000:\tfrom 100.64.0.9 lookup 51820", "from 100.64.0.9"));
    EXPECT_FALSE(containsWords("11000:\tfrom 100.64.0.90 lookup 51820", "from 100.64.0.9"));
    EXPECT_FALSE(containsWords("default dev wg01 scope link", "dev wg0"));
    EXPECT_TRUE(containsWords("x dev wg0", "dev wg0"));
}

} // namespace
} // namespace tarnvale::helper
