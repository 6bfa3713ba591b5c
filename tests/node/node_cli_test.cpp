// The headless node's command line, the real program against the dev backend over HTTPS: what
// each command does to the account and to its state file, and a clear message with a non-zero
// exit for every mistake.
#include "node/node_process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace tarnvale;
using tarnvale::testing::BackendFixture;
using tarnvale::testing::NodeProgram;
using tarnvale::testing::NodeRun;

namespace {

// Runs the node executable as a separate process and judges it from outside, by its exit code and
// output, the device records in the backend and the files in its state directory. The fixture
// supplies a backend holding one account, and a NodeProgram pairs that backend with one state
// directory, so two directories act as two machines on the same account. Exit codes carry meaning:
// 0 is success, 1 a failed or refused operation, 2 a command line that makes no sense, and 3 a
// machine that is not signed in or not registered. The password prompt needs a real terminal, so
// that test starts the executable itself on a pseudo-terminal.
const QString email = QStringLiteral("node@tarnvale.test");
const std::string password = "garage door opener";

// GoogleTest builds a new fixture for each test, so accounts, devices and state directories never
// carry over from one test to the next.
struct NodeCli : ::testing::Test {
    BackendFixture server;
    QTemporaryDir dir;
    // The backend's device records are looked up by this id, not by the email.
    std::string ownerId;

    NodeCli() { ownerId = server.seedAccount(email.toStdString(), password, "Node Owner").id; }

    // WriteOnly truncates, so a second login() replaces the password file rather than adding to
    // it. The content reaches the disk when the QFile closes on return, before the program is
    // started.
    QString file(const QString &name, const QByteArray &content) const {
        const QString path = dir.filePath(name);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(content);
        return path;
    }
    // A state directory of its own (0700, as QTemporaryDir makes it).
    QString stateDir(const QString &name) const {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        // mkpath leaves the mode to the umask, often 0755, and the program refuses a state
        // directory that others can read. Without this line its runs would end in that refusal.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Goes through a file because the program rejects a password given as an argument. The account
    // was seeded without the trailing newline, so a sign-in succeeds only if the program strips
    // it.
    NodeRun login(const NodeProgram &node) const {
        return node.run({QStringLiteral("login"), QStringLiteral("--email"), email, QStringLiteral("--password-file"),
                         file(QStringLiteral("password"), QByteArray::fromStdString(password) + "\n")});
    }
    // This machine's device as the state directory records it (not a secret: its settings file).
    static QString devicePublicKey(const NodeProgram &node) {
        return QSettings(QDir(node.stateDir()).filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat)
            .value(QStringLiteral("local_device_public_key"))
            .toString();
    }
    // A missing or unparsable file comes out as an empty object. A check that one key is gone
    // therefore says more next to a check that another is still there, as after logout.
    static QJsonObject secrets(const NodeProgram &node) {
        QFile in(QDir(node.stateDir()).filePath(QStringLiteral("credentials.json")));
        in.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(in.readAll()).object();
    }
};

// One long story whose steps depend on their order: the first machine registers, a second takes
// over the same device record, and the record is then removed. garageId stays the same throughout.
TEST_F(NodeCli, LoginRegisterStatusAndLogoutKeepTheAccountAndTheStateFileRight) {
    NodeProgram node(server, stateDir(QStringLiteral("first")));
    NodeRun r = login(node);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Signed in as node@tarnvale.test.\n"));
    const QString credentials = QDir(node.stateDir()).filePath(QStringLiteral("credentials.json"));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link, whose own mode is 0777 on Linux, could
    // not pass for a private file. The mask drops the file type bits: 0100600 becomes 0600.
    ASSERT_EQ(::lstat(QFile::encodeName(credentials).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QString token = secrets(node).value(QStringLiteral("access_token")).toString();
    EXPECT_FALSE(token.isEmpty());
    QFile raw(credentials);
    raw.open(QIODevice::ReadOnly);
    // Searches the raw bytes rather than parsed keys, so the password would be found under
    // whatever name it was stored.
    EXPECT_FALSE(raw.readAll().contains(QByteArray::fromStdString(password))) << "the password is never stored";
    EXPECT_FALSE(r.out.contains(token) || r.err.contains(token));

    r = node.run({QStringLiteral("status"), QStringLiteral("--json")});
    ASSERT_EQ(r.exitCode, 3) << "signed in, but not registered: not ready to serve\n" << r.err.toStdString();
    QJsonObject status = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_TRUE(status[QStringLiteral("account")][QStringLiteral("signed_in")].toBool()) << r.out.toStdString();
    EXPECT_TRUE(status[QStringLiteral("device")].isNull());

    r = node.run({QStringLiteral("register"), QStringLiteral("--name"), QStringLiteral("Garage Pi")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("Device \"Garage Pi\" registered!"))) << r.out.toStdString();
    const std::vector<devbackend::DeviceRecord> devices = server.backend().devices().list(ownerId);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceName, "Garage Pi");
    EXPECT_EQ(devices[0].platform, "linux");
    // Ties the two sides together: the key the backend recorded must be the one this state
    // directory holds.
    EXPECT_EQ(QString::fromStdString(devices[0].publicKey), devicePublicKey(node));
    EXPECT_TRUE(secrets(node).contains(QStringLiteral("local_device_private_key"))) << "the key pair's secret half is in the private file";
    const std::string garageId = devices[0].id;

    // Registering again is harmless: it succeeds, reports the stored name although none was given,
    // and adds no second record.
    r = node.run({QStringLiteral("register")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("already registered as \"Garage Pi\""))) << r.out.toStdString();
    EXPECT_EQ(server.backend().devices().list(ownerId).size(), 1u);

    r = node.run({QStringLiteral("status")});
    // Registration is enough for 0; approval as a node, still "no" in this output, does not count
    // towards it.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("Device: \"Garage Pi\" (id %1), approved as node: no").arg(QString::fromStdString(garageId))))
        << r.out.toStdString();

    // A reinstalled machine: the same name is not taken over on a guess, --reconnect takes it.
    NodeProgram second(server, stateDir(QStringLiteral("second")));
    ASSERT_EQ(login(second).exitCode, 0);
    r = second.run({QStringLiteral("register"), QStringLiteral("--name"), QStringLiteral("Garage Pi")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("--reconnect"))) << r.err.toStdString();
    EXPECT_EQ(server.backend().devices().list(ownerId).size(), 1u);
    r = second.run({QStringLiteral("register"), QStringLiteral("--reconnect"), QString::fromStdString(garageId)});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("Reconnected as \"Garage Pi\". Existing shares were preserved.\n"));
    // Reconnecting keeps the record and its id and swaps in the second machine's public key.
    EXPECT_EQ(QString::fromStdString(server.backend().devices().get(ownerId, garageId)->publicKey),
              devicePublicKey(second));

    r = second.run({QStringLiteral("logout")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(secrets(second).contains(QStringLiteral("access_token")));
    EXPECT_TRUE(secrets(second).contains(QStringLiteral("local_device_private_key"))) << "the device keeps its key";
    r = second.run({QStringLiteral("status")});
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("Account: not signed in"))) << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 3);

    // Revoked from another device: the first machine's status says so, and that it cannot serve.
    ASSERT_TRUE(server.backend().devices().remove(ownerId, garageId));
    r = node.run({QStringLiteral("status")});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.out.contains(QStringLiteral("Device: %1 was revoked").arg(QString::fromStdString(garageId)))) << r.out.toStdString();
}

// Ctrl-C at the password prompt ends the program and gives the terminal its echo back.
TEST_F(NodeCli, CtrlCAtThePasswordPromptLeavesTheTerminalAsItWas) {
    // With no --password-file, login has to prompt. The NodeProgram is only a source for the full
    // argument list here; the process is started by hand below.
    const QStringList arguments = NodeProgram(server, stateDir(QStringLiteral("tty")))
                                      .arguments({QStringLiteral("login"), QStringLiteral("--email"), email});
    std::vector<QByteArray> encoded;
    for (const QString &argument : arguments) {
        encoded.push_back(argument.toLocal8Bit());
    }
    std::vector<char *> argv{const_cast<char *>(TARNVALE_NODE_PATH)};
    // argv holds bare pointers into encoded, so encoded must be complete before this loop and
    // outlive the exec. Preparing it all before the fork leaves the child nothing to do but exec.
    for (QByteArray &argument : encoded) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int terminal = -1;
    // The child gets the new terminal as its controlling terminal and its standard streams, which
    // is what lets a typed Ctrl-C reach it as a signal. The parent keeps the other end in
    // terminal.
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // The child must never fall through into the test code. If the exec fails, _exit ends it
    // without running the parent's exit handlers.
    if (child == 0) {
        ::execv(TARNVALE_NODE_PATH, argv.data());
        ::_exit(127);
    }
    QByteArray shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!shown.contains("Password: ") && std::chrono::steady_clock::now() < deadline) {
        // The short poll lets the deadline be checked again even when the program prints nothing.
        // Output is collected in shown because the prompt may arrive in pieces, such as "Pass" and
        // then "word: ".
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            // On Linux this read fails once the child has gone and its side is closed; the
            // assertion after the loop then shows what was printed.
            if (n <= 0) {
                break;
            }
            shown.append(buffer, n);
        }
    }
    ASSERT_TRUE(shown.contains("Password: ")) << shown.toStdString();
    termios asking{};
    // Read as soon as the prompt appears, so the program has to switch echo off before it prints
    // the prompt, not after.
    ASSERT_EQ(::tcgetattr(terminal, &asking), 0);
    EXPECT_EQ(asking.c_lflag & ECHO, 0U) << "the password is not echoed";

    // Byte 3 is the terminal's default interrupt character. The terminal turns it into SIGINT only
    // while signal handling stays enabled, so the prompt may switch off echo but not that.
    ASSERT_EQ(::write(terminal, "\x03", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by the signal itself is required. A handler that restored echo and then called
    // exit(130) would fail here, since the parent would see an ordinary exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    // The parent's end is still open, so the settings can be read after the child is gone; closing
    // it earlier would lose them.
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0U) << "echo is back";
    ::close(terminal);
    EXPECT_FALSE(QFile::exists(QDir(dir.filePath(QStringLiteral("tty"))).filePath(QStringLiteral("credentials.json"))));
}

TEST_F(NodeCli, MistakesGetAClearMessageAndANonZeroExit) {
    const QString state = stateDir(QStringLiteral("state"));
    NodeProgram node(server, state);
    const QString missing = dir.filePath(QStringLiteral("missing"));
    // A lone newline counts as empty, since the line ending is not part of the password.
    const QString empty = file(QStringLiteral("empty"), "\n");
    const QString wrong = file(QStringLiteral("wrong"), "not the password\n");
    // "run" checks for root before it checks the sign-in, so its expected code and message depend
    // on who runs the tests.
    const bool root = ::geteuid() == 0;
    struct Case {
        QStringList args;
        int code;
        QString says;
    };
    // The rows share one state directory and none of them signs in. The register and run rows rely
    // on that, so a successful login must not be added here.
    const std::vector<Case> cases = {
        {{}, 2, QStringLiteral("No command given.")},
        {{QStringLiteral("frobnicate")}, 2, QStringLiteral("Unknown command: frobnicate")},
        {{QStringLiteral("status"), QStringLiteral("extra")}, 2, QStringLiteral("One command at a time")},
        {{QStringLiteral("status"), QStringLiteral("--frobnicate")}, 2, QStringLiteral("frobnicate")},
        {{QStringLiteral("status"), QStringLiteral("--name"), QStringLiteral("x")}, 2, QStringLiteral("--name is not an option of status.")},
        {{QStringLiteral("login"), QStringLiteral("--email"), email, QStringLiteral("--password"), QStringLiteral("x")}, 2,
         QStringLiteral("never taken as an argument")},
        {{QStringLiteral("login"), QStringLiteral("--email"), email, QStringLiteral("--password-file"), missing}, 1,
         QStringLiteral("Cannot read the password file %1").arg(missing)},
        {{QStringLiteral("login"), QStringLiteral("--email"), email, QStringLiteral("--password-file"), empty}, 1,
         QStringLiteral("The password file %1 is empty.").arg(empty)},
        {{QStringLiteral("login"), QStringLiteral("--email"), email, QStringLiteral("--password-file"), wrong}, 1,
         QStringLiteral("Sign-in failed: ")},
        {{QStringLiteral("login"), QStringLiteral("--password-file"), wrong}, 2, QStringLiteral("No email")},
        {{QStringLiteral("register")}, 1, QStringLiteral("Not signed in. Run \"tarnvale-node login\" first.")},
        // Only a person can fix these: the service does not restart on 3.
        {{QStringLiteral("run")}, root ? 3 : 1, root ? QStringLiteral("Not signed in") : QStringLiteral("\"run\" needs root")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const NodeRun r = node.run(c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(QDir(state).filePath(QStringLiteral("credentials.json")))) << "nothing stored by a failure";

    // Signed in but not registered: the node loop refuses to start.
    ASSERT_EQ(login(node).exitCode, 0);
    if (root) {
        const NodeRun r = node.run({QStringLiteral("run")});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_TRUE(r.err.contains(QStringLiteral("This machine is not registered."))) << r.err.toStdString();
    }

    // A state file or directory open to others, or a link, is refused, never repaired.
    const QString credentials = QDir(state).filePath(QStringLiteral("credentials.json"));
    const QString aside = dir.filePath(QStringLiteral("aside.json"));
    // make introduces a single defect and undo takes it back, so each case starts from a sound
    // state and its message can only come from its own defect.
    struct Unfit {
        const char *what;
        std::function<void()> make;
        std::function<void()> undo;
        QString says;
    };
    const std::vector<Unfit> unfit = {
        {"file readable by others", [&] { ::chmod(QFile::encodeName(credentials).constData(), 0644); },
         [&] { ::chmod(QFile::encodeName(credentials).constData(), 0600); }, QStringLiteral("is open to other users (its mode is 644")},
        {"directory readable by others", [&] { ::chmod(QFile::encodeName(state).constData(), 0755); },
         [&] { ::chmod(QFile::encodeName(state).constData(), 0700); }, QStringLiteral("is open to other users (its mode is 755")},
        {"file is a link",
         [&] {
             // The real file moves out of the state directory with its content and 0600 mode
             // intact, so being a link is the only thing left to object to.
             QFile::rename(credentials, aside);
             QFile::link(aside, credentials);
         },
         [&] {
             // Removes the link, not the file it points to, which must be out of the way before
             // the rename can put the original back.
             QFile::remove(credentials);
             QFile::rename(aside, credentials);
         },
         QStringLiteral("is not a regular file")},
    };
    for (const Unfit &u : unfit) {
        SCOPED_TRACE(u.what);
        u.make();
        const NodeRun r = node.run({QStringLiteral("status")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QStringLiteral("Refusing to start: ")) && r.err.contains(u.says)) << r.err.toStdString();
        u.undo();
    }
    // A code of 3 instead of 1 shows that the refusals ended with their causes, and the account is
    // still readable from the same file.
    const NodeRun r = node.run({QStringLiteral("status")});
    EXPECT_EQ(r.exitCode, 3) << "signed in, not registered\n" << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("(signed in)"))) << "the refused file was left as it was";
}

} // namespace
