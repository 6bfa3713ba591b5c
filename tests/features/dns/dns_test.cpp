// DNS entry records and the add dialog's checks as tables; the holder against the dev backend.
#include "features/dns/models/dns_entry.h"
#include "features/dns/providers/dns_provider.h"
#include "features/dns/screens/dns_entries_view_model.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

using testing::await;

// A null is_shared reads as false, and a created_at that cannot be parsed becomes the now passed
// in; a fixed now keeps that comparison exact. A missing required key or a value of the wrong type
// throws instead of getting a default.
TEST(DnsRecords, ReadStrictlyWithDefaults) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    const DnsEntry bare = DnsEntry::fromJson(json::Json::parse(R"({"id":"d1","hostname":"nas.home","ip_address":"10.0.0.2",
                                                                   "is_shared":null,"created_at":"soon"})"), now);
    EXPECT_FALSE(bare.isShared);
    EXPECT_EQ(bare.createdAt, now) << "an unreadable time is now";
    // One fault each: no id, no hostname, a number as the address, text as is_shared, and an array
    // where an object belongs. Together with the null above, the fourth shows that a non-boolean
    // is_shared is refused, not read as false.
    for (const char *bad : {R"({"hostname":"a","ip_address":"b"})", R"({"id":"d","ip_address":"b"})",
                            R"({"id":"d","hostname":"a","ip_address":7})", R"({"id":"d","hostname":"a","ip_address":"b","is_shared":"yes"})",
                            "[]"}) {
        EXPECT_THROW(DnsEntry::fromJson(json::Json::parse(bad), now), json::FormatError) << bad;
    }
}

// Both checks return the error text, or nullopt when the input passes. Blank input has its own
// message, so it must be recognised before the address is split into parts.
TEST(DnsRecords, AddDialogChecks) {
    const QString invalid = QStringLiteral("Enter a valid IPv4 address");
    const struct {
        const char *address;
        std::optional<QString> error;
    } cases[] = {
        {"192.168.1.50", std::nullopt},
        {" 10.0.0.1 ", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"255.255.255.255", std::nullopt},
        {"", QStringLiteral("IP is required")},
        {"   ", QStringLiteral("IP is required")},
        {"10.0.1", invalid},
        {"10.0.0.1.5", invalid},
        {"10.0.0.256", invalid},
        {"10.0.zero.1", invalid},
        {"10..0.1", invalid},
        {"10.0.0.-1", invalid},
        // An ordinary integer reading of each part: blanks, a plus sign and hexadecimal pass.
        {"10. 0.0.1", std::nullopt},
        {"+10.0.0.1", std::nullopt},
        {"0x0A.0.0.0xff", std::nullopt},
        {"0x100.0.0.1", invalid},
    };
    // Each part is judged by the number it reads as: 0x0A is 10 and 0xff is 255, so that address
    // passes, while 0x100 is 256 and fails. A part that is empty, negative or not a number fails
    // too, as does any count of parts other than four.
    for (const auto &c : cases) {
        EXPECT_EQ(dns::addressError(QString::fromLatin1(c.address)), c.error) << c.address;
    }
    EXPECT_EQ(dns::hostnameError(QStringLiteral("  ")), QStringLiteral("Hostname is required"));
    EXPECT_EQ(dns::hostnameError(QStringLiteral("printer.home")), std::nullopt);

    DnsState state;
    state.error = QStringLiteral("old");
    EXPECT_EQ(state.copyWith().error, QStringLiteral("old")) << "kept when not given";
    // In copyWith, nullopt means keep the old value, so it cannot also mean no error. The fourth
    // argument does that job, and the next line shows that it wins even when a new text is given
    // with it.
    EXPECT_EQ(state.copyWith(std::nullopt, true, QStringLiteral("new")).error, QStringLiteral("new"));
    EXPECT_EQ(state.copyWith(std::nullopt, std::nullopt, QStringLiteral("new"), true).error, std::nullopt);
}

// Signs in before each test, since the holder's requests need an account. The holder is read from
// the registry at each call, and entries() refers into its current state, so take it afresh after
// a change instead of holding on to it.
struct DnsFlow : ::testing::Test {
    void SetUp() override { scope.signIn(); }
    DnsNotifier &dns() { return *scope.registry.read(dnsProvider); }
    const QList<DnsEntry> &entries() { return dns().state().entries; }
    testing::AuthScope scope;
};

// Add, share, delete, the taken name, and another account's entry out of reach.
TEST_F(DnsFlow, AddShareDeleteAndTheTakenName) {
    await(dns().loadEntries());
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_FALSE(dns().state().isLoading);

    ASSERT_TRUE(await(dns().addEntry(QStringLiteral("nas.home"), QStringLiteral("192.168.1.20"))));
    ASSERT_TRUE(await(dns().addEntry(QStringLiteral("printer.home"), QStringLiteral("192.168.1.50"))));
    // The last body belongs to the second add. A new entry is sent with is_shared false, so
    // sharing takes a separate call.
    EXPECT_EQ(scope.server.lastBody("/dns/entries"),
              R"({"hostname":"printer.home","ip_address":"192.168.1.50","is_shared":false})");
    ASSERT_EQ(entries().size(), 2);
    EXPECT_EQ(entries().last().hostname, QStringLiteral("printer.home")) << "added at the end";

    // Differs from the stored nas.home only in case and still counts as taken.
    EXPECT_FALSE(await(dns().addEntry(QStringLiteral("NAS.home"), QStringLiteral("192.168.1.21"))));
    EXPECT_EQ(dns().state().error, QStringLiteral("That hostname is already registered."));
    EXPECT_FALSE(await(dns().addEntry(QStringLiteral("bad_name!"), QStringLiteral("192.168.1.21"))));
    EXPECT_EQ(dns().state().error, QStringLiteral("\"bad_name!\" is not a valid hostname."));
    EXPECT_FALSE(await(dns().addEntry(QStringLiteral("hex.home"), QStringLiteral("0x0A.0.0.1"))))
        << "the backend decides about what the dialog lets through";
    EXPECT_EQ(entries().size(), 2);

    // Copied out now, because the entry is replaced by the share below and the id is needed again
    // for the delete.
    const QString nas = entries().first().id;
    ASSERT_TRUE(await(dns().setShared(nas, true)));
    EXPECT_TRUE(entries().first().isShared);
    EXPECT_EQ(entries().first().hostname, QStringLiteral("nas.home")) << "replaced in place";

    // Another account's entry: neither shared nor deleted through this one.
    const auto other = scope.server.seedAccount("other@tarnvale.test", "another password", "Other");
    devbackend::DnsRecord theirs;
    theirs.ownerId = other.id;
    theirs.hostname = "theirs.home";
    theirs.ipAddress = "10.9.9.9";
    scope.server.backend().policy().addDns(theirs);
    EXPECT_FALSE(await(dns().setShared(QString::fromStdString(theirs.id), true)));
    EXPECT_FALSE(await(dns().deleteEntry(QString::fromStdString(theirs.id))));
    // The backend's store is read directly here, as this account's own list could not show whether
    // the other account's entry was touched.
    EXPECT_EQ(scope.server.backend().policy().dns(other.id).size(), 1u);
    EXPECT_FALSE(scope.server.backend().policy().dns(other.id)[0].isShared);

    EXPECT_TRUE(await(dns().deleteEntry(nas)));
    ASSERT_EQ(entries().size(), 1);
    EXPECT_EQ(entries().first().hostname, QStringLiteral("printer.home"));

    // A failed reload keeps what was shown; a list of the wrong shape is a failure too.
    scope.server.backend().scriptNext("/dns/entries", {500, R"({"message":"Resolver store offline"})"});
    await(dns().loadEntries());
    EXPECT_EQ(dns().state().error, QStringLiteral("Resolver store offline"));
    EXPECT_EQ(entries().size(), 1);
    // Status 200 with an object where the list should be. It must count as a failed load, or the
    // shown entry would be swapped for an empty list.
    scope.server.backend().scriptNext("/dns/entries", {200, R"({"entries":[]})"});
    await(dns().loadEntries());
    EXPECT_TRUE(dns().state().error.has_value());
    EXPECT_EQ(entries().size(), 1);
    // Nothing is scripted any more, so the backend answers with its real list.
    await(dns().loadEntries());
    EXPECT_EQ(dns().state().error, std::nullopt) << "a good load clears the error";
}

} // namespace
} // namespace tarnvale
