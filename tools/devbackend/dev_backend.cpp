/*
 * Serves the app's API over HTTPS from a set of stores and lets a test steer and inspect the
 * traffic. Construction loads the certificate and registers the endpoint routes; start() then
 * binds the port and runs the server loop on a thread of its own until stop(). Each routed request
 * goes through the wrapper made in add(), which records it, plays a scripted answer if one is
 * queued for its path, and otherwise calls the handler. Records, scripts and counters share
 * m_mutex, and the one condition variable m_stopping wakes every kind of waiter, so each wait
 * tests its own condition.
 */
#include "dev_backend.h"

#include <stdexcept>
#include <tuple>

namespace devbackend {

// The method names must match the ones add() compares with, because its last branch registers any
// other name as DELETE.
void Routes::get(const std::string &pattern, Handler handler) { m_backend.add("GET", pattern, std::move(handler)); }
void Routes::post(const std::string &pattern, Handler handler) { m_backend.add("POST", pattern, std::move(handler)); }
void Routes::put(const std::string &pattern, Handler handler) { m_backend.add("PUT", pattern, std::move(handler)); }
void Routes::patch(const std::string &pattern, Handler handler) { m_backend.add("PATCH", pattern, std::move(handler)); }
void Routes::del(const std::string &pattern, Handler handler) { m_backend.add("DELETE", pattern, std::move(handler)); }

// m_accounts reads the stored m_options, not the parameter that was moved from. Members are
// initialised in the order of their declaration, so m_options has to be declared before
// m_accounts.
DevBackend::DevBackend(Options options) : m_options(std::move(options)), m_accounts(m_options.accessTokenLifetime) {
    m_server = std::make_unique<httplib::SSLServer>(m_options.certPath.c_str(), m_options.keyPath.c_str());
    // The SSL server does not throw on a bad certificate or key, it only reports itself invalid;
    // testing it here makes the failure show at construction and not later in start().
    if (!m_server->is_valid()) {
        throw std::runtime_error("dev backend: cannot load certificate " + m_options.certPath + " and key " +
                                 m_options.keyPath);
    }
    // Like a production front end, keep a client's connection for many requests (the library
    // closes it after five), so the app's 3-second polling does not pay a TLS handshake each time.
    m_server->set_keep_alive_max_count(1000);
    m_server->set_keep_alive_timeout(m_options.keepAliveTimeout.count());
    // Each kept-alive connection holds a worker, and each serving node also keeps one request
    // open for its session config: the library's eight would leave a second node's requests
    // queued behind idle connections.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    Routes routes(*this);
    registerAccountRoutes(routes, *this);
    registerDeviceRoutes(routes, *this);
    registerSessionRoutes(routes, *this);
    registerSyncRoutes(routes, *this);
    registerGroupRoutes(routes, *this);
    registerShareRoutes(routes, *this);
    registerPolicyRoutes(routes, *this);
    registerBridgeRoutes(routes, *this);
    registerBillingRoutes(routes, *this);

    // Anything else: still recorded and scriptable, otherwise 404.
    const auto notFound = [](const httplib::Request &, httplib::Response &res) { sendError(res, 404, "Not found"); };
    // httplib tries patterns in the order they were registered, so this catch-all has to come
    // after the real routes; placed before them, it would answer their requests with 404.
    for (const char *method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        add(method, ".*", notFound);
    }
}

// Fills the stores for one account, in an order where later steps use ids made by earlier ones:
// the devices come first, then sessions, the friend's side, shares, sync hosts, policy, the bridge
// and groups. An empty givenFriendId makes a new friend account.
void DevBackend::seedDemo(const std::string &ownerId, const std::string &givenFriendId) {
    m_devices.seedDemo(ownerId);
    std::vector<std::pair<std::string, std::string>> owned;
    std::string homeServer;
    std::string workstation;
    for (const auto &device : m_devices.list(ownerId)) {
        // Inserting at the front hands the devices to the session store in the reverse of list()'s
        // order.
        owned.insert(owned.begin(), {device.id, device.deviceName});
        // These names must match the ones the device store's own demo data uses. If one is not
        // found, its id stays empty and the steps guarded by it below are skipped.
        if (device.deviceName == "Home Server") {
            homeServer = device.id;
        } else if (device.deviceName == "Office Workstation") {
            workstation = device.id;
        }
    }
    m_sessions.seedDemo(ownerId, owned);

    // The friend is a real account, so the demo can sign in as either side of a share.
    std::string friendId = givenFriendId;
    if (friendId.empty()) {
        User made;
        const std::string password = DeviceStore::randomPublicKey();
        // Any result but Created, such as a name already taken by the demo of another account,
        // leads to a second try with the owner's id worked into the mail address and no username.
        // That way a further account can get a friend of its own.
        if (m_accounts.registerUser("maya@tarnvale.test", password, "Maya Chen", "maya", made) !=
            AccountStore::RegisterResult::Created) {
            m_accounts.registerUser("maya+" + ownerId + "@tarnvale.test", password, "Maya Chen", "", made);
        }
        friendId = made.id;
    }
    const auto friendDevice = [&](const char *name, const char *platform, bool online, bool exit, const char *ip) {
        DeviceRecord record;
        record.ownerId = friendId;
        record.deviceName = name;
        record.platform = platform;
        record.publicKey = DeviceStore::randomPublicKey();
        record.alwaysOnline = online;
        record.isNodeApproved = true;
        record.isExitNodeCapable = exit;
        record.isSharingAllowed = true;
        // An empty ip leaves the public address unset, which the API reports as null, not as empty
        // text.
        if (ip[0] != '\0') {
            record.publicIpv4 = ip;
        }
        return m_devices.add(record).id;
    };
    const std::string mayaDesktop = friendDevice("Maya's Desktop", "windows", true, true, "203.0.113.77");
    const std::string mayaLaptop = friendDevice("Maya's Laptop", "linux", false, false, "");
    const std::string labPi = friendDevice("Lab Pi", "linux", true, false, "");
    // Maya lets the account back up to her desktop.
    m_sync.registerHost(friendId, mayaDesktop,
                        {{"device_name", "Maya's Desktop"}, {"agent_token", DeviceStore::randomPublicKey()},
                         {"agent_port", 8765}, {"local_ipv4", nullptr}, {"wg_ip", nullptr}});
    m_sync.setHostShared(friendId, mayaDesktop, true);
    m_sync.addFolder(friendId, mayaDesktop, "Family Archive", "D:\\Backups\\Family");

    // Shares both ways, as accepted and pending invites between the two.
    const auto now = std::chrono::system_clock::now();
    // Falls back to "demo" when the account is not found or has no username. The text only fills
    // the invite's handle; who receives the invite is decided by the recipient id, which is passed
    // separately.
    const std::string ownerHandle = [&] {
        const auto owner = m_accounts.userById(ownerId);
        return owner && !owner->username.empty() ? owner->username : std::string("demo");
    }();
    const auto invite = [&](const std::string &from, const std::string &to, const std::string &handle,
                            const char *type, const std::string &resource, std::optional<TimePoint> expires,
                            std::optional<std::string> message) {
        InviteRecord record;
        record.senderId = from;
        record.recipientId = to;
        record.recipientHandle = handle;
        record.resourceType = type;
        record.resourceId = resource;
        record.expiresAt = expires;
        record.message = std::move(message);
        // Backdated by 30 hours so that invites do not all look brand new, while expiry times are
        // counted from now.
        record.createdAt = now - std::chrono::hours(30);
        return m_shares.addInvite(record).id;
    };
    // Creates the share the way a user would, by an invite that its recipient then accepts, so no
    // share record is written by hand. The id returned is the invite's, not that of the resulting
    // share.
    const auto accepted = [&](const std::string &from, const std::string &to, const std::string &handle, const char *type,
                              const std::string &resource, std::optional<TimePoint> expires) {
        const std::string id = invite(from, to, handle, type, resource, expires, std::nullopt);
        m_shares.answerInvite(to, id, true, now);
        return id;
    };
    accepted(friendId, ownerId, ownerHandle, "device", mayaDesktop, std::nullopt);
    const GroupRecord family = m_groups.add(friendId, "Family", "Maya's family devices");
    m_groups.addMember(friendId, family.id, friendDevice("Family iPad", "ios", false, false, ""));
    m_groups.addMember(friendId, family.id, mayaLaptop);
    accepted(friendId, ownerId, ownerHandle, "node_group", family.id, std::nullopt);
    accepted(friendId, ownerId, ownerHandle, "device", mayaLaptop, std::nullopt);
    // setEnabled() takes a share id and accepted() only gives the invite's, so the share is found
    // through its resource. Turning it off gives the demo a received share that is disabled.
    for (const auto &share : m_shares.received(ownerId, now)) {
        if (share.resourceId == mayaLaptop) {
            m_shares.setEnabled(ownerId, share.id, false, now);
        }
    }
    // Never answered, so it stays a pending invite.
    invite(friendId, ownerId, ownerHandle, "device", labPi, now + std::chrono::hours(24 * 7),
           std::string("The Pi for the weekend builds"));
    if (!homeServer.empty()) {
        accepted(ownerId, friendId, "maya", "device", homeServer, now + std::chrono::hours(24 * 30));
    }
    if (!workstation.empty()) {
        invite(ownerId, friendId, "maya", "device", workstation, now + std::chrono::hours(24 * 14), std::nullopt);
    }

    // The home server is a sync host of the account with one folder; where the demo serves
    // agents, it gets one of its own on loopback.
    if (const auto server = m_devices.get(ownerId, homeServer)) {
        const std::string mesh = server->meshAddress.substr(0, server->meshAddress.find('/'));
        // Where agents are served locally, the host is first registered with port 0, because its
        // real port is known only after hostRegistered() has run.
        Json host = m_sync.registerHost(ownerId, homeServer,
                                        {{"device_name", server->deviceName},
                                         {"agent_token", DeviceStore::randomPublicKey().substr(0, 43)},
                                         {"agent_port", agentsServedLocally() ? 0 : 8765},
                                         {"local_ipv4", agentsServedLocally() ? Json("127.0.0.1") : Json(nullptr)},
                                         // a loopback agent is reached on loopback either way
                                         {"wg_ip", agentsServedLocally() ? Json("127.0.0.1")
                                                   : mesh.empty()        ? Json(nullptr)
                                                                         : Json(mesh)}});
        // When hostRegistered() returns a port, the host is registered again with that port and
        // the same token it already has, so the token stays the one hostRegistered() was given.
        // Without a port the first registration stands.
        if (const auto port = hostRegistered(homeServer, host)) {
            m_sync.registerHost(ownerId, homeServer, {{"agent_token", host["agent_token"]}, {"agent_port", *port}});
        }
        m_sync.addFolder(ownerId, homeServer, "Backups", "/srv/backups");
    }

    // Custom DNS names, and the home server's firewall in custom-rules mode.
    for (const auto &[host, address, shared] : {std::tuple{"nas.home", "192.168.1.20", true},
                                                std::tuple{"printer.home", "192.168.1.50", false},
                                                std::tuple{"grafana.lab", "10.20.0.7", false}}) {
        DnsRecord record;
        record.ownerId = ownerId;
        record.hostname = host;
        record.ipAddress = address;
        record.isShared = shared;
        m_policy.addDns(record);
    }
    if (!homeServer.empty()) {
        m_policy.addRule(homeServer, {0, "tcp", 22, 22, "inbound", "allow", 100, std::string("SSH from the mesh")});
        m_policy.addRule(homeServer, {0, "both", 6881, 6889, "inbound", "block", 100, std::nullopt});
        m_policy.addRule(homeServer, {0, "tcp", 8000, 8100, "outbound", "block", 100, std::string("Dev servers")});
    }
    if (!workstation.empty()) {
        m_policy.applyPreset(workstation, "block_inbound");
    }

    // A second headless node: bridged with the home server through the default hub, and dialing
    // into it by itself.
    DeviceRecord garage;
    garage.ownerId = ownerId;
    garage.deviceName = "Garage Pi";
    garage.platform = "linux";
    garage.platformVersion = "Raspberry Pi OS 12";
    garage.appVersion = "1.0.0";
    garage.publicKey = DeviceStore::randomPublicKey();
    garage.publicIpv4 = "203.0.113.40";
    garage.publicIpv6 = "2001:db8:40::2";
    garage.isNodeApproved = true;
    garage.alwaysOnline = true;
    // The id exists only once the record is added, and both links below need it, so the node is
    // added first and connected afterwards.
    const std::string garageId = m_devices.add(garage).id;
    if (!homeServer.empty()) {
        // The two links are stored on opposite sides: the home server's record holds the bridge
        // pairing, and the new node's record holds the target it dials into.
        m_devices.update(ownerId, homeServer, [&](DeviceRecord &record) {
            record.bridgeEnabled = true;
            record.bridgePairId = garageId;
        });
        m_devices.update(ownerId, garageId, [&](DeviceRecord &record) { record.autoConnectTargetId = homeServer; });
    }

    // Referral counts worth showing; the subscription is the default Pro plan.
    m_billing.seedDemo(ownerId);

    // Two groups of the account's own devices.
    const GroupRecord lab = m_groups.add(ownerId, "Home Lab", "Servers that stay on at home");
    // Nothing is added to this one, so the demo also has a group without members.
    m_groups.add(ownerId, "Travel", std::nullopt);
    for (const auto &device : m_devices.list(ownerId)) {
        if (device.deviceName == "Home Server" || device.platform == "windows") {
            m_groups.addMember(ownerId, lab.id, device.id);
        }
    }
}

// Extends the session store's answer with what groups and received shares let the user reach.
// Groups hold only device ids here, collected from the member list at the time of the call, so a
// later change of membership shows in the next call.
NodeAccess DevBackend::nodeAccess(const std::string &userId) {
    NodeAccess access = m_sessions.nodeAccess(userId);
    // The user's own groups come first, with the members their group pages list.
    for (const GroupRecord &group : m_groups.list(userId)) {
        // The last field is the owner's display name; it stays empty for the user's own groups and
        // is filled for shared ones below.
        NodeAccess::Group reached{group.id, group.name, {}, {}};
        for (const auto &member : group.members) {
            reached.deviceIds.push_back(member.deviceId);
        }
        access.groups.push_back(std::move(reached));
    }
    for (const ShareRecord &share : m_shares.received(userId, std::chrono::system_clock::now())) {
        // A disabled share gives no access, yet availableShares() still lists it so that it can be
        // enabled again.
        if (share.disabledAt) {
            continue;
        }
        const auto owner = m_accounts.userById(share.ownerId);
        if (share.resourceType == "device") {
            access.shared.push_back({share.resourceId, owner ? owner->displayName : ""});
        } else if (const auto group = m_groups.get(share.ownerId, share.resourceId)) {
            NodeAccess::Group reached{group->id, group->name, {}, owner ? owner->displayName : ""};
            for (const auto &member : group->members) {
                reached.deviceIds.push_back(member.deviceId);
            }
            access.groups.push_back(std::move(reached));
        }
    }
    return access;
}

// Lists the received shares, disabled ones included, together with the state of the plan's share
// limit. Shares whose device or group can no longer be found are left out.
Json DevBackend::availableShares(const std::string &userId) {
    const auto now = std::chrono::system_clock::now();
    // A negative limit means unlimited. With a limit of 3 and 3 enabled shares there is no room
    // for more, but the account is not over the limit; with 4 enabled, as can follow from a lower
    // limit, over_limit turns true.
    const int limit = m_shares.shareLimit(userId);
    const int enabled = m_shares.enabledCount(userId, now);
    const bool roomForMore = limit < 0 || enabled < limit;
    const auto timeOrNull = [](const std::optional<TimePoint> &when) { return when ? Json(isoTime(*when)) : Json(nullptr); };
    Json devices = Json::array();
    Json groups = Json::array();
    for (const ShareRecord &share : m_shares.received(userId, now)) {
        const auto owner = m_accounts.userById(share.ownerId);
        const std::string ownerName = owner ? owner->displayName : "";
        if (share.resourceType == "device") {
            const auto device = m_devices.findById(share.resourceId);
            if (!device) {
                continue;
            }
            devices.push_back({{"share_id", share.id},
                               {"device_id", device->id},
                               {"device_name", device->deviceName},
                               {"owner_display_name", ownerName},
                               {"is_online", device->isOnline(now)},
                               {"is_exit_node_capable", device->isExitNodeCapable},
                               {"disabled_at", timeOrNull(share.disabledAt)},
                               {"can_enable", share.disabledAt.has_value() && roomForMore},
                               {"expires_at", timeOrNull(share.expiresAt)}});
        } else if (const auto group = m_groups.get(share.ownerId, share.resourceId)) {
            groups.push_back({{"share_id", share.id},
                              {"node_group_id", group->id},
                              {"node_group_name", group->name},
                              {"owner_display_name", ownerName},
                              {"member_count", group->members.size()},
                              {"disabled_at", timeOrNull(share.disabledAt)},
                              {"can_enable", share.disabledAt.has_value() && roomForMore},
                              {"expires_at", timeOrNull(share.expiresAt)}});
        }
    }
    return Json{{"devices", devices},
                {"node_groups", groups},
                {"enabled_count", enabled},
                {"plan_share_limit", limit},
                {"over_limit", limit >= 0 && enabled > limit}};
}

// The loop's thread and the handlers use the members of this object, so they have to be finished
// before the members are destroyed.
DevBackend::~DevBackend() { stop(); }

// Wraps the handler so that each request is recorded first, even when a script answers it or the
// handler refuses it.
void DevBackend::add(const std::string &method, const std::string &pattern, Routes::Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request &req, httplib::Response &res) {
        record(req);
        if (!applyScript(req, res)) {
            handler(req, res);
        }
        // Every request other than a GET counts as a change, including refused and scripted ones,
        // so a woken waiter has to look at the state again and may find nothing new. Counting
        // after the handler has run makes sure that a waiter sees the handler's effect.
        if (req.method != "GET") {
            {
                std::lock_guard lock(m_mutex);
                ++m_changes;
            }
            m_stopping.notify_all();
        }
    };
    if (method == "GET") {
        m_server->Get(pattern, wrapped);
    } else if (method == "POST") {
        m_server->Post(pattern, wrapped);
    } else if (method == "PUT") {
        m_server->Put(pattern, wrapped);
    } else if (method == "PATCH") {
        m_server->Patch(pattern, wrapped);
    } else {
        m_server->Delete(pattern, wrapped);
    }
}

int DevBackend::start() {
    // Port 0 lets the system choose a free one. Both ways of binding end in -1 on failure, so one
    // test covers them. Binding here and not on the thread lets the caller get the error and the
    // final port number.
    m_port = m_options.port == 0 ? m_server->bind_to_any_port(m_options.host)
                                 : (m_server->bind_to_port(m_options.host, m_options.port) ? m_options.port : -1);
    if (m_port <= 0) {
        throw std::runtime_error("dev backend: cannot listen on " + m_options.host);
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so a quick start-stop would leave join() waiting
    // forever: wait for the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("dev backend: the server loop did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m_port;
}

// Starts the server if start() has not run yet, which shows in m_port still being 0, and then
// blocks until the loop ends.
void DevBackend::run() {
    if (m_port == 0) {
        start();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Setting the flag and waking the waiters has to come before the server is stopped: the loop ends
// only after its workers have finished, so a worker still held in a scripted answer or in
// awaitChange() would keep join() waiting.
void DevBackend::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_stopping.notify_all();
    if (m_server) {
        m_server->stop();
    }
    // A thread cannot join itself, so a call from the loop's own thread only asks the server to
    // stop.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

// Meaningful only after start(), which sets the port.
std::string DevBackend::baseUrl() const { return "https://" + m_options.host + ":" + std::to_string(m_port); }

// Answers are queued per exact path, without the query, and each is used once, in the order they
// were added. The method plays no part: a GET and a PUT of the same path draw from the same queue.
void DevBackend::scriptNext(const std::string &path, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_scripts[path].push_back(std::move(answer));
}

// Counts requests of all methods to the path, query left out.
int DevBackend::requestCount(const std::string &path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_counts.find(path);
    return it == m_counts.end() ? 0 : it->second;
}

std::vector<RecordedRequest> DevBackend::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Forgets the recorded requests and their counts only; queued scripts and the change counter stay
// as they are.
void DevBackend::clearRecords() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_counts.clear();
}

// The query text is rebuilt from the decoded parameters, which httplib keeps sorted by key, so
// "?b=2&a=1" is recorded as "a=1&b=2". The target field keeps the form that was sent.
void DevBackend::record(const httplib::Request &req) {
    std::string query;
    for (const auto &[key, value] : req.params) {
        query += (query.empty() ? "" : "&") + key + "=" + value;
    }
    std::lock_guard lock(m_mutex);
    ++m_counts[req.path];
    m_requests.push_back({req.method, req.path, req.target, query, req.get_header_value("Authorization"), req.body});
}

std::uint64_t DevBackend::changeCount() const {
    std::lock_guard lock(m_mutex);
    return m_changes;
}

// Take changeCount() before reading the state and pass it as `seen`: a change made between the
// read and this call then ends the wait at once and is not missed. True means look again, after a
// change or when `recheck` has run out; false means the backend is stopping and the caller should
// finish.
bool DevBackend::awaitChange(std::uint64_t seen, std::chrono::milliseconds recheck) {
    std::unique_lock lock(m_mutex);
    m_stopping.wait_for(lock, recheck, [this, seen] { return m_stopped || m_changes != seen; });
    return !m_stopped;
}

// Each call lets one held answer go, in the order their tickets were drawn. All waiters must be
// notified, because each waits for a different ticket and waking a single one could pick the wrong
// one.
void DevBackend::releaseHeld() {
    {
        std::lock_guard lock(m_mutex);
        ++m_releases;
    }
    m_stopping.notify_all();
}

// Waits out the delay unless the backend stops first. Notifications meant for other waiters only
// make it test the flag again.
void DevBackend::hold(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_mutex);
    m_stopping.wait_for(lock, delay, [this] { return m_stopped; });
}

// True means the response is complete and the handler must not run; false means the handler still
// has to answer.
bool DevBackend::applyScript(const httplib::Request &req, httplib::Response &res) {
    Answer answer;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_scripts.find(req.path);
        if (it == m_scripts.end() || it->second.empty()) {
            return false;
        }
        // The answer and its ticket are taken under one lock, so two requests at the same time
        // cannot get the same answer and tickets follow the order in which answers were taken.
        answer = std::move(it->second.front());
        it->second.pop_front();
        if (answer.untilReleased) {
            ticket = m_heldTickets++;
        }
    }
    if (answer.untilReleased) {
        std::unique_lock lock(m_mutex);
        // Ticket numbers are compared with the count of releases: with both counters starting at
        // 0, the first held answer has ticket 0 and goes on at the first release, the next has
        // ticket 1 and needs two. A release made before its answer is held still counts, so that
        // answer does not wait at all.
        m_stopping.wait(lock, [this, ticket] { return m_stopped || m_releases > ticket; });
    } else if (answer.delay.count() > 0) {
        hold(answer.delay);
    }
    // Tested after the wait, so a pass-through script delays the real handler, which then works on
    // the state as it is at that later time. It also takes precedence over drop and the scripted
    // status.
    if (answer.passThrough) {
        return false;
    }
    if (answer.drop) {
        // Promise a body and then end the connection without it.
        res.set_content_provider(
            1024, "application/json", [](size_t, size_t, httplib::DataSink &) { return false; });
        return true;
    }
    res.status = answer.status;
    for (const auto &[name, value] : answer.headers) {
        res.set_header(name, value);
    }
    // The body is sent as it was scripted, without being parsed, so a script can also send
    // malformed JSON.
    res.set_content(answer.body, "application/json");
    return true;
}

void DevBackend::sendJson(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void DevBackend::sendError(httplib::Response &res, int status, const std::string &message) {
    sendJson(res, status, Json{{"message", message}});
}

// Parsing with exceptions turned off yields a discarded value for malformed or empty text, so both
// end in the same 400 as a body that is valid JSON but not an object. With nullopt the answer is
// already set and the caller just returns.
std::optional<Json> DevBackend::parseBody(const httplib::Request &req, httplib::Response &res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(res, 400, "Request body must be a JSON object.");
        return std::nullopt;
    }
    return body;
}

std::optional<User> DevBackend::requireUser(const httplib::Request &req, httplib::Response &res) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind() with position 0 tests for the prefix only, including its case and the space: "Bearer
    // abc" gives the token "abc". A missing header reads as empty text, and it ends in the same
    // 401 as another scheme or an unknown token.
    if (header.rfind(prefix, 0) == 0) {
        if (auto user = m_accounts.userForAccessToken(header.substr(prefix.size()))) {
            return user;
        }
    }
    sendError(res, 401, "Your session has expired. Please sign in again.");
    return std::nullopt;
}

} // namespace devbackend
