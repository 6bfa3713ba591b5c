/*
 * Signs the node in from the command line. The email comes from its option or a prompt, the
 * password from a file or a prompt without echo, and both go to the auth notifier, whose state
 * then decides the exit code. The prompt changes the terminal and the signal handlers for the
 * whole process, so the order in which it saves, changes and restores them matters.
 */
#include "features/auth/providers/auth_notifier.h"
#include "node/node_command.h"
#include "node/node_commands.h"
#include "node/node_program.h"

#include <QFile>

#include <qcoro/qcorotask.h>

#include <array>
#include <csignal>
#include <iostream>
#include <optional>

#include <termios.h>
#include <unistd.h>

namespace tarnvale::node {

namespace {

// One line from `path` (the password), without its line end.
std::optional<QString> readPasswordFile(const QString &path, QString &why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("Cannot read the password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.read(4096);
    // Keeps what precedes the first line feed, or everything when there is none. A file holding
    // "abc\r\nrest" gives "abc" once the carriage return is cut below.
    QString password = QString::fromUtf8(bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n')));
    if (password.endsWith(u'\r')) {
        password.chop(1);
    }
    if (password.isEmpty()) {
        why = QStringLiteral("The password file %1 is empty.").arg(path);
        return std::nullopt;
    }
    return password;
}

// The terminal's settings while a password is asked for without echo: a signal that ends the
// program then (Ctrl-C, a hang-up) puts them back first, or the shell is left without echo.
termios savedTerminal{};
constexpr std::array promptSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs as a signal handler, so it uses only async-signal-safe calls: write() instead of a stream.
// Restoring the default action and raising the signal again lets the process end by that signal,
// as its parent expects.
extern "C" void restoreTerminalAndEnd(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    const char newline = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &newline, 1);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Asks on the terminal; the password is not echoed.
std::optional<QString> askOnTerminal(const QString &prompt, bool secret) {
    // Without a terminal there is nobody to ask, so the caller gets no value and can name the
    // option to use instead.
    if (::isatty(STDIN_FILENO) == 0) {
        return std::nullopt;
    }
    // Fills savedTerminal before the handlers below are installed, since they restore from it.
    const bool hide = secret && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    std::array<struct sigaction, promptSignals.size()> before{};
    if (hide) {
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndEnd;
        sigemptyset(&restore.sa_mask);
        // The handlers go in before echo is switched off, so no moment is left in which a signal
        // could end the program with echo still off. Each previous action is kept in `before` at
        // the same index.
        for (size_t i = 0; i < promptSignals.size(); ++i) {
            ::sigaction(promptSignals[i], &restore, &before[i]);
        }
        termios quiet = savedTerminal;
        // Only ECHO is cleared; line editing stays on, so getline still receives a finished line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Only once echo is off: what is typed after the prompt shows is never echoed.
    std::cerr << prompt.toStdString() << std::flush;
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        // The earlier actions return only after the terminal has its settings back, for the same
        // reason.
        for (size_t i = 0; i < promptSignals.size(); ++i) {
            ::sigaction(promptSignals[i], &before[i], nullptr);
        }
        // The user's Enter was not echoed, so the line is ended here.
        std::cerr << std::endl;
    }
    // End of input gives no value, while a bare Enter gives an empty string, which login() checks
    // for the password.
    if (!ok) {
        return std::nullopt;
    }
    return QString::fromStdString(line);
}

// Returns the exit code: exitUsage when a value is neither given nor typed, exitFailed when the
// file is unusable or the sign-in fails, otherwise 0. The strings are taken by value so that they
// live in the coroutine across its suspension. Only the email is trimmed, as spaces may belong to
// a password.
QCoro::Task<int> login(NodeProgram &program, QString email, QString passwordFile) {
    if (email.trimmed().isEmpty()) {
        const QString prompt = QStringLiteral("Email: ");
        const std::optional<QString> asked = askOnTerminal(prompt, false);
        if (!asked) {
            complain(QStringLiteral("No email: give --email E (or run on a terminal to be asked)."));
            co_return exitUsage;
        }
        email = *asked;
    }
    email = email.trimmed();
    QString password;
    if (!passwordFile.isEmpty()) {
        QString why;
        const std::optional<QString> read = readPasswordFile(passwordFile, why);
        if (!read) {
            complain(why);
            co_return exitFailed;
        }
        password = *read;
    } else {
        const std::optional<QString> asked = askOnTerminal(QStringLiteral("Password: "), true);
        if (!asked || asked->isEmpty()) {
            complain(QStringLiteral("No password: give --password-file F (or run on a terminal to be asked)."));
            co_return exitUsage;
        }
        password = *asked;
    }
    auto auth = program.registry().read(authProvider);
    co_await auth->login(email, password);
    if (!auth->isAuthenticated()) {
        complain(QStringLiteral("Sign-in failed: %1").arg(program.authError()));
        co_return exitFailed;
    }
    // std::get throws if the state holds another alternative, so this must stay behind the check
    // above.
    const auto &user = std::get<AuthStateAuthenticated>(auth->state()).user;
    say(QStringLiteral("Signed in as %1.").arg(user.email.value_or(email)));
    co_return 0;
}

} // namespace

NodeCommand loginCommand() {
    const QCommandLineOption email(QStringLiteral("email"), QString(), QStringLiteral("email"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(), QStringLiteral("file"));
    return {QStringLiteral("login"),
            {email, passwordFile},
            QStringLiteral("  login [--email E] [--password-file F]  sign in (asks on the terminal without a file)\n"),
            [](NodeProgram &program, const QCommandLineParser &parser) {
                // The command handler is synchronous, so waitFor runs an event loop until the
                // coroutine ends, which also keeps `program` valid for it. An option that was not
                // given reads as an empty string, and that is what makes login() ask.
                return QCoro::waitFor(login(program, parser.value(QStringLiteral("email")), parser.value(QStringLiteral("password-file"))));
            }};
}

} // namespace tarnvale::node
