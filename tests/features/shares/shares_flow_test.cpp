// Shares and invites between two users of the dev backend over HTTPS, each with the app's own
// holders: invite by user name, accept, both views, expiry, the plan limit, revoke, and that
// nobody reaches another user's invite or share.
#include "features/shares/providers/shares_provider.h"
#include "features/vpn/providers/nodes_notifier.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarnvale {
namespace {

using testing::await;

// Another user signed in to the same backend, with a registry of their own.
struct OtherUser {
    // The account has to exist before the login, and the overrides have to be in place before the
    // first read of authProvider, as providers are built from what the registry holds at that
    // time. The separate storage keeps this user's session apart from the owner's, while the clock
    // is shared so that both see the same time.
    OtherUser(testing::BackendFixture &server, std::shared_ptr<VirtualClock> clock, const std::string &email,
              const std::string &name, const std::string &username) {
        user = server.seedAccount(email, "another password", name, username);
        registry.overrideValue(secureStorageProvider, store.storage);
        registry.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
        registry.overrideValue(apiClientOptionsProvider, std::make_shared<ApiClientOptions>(server.options()));
        await(registry.read(authProvider)->login(QString::fromStdString(email), QStringLiteral("another password")));
    }
    SharesNotifier &received() { return *registry.read(sharesProvider); }
    InvitesNotifier &sent() { return *registry.read(invitesProvider); }
    IncomingInvitesNotifier &incoming() { return *registry.read(incomingInvitesProvider); }

    devbackend::User user;
    testing::StorageFixture store;
    // Declared last and therefore destroyed first, so the providers go before the storage fixture
    // they were given.
    state::Registry registry;
};

// The base for each test: the demo user is signed in with three devices, and Maya is signed in
// beside them with no shares yet. Actions go through the app's notifiers, while backend() reaches
// into the stores for what the app itself cannot do.
struct SharesFlow : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        owner = scope.ownerId();
        // The tests use the devices by position: ids[0] is Desk PC, ids[1] is Studio and ids[2] is
        // Vault, the one that may not be shared.
        for (const auto &[name, sharing] : {std::pair{"Desk PC", true}, {"Studio", true}, {"Vault", false}}) {
            devbackend::DeviceRecord record;
            record.ownerId = owner;
            record.deviceName = name;
            record.platform = "linux";
            record.publicKey = devbackend::DeviceStore::randomPublicKey();
            record.isNodeApproved = true;
            record.isSharingAllowed = sharing;
            ids.push_back(QString::fromStdString(backend().devices().add(record).id));
        }
        maya = std::make_unique<OtherUser>(scope.server, scope.clock, "maya@tarnvale.test", "Maya Chen", "maya");
    }
    devbackend::DevBackend &backend() { return scope.server.backend(); }
    InvitesNotifier &sent() { return *scope.registry.read(invitesProvider); }
    // Needs a loaded list, so fetch first. The reference points into the notifier's current state,
    // which the next action may replace; take a copy to compare before and after.
    const QList<ShareInvite> &sentList() { return sent().state().value(); }
    const AvailableSharesResponse &mayaShares() { return maya->received().state().value(); }
    // Fetches anew on each call, so the answer reflects the backend now and not the last state. It
    // lists devices shared one by one; those that come through a group are kept elsewhere in the
    // state.
    QStringList mayaNodes() {
        NodesNotifier &nodes = *maya->registry.read(nodesProvider);
        await(nodes.fetch());
        QStringList names;
        for (const auto &node : nodes.state().value().shared) {
            names.append(node.deviceName);
        }
        return names;
    }

    testing::AuthScope scope;
    std::string owner;
    QStringList ids;
    // Declared after the scope and so destroyed before it, because Maya's registry talks to the
    // scope's server and uses its clock.
    std::unique_ptr<OtherUser> maya;
};

TEST_F(SharesFlow, InviteAcceptExpiryLimitAndRevokeSeenFromBothSides) {
    // Loads the empty list first, so that the later checks can read a value and the new invite has
    // a list to be appended to.
    await(sent().fetchOutgoing());
    ASSERT_TRUE(sent().state().hasValue());
    EXPECT_TRUE(sentList().isEmpty());

    // The demo user invites Maya by user name for a week.
    const QDateTime week = QDateTime::currentDateTime().addSecs(604'800);
    // The arguments are expiry, message, user name and device id. 604,800 seconds are seven days.
    ASSERT_TRUE(await(sent().createInvite(week, QStringLiteral("for the trip"), QStringLiteral("maya"), ids[0])));
    ASSERT_EQ(sentList().size(), 1) << "the new invite is appended";
    EXPECT_EQ(sentList()[0].status, QStringLiteral("pending"));
    // The whole request body is matched, with patterns for the two parts that vary, the device id
    // and the expiry. The order of the keys is thereby fixed as well.
    EXPECT_TRUE(std::regex_match(scope.server.lastBody("/shares/invites"),
                                 std::regex(R"(\{"recipient_handle":"maya","resource_type":"device","resource_id":"[^"]+",)"
                                            R"("permission":"use_only","message":"for the trip",)"
                                            R"("expires_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
        << scope.server.lastBody("/shares/invites");

    // Refused: nobody by that name, a device that may not be shared, the same invite again,
    // oneself, an expiry in the past. The list stays as it was.
    const QDateTime past = QDateTime::currentDateTime().addSecs(-60);
    // Each refusal returns false and throws nothing. The last two use Studio, which has no invite
    // yet, so they cannot be turned down as repeats; Vault fails for its sharing flag.
    EXPECT_FALSE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("nobody"), ids[0])));
    EXPECT_FALSE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("maya"), ids[2])));
    EXPECT_FALSE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("maya"), ids[0])));
    EXPECT_FALSE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("demo"), ids[1])));
    EXPECT_FALSE(await(sent().createInvite(past, QString(), QStringLiteral("maya"), ids[1])));
    EXPECT_EQ(sentList().size(), 1);

    // Maya sees and accepts it; it leaves her incoming list and becomes a share she can use.
    await(maya->incoming().fetch());
    ASSERT_EQ(maya->incoming().state().value().size(), 1);
    // A copy, because accepting empties the list while the id is needed once more for the second
    // try.
    const ShareInvite incoming = maya->incoming().state().value()[0];
    EXPECT_EQ(incoming.message, QStringLiteral("for the trip"));
    EXPECT_EQ(mayaNodes(), QStringList()) << "nothing reachable before accepting";
    EXPECT_TRUE(await(maya->incoming().accept(incoming.id)));
    EXPECT_TRUE(maya->incoming().state().value().isEmpty());
    EXPECT_FALSE(await(maya->incoming().accept(incoming.id))) << "answered already";
    await(maya->received().fetchAvailable());
    ASSERT_EQ(mayaShares().devices.size(), 1);
    EXPECT_EQ(mayaShares().devices[0].deviceName, QStringLiteral("Desk PC"));
    EXPECT_EQ(mayaShares().devices[0].ownerDisplayName, QStringLiteral("Demo User"));
    EXPECT_EQ(mayaShares().enabledCount, 1);
    EXPECT_EQ(mayaNodes(), QStringList{QStringLiteral("Desk PC")});

    // The owner sees it accepted, with its share, and changes or removes the expiry.
    await(sent().fetchOutgoing());
    ASSERT_EQ(sentList()[0].status, QStringLiteral("accepted"));
    ASSERT_TRUE(sentList()[0].shareId);
    const QString deskShare = *sentList()[0].shareId;
    const QDateTime month = QDateTime::currentDateTime().addDays(30);
    EXPECT_TRUE(await(sent().updateShareExpiry(deskShare, month)));
    ASSERT_TRUE(sentList()[0].expiresAt);
    // Compared in whole seconds, so a loss of milliseconds on the way would not matter.
    EXPECT_EQ(sentList()[0].expiresAt->toSecsSinceEpoch(), month.toSecsSinceEpoch());
    EXPECT_TRUE(await(sent().updateShareExpiry(deskShare, std::nullopt)));
    EXPECT_EQ(sentList()[0].expiresAt, std::nullopt);
    // Removing an expiry sends an explicit null. That differs from a new invite, where the key is
    // left out, because here the backend has to be told to clear a value it already holds.
    EXPECT_EQ(scope.server.lastBody("/shares/" + deskShare.toStdString() + "/expiry"), R"({"expires_at":null})");
    EXPECT_FALSE(await(maya->sent().updateShareExpiry(deskShare, month))) << "only the owner sets the expiry";

    // With a plan limit of one, a second share arrives switched off and cannot be switched on
    // until the first is off; the refused action shows as the error.
    backend().shares().setShareLimit(maya->user.id, 1);
    ASSERT_TRUE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("maya"), ids[1])));
    await(maya->incoming().fetch());
    ASSERT_TRUE(await(maya->incoming().accept(maya->incoming().state().value()[0].id)));
    await(maya->received().fetchAvailable());
    ASSERT_EQ(mayaShares().devices.size(), 2);
    // Copied because each following action replaces the list, while the share id is needed until
    // the expiry step.
    const SharedDeviceSummary studio = mayaShares().devices[1];
    EXPECT_TRUE(studio.isDisabled());
    EXPECT_FALSE(studio.canEnable);
    EXPECT_EQ(mayaNodes(), QStringList{QStringLiteral("Desk PC")}) << "a disabled share reaches nothing";
    // Unlike the actions on the sent list, a refused one here turns the state into an error, with
    // the backend's message as its text. Until an action or a fetch succeeds there is no list to
    // read.
    EXPECT_FALSE(await(maya->received().enable(studio.shareId)));
    ASSERT_TRUE(maya->received().state().hasError());
    EXPECT_EQ(maya->received().state().error(),
              QStringLiteral("Your plan allows 1 enabled shares. Disable another share first."));
    // A successful action brings the list back without a separate fetch, and with fresh flags:
    // with Desk PC off, Studio may now be enabled. After the swap the count is 1 again, so the
    // limit is kept.
    EXPECT_TRUE(await(maya->received().disable(deskShare)));
    EXPECT_TRUE(mayaShares().devices[1].canEnable);
    EXPECT_TRUE(await(maya->received().enable(studio.shareId)));
    EXPECT_EQ(mayaShares().enabledCount, 1);
    EXPECT_FALSE(mayaShares().overLimit);
    EXPECT_EQ(mayaNodes(), QStringList{QStringLiteral("Studio")});

    // Past its expiry a share is gone for the recipient.
    backend().shares().setExpiry(owner, studio.shareId.toStdString(),
                                 std::chrono::system_clock::now() - std::chrono::seconds(1));
    await(maya->received().fetchAvailable());
    // Studio drops out of the list, while Desk PC stays in it, switched off. No device can be
    // reached, each for a different reason.
    ASSERT_EQ(mayaShares().devices.size(), 1);
    EXPECT_EQ(mayaNodes(), QStringList());

    // A third user reaches neither the invites nor the shares of the two.
    OtherUser sam(scope.server, scope.clock, "sam@tarnvale.test", "Sam", "sam");
    // Sam knows the real ids, so these calls test ownership and not mere guessing. Since false
    // alone could hide a partial effect, the last check asks the store whether the share is still
    // live.
    EXPECT_FALSE(await(sam.received().revoke(deskShare)));
    EXPECT_FALSE(await(sam.received().enable(deskShare)));
    EXPECT_FALSE(await(sam.sent().revokeShare(deskShare)));
    EXPECT_FALSE(await(sam.sent().cancelInvite(sentList()[0].id)));
    EXPECT_FALSE(await(sam.incoming().accept(sentList()[0].id)));
    EXPECT_TRUE(backend().shares().share(deskShare.toStdString())->live(std::chrono::system_clock::now()));

    // The owner cancels the share: revoked on both sides.
    EXPECT_TRUE(await(sent().revokeShare(deskShare)));
    // The sent list changes at once after the action. Maya has to fetch, and her list is then
    // empty, with Studio expired and Desk PC revoked.
    EXPECT_EQ(sentList()[0].status, QStringLiteral("revoked"));
    await(maya->received().fetchAvailable());
    EXPECT_TRUE(mayaShares().isEmpty());
}

TEST_F(SharesFlow, PendingInvitesCancelledOrDeclinedAndAGroupShare) {
    // User names are matched without regard to case: "MAYA" reaches the same account, whose two
    // invites are both counted below.
    ASSERT_TRUE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("MAYA"), ids[0])));
    ASSERT_TRUE(await(sent().createInvite(std::nullopt, QString(), QStringLiteral("maya"), ids[1])));
    await(sent().fetchOutgoing());
    ASSERT_EQ(sentList().size(), 2);
    EXPECT_TRUE(await(sent().cancelInvite(sentList()[0].id)));
    EXPECT_EQ(sentList()[0].status, QStringLiteral("revoked"));
    // The first cancel already changed the status in the local list, and the backend turns down a
    // second one for the same id.
    EXPECT_FALSE(await(sent().cancelInvite(sentList()[0].id))) << "only a pending invite is cancelled";

    await(maya->incoming().fetch());
    ASSERT_EQ(maya->incoming().state().value().size(), 1) << "a cancelled invite is not offered";
    EXPECT_TRUE(await(maya->incoming().reject(maya->incoming().state().value()[0].id)));
    EXPECT_TRUE(maya->incoming().state().value().isEmpty());
    await(sent().fetchOutgoing());
    // The list keeps its order across fetches, so index 1 is still the Studio invite that Maya has
    // just declined.
    EXPECT_EQ(sentList()[1].status, QStringLiteral("rejected"));

    // A group the demo user shares (the backend, not the app, makes group invites).
    const auto group = backend().groups().add(owner, "Lab", std::nullopt);
    // Vault may not be shared by itself but counts as a member of the shared group: the recipient
    // sees two members and later two nodes.
    backend().groups().addMember(owner, group.id, ids[0].toStdString());
    backend().groups().addMember(owner, group.id, ids[2].toStdString());
    // The record goes straight into the store, so the recipient's id is filled in here; for
    // invites sent by the app, a user name is all the caller gives.
    devbackend::InviteRecord invite;
    invite.senderId = owner;
    invite.recipientId = maya->user.id;
    invite.recipientHandle = "maya";
    invite.resourceType = "node_group";
    invite.resourceId = group.id;
    backend().shares().addInvite(invite);
    await(maya->incoming().fetch());
    ASSERT_EQ(maya->incoming().state().value().size(), 1);
    EXPECT_EQ(maya->incoming().state().value()[0].resourceType, QStringLiteral("node_group"));
    EXPECT_TRUE(await(maya->incoming().accept(maya->incoming().state().value()[0].id)));
    await(maya->received().fetchAvailable());
    ASSERT_EQ(mayaShares().nodeGroups.size(), 1);
    EXPECT_EQ(mayaShares().nodeGroups[0].nodeGroupName, QStringLiteral("Lab"));
    EXPECT_EQ(mayaShares().nodeGroups[0].memberCount, 2);
    // Read directly and not through mayaNodes(), because devices from a group are listed under
    // that group and not among the single shares.
    NodesNotifier &nodes = *maya->registry.read(nodesProvider);
    await(nodes.fetch());
    ASSERT_EQ(nodes.state().value().groups.size(), 1);
    EXPECT_EQ(nodes.state().value().groups[0].nodes.size(), 2);
    // The recipient may end a share as well as the owner, and the local list is updated without
    // another fetch.
    EXPECT_TRUE(await(maya->received().revoke(mayaShares().nodeGroups[0].shareId))) << "the recipient drops it";
    EXPECT_TRUE(mayaShares().isEmpty());
}

TEST_F(SharesFlow, FailuresBecomeErrorsOrFalse) {
    // Each scripted reply answers the next request to its path, so the order is to script first
    // and then fetch. One bad entry fails the whole list instead of being skipped.
    backend().scriptNext("/shares/invites/incoming", {200, R"([{"id":"i1","created_at":"yesterday"}])"});
    await(maya->incoming().fetch());
    ASSERT_TRUE(maya->incoming().state().hasError()) << "a malformed creation time spoils the list";

    backend().scriptNext("/shares/invites/outgoing", {200, "null"});
    await(sent().fetchOutgoing());
    ASSERT_TRUE(sent().state().hasValue());
    EXPECT_TRUE(sentList().isEmpty()) << "null is an empty list";

    // An empty object is a valid answer with no shares and a limit of 0, not an error.
    backend().scriptNext("/shares/available", {200, "{}"});
    await(maya->received().fetchAvailable());
    EXPECT_TRUE(mayaShares().isEmpty());
    EXPECT_EQ(mayaShares().planShareLimit, 0);

    backend().scriptNext("/shares/available", {503, R"({"message":"Sharing is down for maintenance"})"});
    await(maya->received().fetchAvailable());
    // The text shown comes from the message in the reply's body, even with a 503.
    EXPECT_EQ(maya->received().state().error(), QStringLiteral("Sharing is down for maintenance"));

    // A refused action leaves the sent list as it was.
    const QList<ShareInvite> before = sentList();
    EXPECT_FALSE(await(sent().revokeShare(QStringLiteral("shr_unknown"))));
    EXPECT_EQ(sentList(), before);
}

// An id no path can carry ("", ".", "..") fails its own request: called from the screen, the
// operation itself must not throw, and nothing reaches the backend.
TEST_F(SharesFlow, IdsNoPathCanCarryFailTheirOwnRequest) {
    // Counted after both sign-ins, so any rise would come from the calls below.
    const std::size_t before = backend().requests().size();
    // Put into a path, these ids would change where it leads: "/shares/../expiry" resolves to
    // "/expiry", and an empty id leaves a gap between two slashes. Each call has to give false
    // before anything is sent.
    for (const QString &id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(await(sent().cancelInvite(id)));
        EXPECT_FALSE(await(sent().revokeShare(id)));
        EXPECT_FALSE(await(sent().updateShareExpiry(id, std::nullopt)));
        EXPECT_FALSE(await(maya->incoming().accept(id)));
        EXPECT_FALSE(await(maya->incoming().reject(id)));
        EXPECT_FALSE(await(maya->received().disable(id)));
    }
    EXPECT_EQ(backend().requests().size(), before) << "no request left for another path";
}

} // namespace
} // namespace tarnvale
