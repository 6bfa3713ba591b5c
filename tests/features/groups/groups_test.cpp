// Group records, and the groups holder against the dev backend over HTTPS.
#include "features/groups/models/group_model.h"
#include "features/groups/providers/groups_provider.h"
#include "features/groups/screens/groups_view_model.h"
#include "features/shares/providers/shares_provider.h"
#include "features/vpn/providers/nodes_notifier.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

using testing::await;

// For texts written out as literals. The table of member forms puts its texts together at run time
// and calls the parser itself.
json::Json parse(const char *text) { return json::Json::parse(text); }

TEST(GroupRecords, MembersInEveryFormAndStrictTypes) {
    // A fixed instant handed to the reader as the current time, so fields that fall back to "now"
    // can be compared exactly.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    const char *member = R"({"id":"m1","device_id":"d1","device_name":"Lab Pi","platform":"linux","is_online":true})";
    // Members may come as a list or as text that itself holds a list, as in the second row, where
    // the inner quotes are escaped and the content is parsed a second time. Blank or broken text,
    // a number, null and a single object all count as no members, without an error. Inside a list,
    // entries that are not objects are skipped: of 1, "x", the member and null, one remains.
    const struct {
        std::string members;
        int count;
    } forms[] = {
        {std::string("[") + member + "]", 1},
        {"\"[" + std::string(R"({\"id\":\"m1\",\"device_id\":\"d1\",\"is_online\":true})") + "]\"", 1},
        {"\"\"", 0},
        {"\"   \"", 0},
        {"\"[{broken\"", 0},
        {"42", 0},
        {"null", 0},
        {std::string("[1, \"x\", ") + member + ", null]", 1},
        {"{\"id\":\"m1\"}", 0},
    };
    for (const auto &[members, count] : forms) {
        const std::string text = R"({"id":"g1","name":"Lab","members":)" + members + "}";
        const NodeGroup group = NodeGroup::fromJson(json::Json::parse(text), now);
        EXPECT_EQ(group.members.size(), count) << members;
    }

    // One record with a field of each kind: present, null, absent and unreadable. The status is
    // absent and becomes "active"; of the two members only m1 is online, so the count is 1.
    const NodeGroup group = NodeGroup::fromJson(
        parse(R"({"id":"g1","name":"Lab","description":null,"members":[
                 {"id":"m1","device_id":"d1","is_online":true,"is_exit_node_capable":null},
                 {"id":"m2","device_id":"d2","is_online":false,"created_at":"not a time"}],
               "created_at":"2026-01-02T03:04:05Z"})"),
        now);
    EXPECT_EQ(group.description, std::nullopt);
    EXPECT_EQ(group.status, QStringLiteral("active"));
    EXPECT_EQ(group.onlineCount(), 1);
    // An absent platform reads as "unknown", and a null exit-node flag as false.
    EXPECT_EQ(group.members[0].platform, QStringLiteral("unknown"));
    EXPECT_FALSE(group.members[0].isExitNodeCapable);
    EXPECT_EQ(group.members[1].createdAt, now) << "an unreadable time is now";
    // The trailing Z marks UTC, so the expected time must be built as UTC too; as local time it
    // would differ on most machines.
    EXPECT_EQ(group.createdAt, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
    // The record has no updated_at, so the fallback applies to an absent time as well as to an
    // unreadable one.
    EXPECT_EQ(group.updatedAt, now);
    // No field is required: an empty object still gives a group, with an empty name.
    EXPECT_EQ(NodeGroup::fromJson(parse("{}"), now).name, QString());

    // Leniency ends at wrong types. A list entry that is no object is skipped, as above, but an
    // object with a wrong field, such as a numeric device_id, fails the whole group. The last case
    // is a list where the group object should be.
    for (const char *bad : {R"({"id":7})", R"({"name":["x"]})", R"({"description":false})",
                            R"({"members":[{"device_id":5}]})", R"({"members":[{"is_online":"yes"}]})", "[]"}) {
        EXPECT_THROW(NodeGroup::fromJson(parse(bad), now), json::FormatError) << bad;
    }

    NodeGroup described;
    described.description = QString();
    EXPECT_EQ(GroupsViewModel::tileSubtitle(described), QString()) << "an empty description is still the subtitle";
    // Only an unset description, not an empty one, gives way to the member count. The members need
    // no content for this, since just their number is shown.
    described.description.reset();
    described.members = {GroupMember{}, GroupMember{}};
    EXPECT_EQ(GroupsViewModel::tileSubtitle(described), QStringLiteral("2 members"));
}

// A signed-in account with two approved devices and no groups. The ids follow the order of the
// names: ids[0] is "Lab Pi" and ids[1] is "Desk". The devices go straight into the backend's
// store, so the tests start with no group request sent.
struct GroupsFixture : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        owner = scope.ownerId();
        for (const char *name : {"Lab Pi", "Desk"}) {
            devbackend::DeviceRecord record;
            record.ownerId = owner;
            record.deviceName = name;
            record.platform = "linux";
            record.publicKey = devbackend::DeviceStore::randomPublicKey();
            record.isNodeApproved = true;
            ids.push_back(QString::fromStdString(scope.server.backend().devices().add(record).id));
        }
    }
    GroupsNotifier &groups() { return *scope.registry.read(groupsProvider); }
    // Dereferences the loaded list, so it may be used only after a successful fetch and not in the
    // error state. The holder's list changes with each operation, so the tests call this again
    // instead of keeping the reference.
    const QList<NodeGroup> &listed() { return *groups().loadedGroups(); }

    testing::AuthScope scope;
    std::string owner;
    QStringList ids;
};

// Create, list, add and remove members, delete; another account's group and device stay out
// of reach.
TEST_F(GroupsFixture, CreateAddRemoveDeleteAndOnlyOwnGroupsAndDevices) {
    await(groups().fetchGroups());
    ASSERT_TRUE(groups().loadedGroups());
    EXPECT_TRUE(listed().isEmpty());

    ASSERT_TRUE(await(groups().createGroup(QStringLiteral("Lab"), QString())));
    ASSERT_TRUE(await(groups().createGroup(QStringLiteral("Travel"), QStringLiteral("On the road"))));
    ASSERT_EQ(listed().size(), 2);
    EXPECT_EQ(listed().last().name, QStringLiteral("Travel")) << "a new group comes last";
    EXPECT_EQ(listed().first().description, std::nullopt) << "an empty description is not sent";
    // Looks at what was really sent. The first POST belongs to "Lab", whose description was given
    // as empty text; its body holds the name alone, without a description key.
    const auto created = scope.server.backend().requests();
    const auto post = std::find_if(created.begin(), created.end(),
                                   [](const auto &r) { return r.method == "POST" && r.path == "/node-groups"; });
    ASSERT_NE(post, created.end());
    EXPECT_EQ(post->body, R"({"name":"Lab"})");

    // A copy of the id, since the list it comes from changes with the calls that follow.
    const QString lab = listed().first().id;
    EXPECT_TRUE(await(groups().addMember(lab, ids[0])));
    EXPECT_TRUE(await(groups().addMember(lab, ids[1])));
    EXPECT_FALSE(await(groups().addMember(lab, ids[1]))) << "already a member";
    ASSERT_EQ(listed().first().members.size(), 2) << "the listed group follows";
    EXPECT_EQ(listed().first().members.first().deviceName, QStringLiteral("Lab Pi"));
    // Takes out the first of the two members and leaves "Desk". Repeating the call then answers
    // false, as that device is no longer in the group.
    EXPECT_TRUE(await(groups().removeMember(lab, ids[0])));
    EXPECT_EQ(listed().first().members.size(), 1);
    EXPECT_FALSE(await(groups().removeMember(lab, ids[0])));

    // Someone else's device and group.
    scope.server.seedAccount("other@tarnvale.test", "another password");
    // Fetches the other account's id by its credentials; the stores need it as the owner of the
    // device and group made next.
    const std::string other = scope.server.backend().accounts().checkPassword("other@tarnvale.test", "another password")->id;
    devbackend::DeviceRecord theirs;
    theirs.ownerId = other;
    theirs.deviceName = "Their PC";
    theirs.platform = "windows";
    theirs.publicKey = devbackend::DeviceStore::randomPublicKey();
    const std::string theirDevice = scope.server.backend().devices().add(theirs).id;
    const auto theirGroup = scope.server.backend().groups().add(other, "Theirs", std::nullopt);
    // Four attempts across the border between accounts: a foreign device into the own group,
    // reading the foreign group, an own device into it, and deleting it. The failure comes back as
    // a false or empty result, not as an exception.
    EXPECT_FALSE(await(groups().addMember(lab, QString::fromStdString(theirDevice))));
    EXPECT_FALSE(await(groups().fetchGroup(QString::fromStdString(theirGroup.id))));
    EXPECT_FALSE(await(groups().addMember(QString::fromStdString(theirGroup.id), ids[0])));
    EXPECT_FALSE(await(groups().deleteGroup(QString::fromStdString(theirGroup.id))));
    // Asked with the other account's id, because the signed-in account cannot see this group and
    // so could not tell whether it survived.
    EXPECT_TRUE(scope.server.backend().groups().get(other, theirGroup.id)) << "untouched";
    EXPECT_TRUE(scope.server.backend().groups().get(other, theirGroup.id)->members.empty());

    // "Lab" was the first entry, so "Travel" moves up to its place without another fetch from the
    // test.
    EXPECT_TRUE(await(groups().deleteGroup(lab)));
    ASSERT_EQ(listed().size(), 1);
    EXPECT_EQ(listed().first().name, QStringLiteral("Travel"));

    // Stands in for the backend's next answer on the list path. The earlier list gives way to the
    // error state, so listed() must not be used after this, and the message is the one from the
    // answer's body.
    scope.server.backend().scriptNext("/node-groups", {500, R"({"message":"Database unavailable"})"});
    await(groups().fetchGroups());
    ASSERT_TRUE(std::holds_alternative<GroupsStateError>(groups().state()));
    EXPECT_EQ(std::get<GroupsStateError>(groups().state()).message, QStringLiteral("Database unavailable"));
}

// The demo world reads the same from every screen: each group the node picker lists is one of
// the account's groups with exactly the members its page lists, or a group shared with it and
// enabled; each shared node is an enabled device share; an invite not yet accepted reaches
// nothing; the source of a live session through a node is online.
TEST(DemoWorld, PickerGroupsSharesAndGroupPagesAgree) {
    testing::AuthScope scope;
    // Fills the whole backend, not only the devices, so that groups, shares, invites and sessions
    // are there to be compared.
    scope.server.backend().seedDemo(scope.ownerId());
    scope.signIn();
    NodesNotifier &nodes = *scope.registry.read(nodesProvider);
    GroupsNotifier &groups = *scope.registry.read(groupsProvider);
    SharesNotifier &sharesHolder = *scope.registry.read(sharesProvider);
    // The three holders are loaded one after another with no change to the backend in between, so
    // differences between them come from how they read the same data.
    await(nodes.fetch());
    await(groups.fetchGroups());
    await(sharesHolder.fetchAvailable());
    ASSERT_TRUE(nodes.state().hasValue());
    ASSERT_TRUE(groups.loadedGroups());
    ASSERT_TRUE(sharesHolder.state().hasValue());
    // References into the holders' states, used until the end of the test. Fetching nodes or
    // shares again in the loops below could leave them pointing at replaced data.
    const AvailableNodesResponse &picker = nodes.state().value();
    const AvailableSharesResponse &received = sharesHolder.state().value();

    int ownGroupsSeen = 0;
    for (const GroupNodes &group : picker.groups) {
        QStringList pickerIds;
        for (const AvailableNode &node : group.nodes) {
            pickerIds << node.deviceId;
        }
        // Decides whether the picker's group is the account's own. Only the fact that it was found
        // is used: the iterator is not read after the fetch below, which may replace the list it
        // points into.
        const auto own = std::find_if(groups.loadedGroups()->begin(), groups.loadedGroups()->end(),
                                      [&](const NodeGroup &g) { return g.id == group.groupId; });
        if (own != groups.loadedGroups()->end()) {
            ++ownGroupsSeen;
            const std::optional<NodeGroup> page = await(groups.fetchGroup(group.groupId));
            ASSERT_TRUE(page) << group.groupName.toStdString();
            QStringList pageIds;
            for (const GroupMember &member : page->members) {
                pageIds << member.deviceId;
            }
            // Compares the lists in order, so the picker and the page must agree on the sequence
            // of the members as well as on the set.
            EXPECT_EQ(pickerIds, pageIds) << group.groupName.toStdString();
            EXPECT_EQ(group.groupName, page->name);
            continue;
        }
        // What is left is not the account's own group, so it has to be among the shares received.
        const auto sharedGroup = std::find_if(received.nodeGroups.begin(), received.nodeGroups.end(),
                                              [&](const auto &g) { return g.nodeGroupId == group.groupId; });
        // Must be an ASSERT, because the iterator is dereferenced in the next checks.
        ASSERT_NE(sharedGroup, received.nodeGroups.end())
            << group.groupName.toStdString() << " is neither the account's group nor shared with it";
        EXPECT_FALSE(sharedGroup->isDisabled()) << group.groupName.toStdString();
        EXPECT_EQ(group.groupName, sharedGroup->nodeGroupName);
        EXPECT_EQ(group.nodes.size(), sharedGroup->memberCount) << group.groupName.toStdString();
        for (const AvailableNode &node : group.nodes) {
            // A node without an owner name counts as having an empty one, so it does not match a
            // group share that names its owner.
            EXPECT_EQ(node.ownerDisplayName.value_or(QString()), sharedGroup->ownerDisplayName)
                << node.deviceName.toStdString();
        }
    }
    // The loop goes only from the picker to the account's groups. The count closes the other
    // direction: an own group absent from the picker would leave it one short.
    EXPECT_EQ(ownGroupsSeen, int(groups.loadedGroups()->size())) << "every group of the account is in the picker";

    // The same rule for single devices: each one in the shared section needs a device share that
    // is not disabled.
    for (const AvailableNode &node : picker.shared) {
        const auto share = std::find_if(received.devices.begin(), received.devices.end(),
                                        [&](const auto &d) { return d.deviceId == node.deviceId; });
        ASSERT_NE(share, received.devices.end()) << node.deviceName.toStdString() << " is not shared";
        EXPECT_FALSE(share->isDisabled()) << node.deviceName.toStdString();
    }
    // Puts the owned, shared and group nodes into one list. A node that is both owned and in a
    // group may appear twice, which does not matter to the check below.
    const auto everyNode = [&] {
        QList<AvailableNode> all = picker.owned + picker.shared;
        for (const GroupNodes &group : picker.groups) {
            all += group.nodes;
        }
        return all;
    }();
    // This test does not use the fixture above, so the name means the demo's device and not the
    // "Lab Pi" that the fixture adds.
    for (const AvailableNode &node : everyNode) {
        EXPECT_NE(node.deviceName, QStringLiteral("Lab Pi")) << "only invited, not accepted";
    }

    for (const devbackend::DeviceRecord &device : scope.server.backend().devices().list(scope.ownerId())) {
        for (const auto &connection : device.activeConnections) {
            // A connection without a source name is not skipped. It yields empty text, which the
            // search among the owned nodes then has to find, so such demo data would fail here.
            const std::string source = connection.value("source_device_name", "");
            const auto node = std::find_if(picker.owned.begin(), picker.owned.end(), [&](const AvailableNode &n) {
                return n.deviceName == QString::fromStdString(source);
            });
            // The source must be one of the account's own nodes; shared nodes and those of groups
            // are not searched.
            ASSERT_NE(node, picker.owned.end()) << source;
            EXPECT_TRUE(node->isOnline) << source << " routes through " << device.deviceName << " while offline";
        }
    }
}

} // namespace
} // namespace tarnvale
