// Firewall records, the rule request and the dialog's checks as tables; one device's holder
// against the dev backend.
#include "features/firewall/models/firewall_model.h"
#include "features/firewall/providers/firewall_provider.h"
#include "features/firewall/screens/firewall_view_model.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvale {
namespace {

using testing::await;
using testing::spinUntil;

// Turns a literal into the value the fromJson readers take. The failing cases further down call it
// inside the checked expression, so their text must stay well-formed JSON with only the record
// wrong; otherwise the throw would not come from the reader under test.
json::Json parse(const char *text) { return json::Json::parse(text); }

TEST(FirewallRecords, StrictReadingLabelsAndTheRequest) {
    // A null description is accepted and reads as empty text. Qt holds a null QString equal to an
    // empty one, so this check does not tell the two apart.
    const FirewallPreset preset = FirewallPreset::fromJson(parse(R"({"id":"web","display_name":"Web only","description":null})"));
    EXPECT_EQ(preset.description, QString());
    // Null fields take their defaults: the mode becomes "preset" and the preset id stays unset.
    // The absent custom_rules key gives an empty list rather than an error.
    const DeviceFirewallConfig bare = DeviceFirewallConfig::fromJson(parse(R"({"mode":null,"preset_id":null})"));
    EXPECT_EQ(bare.mode, QStringLiteral("preset"));
    EXPECT_EQ(bare.presetId, std::nullopt);
    EXPECT_TRUE(bare.customRules.isEmpty());

    // A null priority is allowed. The line made from this record shows the protocol in capitals,
    // the port label and the direction, with two spaces between the parts; the action "block" is
    // not in it.
    const char *rule = R"({"id":7,"protocol":"tcp","port_from":8000,"port_to":8100,"direction":"inbound","action":"block",
                          "priority":null,"note":"dev"})";
    const CustomRule r = CustomRule::fromJson(parse(rule));
    EXPECT_EQ(r.portLabel(), QStringLiteral("8000–8100"));
    EXPECT_EQ(FirewallViewModel::ruleLine(r), QStringLiteral("TCP  port 8000–8100  inbound"));
    // Lowering the upper port to the lower one, 8000 to 8000, makes the label one number instead
    // of a range.
    CustomRule single = r;
    single.portTo = 8000;
    EXPECT_EQ(single.portLabel(), QStringLiteral("8000"));

    // These records are refused for, in turn, an id given as text, a priority given as text, an
    // absent port_to and a note given as a number. Priority may be null, as above, but a value of
    // the wrong type is not treated as null.
    for (const char *bad : {R"({"id":"7","protocol":"tcp","port_from":1,"port_to":1,"direction":"inbound","action":"block"})",
                            R"({"id":7,"protocol":"tcp","port_from":1,"port_to":1,"direction":"inbound","action":"block","priority":"high"})",
                            R"({"id":7,"protocol":"tcp","port_from":1,"direction":"inbound","action":"block"})",
                            R"({"id":7,"protocol":"tcp","port_from":1,"port_to":1,"direction":"inbound","action":"block","note":5})"}) {
        EXPECT_THROW(CustomRule::fromJson(parse(bad)), json::FormatError) << bad;
    }
    // An object in place of the list is refused even when it is empty, unlike the absent key
    // above, which reads as no rules.
    EXPECT_THROW(DeviceFirewallConfig::fromJson(parse(R"({"custom_rules":{}})")), json::FormatError);
    EXPECT_THROW(FirewallPreset::fromJson(parse(R"({"id":"x"})")), json::FormatError);

    // Only the ports and the note are set, so the expected text also fixes the defaults: tcp,
    // outbound, block and priority 100. The comparison is on the whole dump, so the order of the
    // keys counts too. The spaces around the note are trimmed.
    AddRuleRequest request;
    request.portFrom = 80;
    request.portTo = 443;
    request.note = QStringLiteral("  web  ");
    EXPECT_EQ(request.toJson().dump(), R"({"protocol":"tcp","port_from":80,"port_to":443,"direction":"outbound",)"
                                       R"("action":"block","note":"web","priority":100})");
    // A note of spaces trims to nothing, and then its key is left out instead of being sent as
    // empty text.
    request.note = QStringLiteral("   ");
    EXPECT_EQ(request.toJson().dump(), R"({"protocol":"tcp","port_from":80,"port_to":443,"direction":"outbound",)"
                                       R"("action":"block","priority":100})");

    // The subtitle counts list entries, so the same rule with the same id twice still gives 2. In
    // preset mode a missing preset id, as in "bare", is shown as "unrestricted".
    DeviceFirewallConfig custom;
    custom.mode = QStringLiteral("custom");
    custom.customRules = {r, r};
    EXPECT_EQ(FirewallViewModel::modeTitleOf(custom), QStringLiteral("Custom Rules Mode"));
    EXPECT_EQ(FirewallViewModel::modeSubtitleOf(custom), QStringLiteral("2 custom rule(s)"));
    EXPECT_EQ(FirewallViewModel::modeTitleOf(bare), QStringLiteral("Preset Mode"));
    EXPECT_EQ(FirewallViewModel::modeSubtitleOf(bare), QStringLiteral("Using preset: unrestricted"));
}

// Each row gives the two texts of the dialog and the message expected under each field, with
// nullopt for no message. The check of the second field needs both texts, because its lower limit
// is the first port.
TEST(FirewallRecords, DialogPortChecks) {
    const QString range = QStringLiteral("1–65535");
    // This one message also covers a "to" that is no usable port at all. In the row 65536 to 65536
    // it appears although the two are equal, and in the empty row although there is nothing to
    // compare. With 0 to 10 only "from" is wrong, since 10 is not below 0.
    const QString atLeast = QStringLiteral("≥ port from");
    const struct {
        const char *from;
        const char *to;
        std::optional<QString> fromError;
        std::optional<QString> toError;
    } cases[] = {
        {"80", "80", std::nullopt, std::nullopt},
        {"1", "65535", std::nullopt, std::nullopt},
        {"", "", range, atLeast},
        {"0", "10", range, std::nullopt},
        {"65536", "65536", range, atLeast},
        {"8100", "8000", std::nullopt, atLeast},
        {"x", "22", range, std::nullopt}, // an unreadable "from" counts as 0 for "to"
    };
    for (const auto &c : cases) {
        EXPECT_EQ(firewall::portFromError(QString::fromLatin1(c.from)), c.fromError) << c.from << "-" << c.to;
        EXPECT_EQ(firewall::portToError(QString::fromLatin1(c.from), QString::fromLatin1(c.to)), c.toError)
            << c.from << "-" << c.to;
    }
}

// Signs an account in and gives it one device, added straight to the backend's store. The holder
// for that device is not made in SetUp but by the first call of firewall() or state(), so a test
// can still see its first loading state.
struct FirewallFlow : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        devbackend::DeviceRecord record;
        record.ownerId = scope.ownerId();
        record.deviceName = "Home Server";
        record.platform = "linux";
        record.publicKey = devbackend::DeviceStore::randomPublicKey();
        // The id comes from the store when the record is added, so it has to be taken from the
        // returned record; the local one was filled without it.
        device = QString::fromStdString(scope.server.backend().devices().add(record).id);
    }
    // Goes through the registry on each call. The tests count on getting the same holder for the
    // same id, with the state that earlier calls left in it.
    FirewallNotifier &firewall() { return *scope.registry.read(firewallProvider(device)); }
    const FirewallState &state() { return firewall().state(); }
    // Waits until no load and no save is running. A failed ASSERT in here leaves only this
    // function, so after a timeout the calling test still goes on.
    void settle() { ASSERT_TRUE(spinUntil([&] { return !state().isLoading && !state().isSaving; })); }
    testing::AuthScope scope;
    QString device;
};

// Presets and custom rules switch the mode as the backend rules; failures report once and keep
// what was shown.
TEST_F(FirewallFlow, PresetsRulesResetAndFailures) {
    // This read creates the holder, so it has to come before settle(), which waits for the same
    // flag to fall.
    EXPECT_TRUE(state().isLoading) << "a new holder fetches at once";
    settle();
    ASSERT_EQ(state().presets.size(), 4);
    ASSERT_TRUE(state().config);
    EXPECT_EQ(state().config->presetId, std::nullopt);

    // A rule for the single port 22. It is added several times below and is also the base of the
    // refused one.
    AddRuleRequest ssh;
    ssh.protocol = QStringLiteral("tcp");
    ssh.portFrom = 22;
    ssh.portTo = 22;
    ssh.direction = QStringLiteral("inbound");
    ssh.action = QStringLiteral("allow");
    // Adding a rule is enough to leave preset mode; no separate call switches it.
    await(firewall().addRule(ssh));
    EXPECT_FALSE(state().isSaving);
    EXPECT_EQ(state().config->mode, QStringLiteral("custom"));
    ASSERT_EQ(state().config->customRules.size(), 1);
    EXPECT_EQ(state().config->customRules[0].action, QStringLiteral("allow"));

    await(firewall().setPreset(QStringLiteral("web_only")));
    EXPECT_EQ(state().config->mode, QStringLiteral("preset"));
    EXPECT_EQ(state().config->presetId, QStringLiteral("web_only"));
    EXPECT_TRUE(state().config->customRules.isEmpty()) << "a preset removes the custom rules";

    // Two equal rules are both kept, each as its own entry, and the preset id set before is
    // cleared. The id to delete is read from the state, because the request that adds a rule
    // carries none.
    await(firewall().addRule(ssh));
    await(firewall().addRule(ssh));
    ASSERT_EQ(state().config->customRules.size(), 2);
    EXPECT_EQ(state().config->presetId, std::nullopt);
    await(firewall().deleteRule(state().config->customRules[0].id));
    EXPECT_EQ(state().config->customRules.size(), 1);
    // One custom rule is still left at this point, so the reset has something to remove.
    await(firewall().clearFirewall());
    EXPECT_EQ(state().config->mode, QStringLiteral("preset"));
    EXPECT_TRUE(state().config->customRules.isEmpty());

    // Refusals: the backend's message once, the configuration as it was.
    const DeviceFirewallConfig before = *state().config;
    // Differs from the accepted rule only in its ports, 100 to 99, so the order of the ports is
    // the one reason for a refusal.
    AddRuleRequest backwards = ssh;
    backwards.portFrom = 100;
    backwards.portTo = 99;
    await(firewall().addRule(backwards));
    EXPECT_EQ(state().errorMessage, QStringLiteral("\"port_to\" must not be below \"port_from\"."));
    EXPECT_FALSE(state().isSaving);
    // Without this the next check could meet the old message instead of the one from setPreset.
    firewall().clearError();
    EXPECT_EQ(state().errorMessage, std::nullopt);
    await(firewall().setPreset(QStringLiteral("no-such-preset")));
    EXPECT_EQ(state().errorMessage, QStringLiteral("Unknown preset \"no-such-preset\"."));
    // "before" is a copy, not a reference into the state, so this compares the whole configuration
    // across both refused changes.
    EXPECT_EQ(*state().config, before);

    // An answer the app cannot read ends the wait with an error instead of spinning forever.
    const std::string path = "/devices/" + device.toStdString() + "/firewall";
    // The status is 200, but the rule's id is text where the reader needs a number. The failure
    // therefore arises while reading the answer, and its "custom" mode must not reach the state.
    scope.server.backend().scriptNext(path, {200, R"({"mode":"custom","custom_rules":[{"id":"one"}]})"});
    await(firewall().fetch());
    EXPECT_FALSE(state().isLoading);
    EXPECT_TRUE(state().errorMessage.has_value());
    EXPECT_EQ(*state().config, before);

    // Someone else's device.
    const auto other = scope.server.seedAccount("other@tarnvale.test", "another password", "Other");
    devbackend::DeviceRecord theirs;
    theirs.ownerId = other.id;
    theirs.deviceName = "Their PC";
    theirs.platform = "windows";
    theirs.publicKey = devbackend::DeviceStore::randomPublicKey();
    const QString theirId = QString::fromStdString(scope.server.backend().devices().add(theirs).id);
    FirewallNotifier &foreign = *scope.registry.read(firewallProvider(theirId));
    // settle() watches only the fixture's own device, so this holder needs its own wait.
    ASSERT_TRUE(spinUntil([&] { return !foreign.state().isLoading; }));
    EXPECT_EQ(foreign.state().errorMessage, QStringLiteral("Device not found."));
    // The error alone would not show that nothing was stored, so the backend's policy is read
    // directly after the attempt.
    await(foreign.setPreset(QStringLiteral("lockdown")));
    EXPECT_EQ(scope.server.backend().policy().firewall(theirId.toStdString()).presetId, std::nullopt);
}

// A device id no path can carry fails each request as an error of the page; no call throws and
// nothing reaches the backend.
TEST_F(FirewallFlow, IdsNoPathCanCarryFailTheirOwnRequest) {
    // Counted before the holders exist, because each one sends its first fetch on creation.
    const std::size_t before = scope.server.backend().requests().size();
    // The id is a segment of /devices/<id>/firewall. An empty one leaves a gap, and "." and ".."
    // are dot segments that URL normalisation removes: /devices/../firewall would become
    // /firewall, another address altogether.
    for (const QString &id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        SCOPED_TRACE(id.toStdString());
        FirewallNotifier &bad = *scope.registry.read(firewallProvider(id));
        ASSERT_TRUE(spinUntil([&] { return !bad.state().isLoading; }));
        EXPECT_TRUE(bad.state().errorMessage.has_value());
        AddRuleRequest rule;
        rule.protocol = QStringLiteral("tcp");
        rule.portFrom = 22;
        rule.portTo = 22;
        rule.direction = QStringLiteral("inbound");
        rule.action = QStringLiteral("allow");
        // Kept as functions so that each change starts only when its turn comes, after the
        // previous error has been cleared. They capture by reference, so "bad" and "rule" must
        // live through the loop below.
        const std::function<QCoro::Task<>()> calls[] = {[&] { return bad.setPreset(QStringLiteral("lockdown")); },
                                                        [&] { return bad.addRule(rule); },
                                                        [&] { return bad.deleteRule(7); },
                                                        [&] { return bad.clearFirewall(); }};
        for (const auto &call : calls) {
            // The failed first fetch, or the call before, left a message; clearing it makes sure
            // the next one comes from this call.
            bad.clearError();
            await(call());
            EXPECT_TRUE(bad.state().errorMessage.has_value());
            EXPECT_FALSE(bad.state().isSaving);
        }
    }
    // Three ids with one fetch and four changes each make fifteen attempts, and the backend has
    // seen none of them.
    EXPECT_EQ(scope.server.backend().requests().size(), before);
}

} // namespace
} // namespace tarnvale
