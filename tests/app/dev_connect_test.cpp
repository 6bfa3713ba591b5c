/*
 * Checks DevConnect in two steps: how it reads an account file, and what it then asks of the
 * backend. The first test feeds readAccount a table of file contents; the second starts the whole
 * flow against the test backend and judges it by the requests recorded there, not by a return
 * value.
 */
#include "app/dev_connect.h"
#include "features/auth/providers/auth_notifier.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;

namespace {

// The QFile is closed, and so flushed, when it goes out of scope at the return, so the text is on
// disk before the caller opens the path. EXPECT is used because ASSERT cannot return from a
// function that has a result.
QString writeFile(const QTemporaryDir &dir, const QByteArray &text) {
    const QString path = dir.filePath(QStringLiteral("account"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    return path;
}

} // namespace

TEST(DevConnectAccount, ReadsTwoLinesAndRefusesAnythingElse) {
    struct Row {
        const char *name;
        std::optional<QByteArray> text; // none: no file
        QString email;                  // empty: refused
        QString password;
    };
    // Only the line end is cut off: "secret words " keeps its trailing space, while "pw\r\n"
    // becomes "pw". The binary row passes its length of 5, because a QByteArray made from a bare
    // char pointer stops at the first NUL and would merely repeat the empty row.
    const Row rows[] = {
        {"email and password", QByteArray("demo@tarnvale.test\nsecret words \n"), QStringLiteral("demo@tarnvale.test"),
         QStringLiteral("secret words ")},
        {"no final newline", QByteArray("a@b.test\npw"), QStringLiteral("a@b.test"), QStringLiteral("pw")},
        {"CRLF", QByteArray("a@b.test\r\npw\r\n"), QStringLiteral("a@b.test"), QStringLiteral("pw")},
        {"no file", std::nullopt, {}, {}},
        {"empty", QByteArray(""), {}, {}},
        {"email only", QByteArray("a@b.test\n"), {}, {}},
        {"empty password", QByteArray("a@b.test\n\n"), {}, {}},
        {"binary", QByteArray("\0\0\0\n\0", 5), {}, {}},
        {"control character in the password", QByteArray("a@b.test\np\x1bw\n"), {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString path = row.text ? writeFile(dir, *row.text) : dir.filePath(QStringLiteral("missing"));
        QString error;
        const auto account = DevConnect::readAccount(path, error);
        // A refusal must also name the path in its error, whether the file is missing or its
        // contents are wrong.
        if (row.email.isEmpty()) {
            EXPECT_FALSE(account);
            EXPECT_TRUE(error.contains(path)) << error.toStdString();
            continue;
        }
        ASSERT_TRUE(account) << error.toStdString();
        EXPECT_EQ(account->email, row.email);
        EXPECT_EQ(account->password, row.password);
    }
}

// Signed out, it signs in, registers this machine and asks the backend for an exit session to
// the named device.
TEST(DevConnectFlow, SignsInRegistersAndConnectsInExitMode) {
    AuthScope scope;
    devbackend::DeviceRecord node;
    node.ownerId = scope.ownerId();
    node.platform = "linux";
    node.deviceName = "Home Server";
    node.publicKey = "KmYjlontasOZo82n4Oth79rwOl1KZz3zrjh34qCgWEw=";
    node.isNodeApproved = true;
    // The flow is given the name "Home Server" but the request must carry the id, so the id
    // assigned here is kept for the comparison at the end.
    const std::string homeServer = scope.server.backend().devices().add(node).id;
    DevConnect connect(scope.registry, DevConnect::Account{AuthScope::email, AuthScope::password},
                       QStringLiteral("Home Server"));
    connect.start();
    // Looks through the recorded requests each time it is polled, since start() does not report
    // when the session has been asked for.
    const auto sessionAsked = [&] {
        for (const auto &request : scope.server.backend().requests()) {
            if (request.method == "POST" && request.path == "/sessions/connect") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(tarnvale::testing::spinUntil(sessionAsked, 20000));
    EXPECT_TRUE(scope.auth().isAuthenticated());
    std::string registered;
    std::string connectBody;
    for (const auto &request : scope.server.backend().requests()) {
        if (request.method == "POST" && request.path == "/devices/register") {
            registered = request.body;
        }
        if (request.method == "POST" && request.path == "/sessions/connect") {
            connectBody = request.body;
        }
    }
    EXPECT_FALSE(registered.empty());
    const auto body = nlohmann::json::parse(connectBody);
    // The default "" turns a missing key into a failed comparison that prints the body, instead of
    // an exception.
    EXPECT_EQ(body.value("mode", ""), "exit") << connectBody;
    EXPECT_EQ(body.value("target_id", ""), homeServer) << connectBody;
}
