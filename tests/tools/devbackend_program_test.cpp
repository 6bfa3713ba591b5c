/*
 * Runs the dev backend and the address echo as real child processes and judges them from outside,
 * by what they print, how they answer over HTTP and how they exit. They are given port 0, so a
 * test first waits for the line a program prints once it listens and, where it sends requests,
 * takes the port from that line. Only then can it connect or send a signal. Waits are bounded at
 * ten seconds each, so a program that hangs fails its test instead of stopping the run.
 */
#include "support/backend_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>

using tarnvale::testing::DevCertificates;

// The program must end on the signals a terminal and a script send it; a handler that locks or
// joins from signal context would leave it running forever.
TEST(DevBackendProgram, EndsOnSigtermAndSigint) {
    const auto &certs = DevCertificates::shared();
    for (const int signal : {SIGTERM, SIGINT}) {
        QProcess program;
        program.start(QStringLiteral(TARNVALE_DEVBACKEND_PATH),
                      {QStringLiteral("--cert"), certs.certPath, QStringLiteral("--key"), certs.keyPath,
                       QStringLiteral("--port"), QStringLiteral("0")});
        ASSERT_TRUE(program.waitForStarted(10000));
        QByteArray output;
        // Output may come in pieces, so it is collected until the marker is in it. The loop also
        // ends when nothing new arrives for ten seconds or the program exits, which the check
        // below then reports.
        while (!output.contains("listening on") && program.waitForReadyRead(10000)) {
            output += program.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("listening on")) << output.toStdString();

        ::kill(pid_t(program.processId()), signal);
        const bool ended = program.waitForFinished(10000);
        // A program that ignored the signal is killed here, so that it does not outlive the test;
        // `ended` keeps the failure.
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        EXPECT_TRUE(ended) << "still running after signal " << signal;
        // A program that simply dies of the signal counts as CrashExit, so it has to catch the
        // signal and return 0 on its own.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(program.exitCode(), 0) << signal;
    }
}

// --access-token-lifetime shortens the access tokens' life (0: expired at once, so every
// authenticated request needs a refresh, which still works); a value that is not whole seconds
// is refused.
TEST(DevBackendProgram, TakesTheAccessTokenLifetimeFromTheCommandLine) {
    const auto &certs = DevCertificates::shared();
    const QStringList common{QStringLiteral("--cert"), certs.certPath, QStringLiteral("--key"), certs.keyPath,
                             QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"),
                             QStringLiteral("short@tarnvale.test:lifetime check")};
    // A negative number, a unit, an empty value and a number that is too large. Were one of them
    // accepted, the program would go on serving and the wait below would run out.
    for (const char *bad : {"-1", "5s", "", "99999999999"}) {
        QProcess refused;
        refused.start(QStringLiteral(TARNVALE_DEVBACKEND_PATH),
                      common + QStringList{QStringLiteral("--access-token-lifetime"), QString::fromLatin1(bad)});
        ASSERT_TRUE(refused.waitForFinished(10000)) << bad;
        EXPECT_EQ(refused.exitCode(), 2) << bad;
    }

    QProcess program;
    program.start(QStringLiteral(TARNVALE_DEVBACKEND_PATH),
                  common + QStringList{QStringLiteral("--access-token-lifetime"), QStringLiteral("0")});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray output;
    while (!output.contains("listening on") && program.waitForReadyRead(10000)) {
        output += program.readAllStandardOutput();
    }
    const int at = output.indexOf("(port ");
    ASSERT_GE(at, 0) << output.toStdString();
    // "(port " is six characters long, so from "(port 4321)" this takes "4321)" onwards and cuts
    // it at the bracket to get 4321.
    const int port = output.mid(at + 6).split(')').first().toInt();
    httplib::SSLClient client("127.0.0.1", port);
    // The server's certificate comes from the tests' own authority, which the client has to be
    // told to trust.
    client.set_ca_cert_path(certs.caPath.toStdString());
    const auto login = client.Post("/auth/login", R"({"email":"short@tarnvale.test","password":"lifetime check"})",
                                   "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    const auto session = nlohmann::json::parse(login->body);
    const auto me = client.Get("/me", {{"Authorization", "Bearer " + session["token"].get<std::string>()}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401) << "an access token of no lifetime worked";
    // The refresh token goes in the body and no access token is sent, since the only one there is
    // has already expired.
    const auto refreshed = client.Post(
        "/auth/refresh", nlohmann::json{{"refresh_token", session["refresh_token"]}}.dump(), "application/json");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 200);

    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_TRUE(program.waitForFinished(10000));
}

// The demo internet's address echo: the caller's address on any path, N zero bytes on
// /bytes/N for timing downloads, and a clear refusal of a count it cannot send.
TEST(AddressEchoProgram, EchoesTheCallerAndStreamsByteCounts) {
    QProcess program;
    program.start(QStringLiteral(TARNVALE_ADDRESS_ECHO_PATH), {QStringLiteral("127.0.0.1"), QStringLiteral("0")});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray output;
    while (!output.contains('\n') && program.waitForReadyRead(10000)) {
        output += program.readAllStandardOutput();
    }
    const int port = output.trimmed().split(':').last().toInt();
    ASSERT_GT(port, 0) << output.toStdString();

    httplib::Client client("127.0.0.1", port);
    const auto root = client.Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->body, "127.0.0.1\n");

    const auto bytes = client.Get("/bytes/200000");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->status, 200);
    // Comparing with a string of zero bytes checks the length and the content at once.
    EXPECT_EQ(bytes->body, std::string(200000, '\0'));
    const auto none = client.Get("/bytes/0");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    EXPECT_EQ(none->body, "");

    // "%201" decodes to a space and a 1, which a lenient number parser would accept. The twenty
    // nines do not fit in 64 bits; 17179869185 does and is refused too.
    for (const char *bad : {"/bytes/", "/bytes/-1", "/bytes/1x", "/bytes/%201", "/bytes/99999999999999999999", "/bytes/17179869185"}) {
        const auto refused = client.Get(bad);
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->status, 400) << bad;
    }

    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_TRUE(program.waitForFinished(10000));
}
