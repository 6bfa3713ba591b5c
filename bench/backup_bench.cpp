// The backup engine against the dev agent, beside rsync to an rsync daemon and rclone to an
// rclone WebDAV server, all on loopback: 20,000 files of 4 KiB in 200 folders and 4 files of
// 256 MiB, the tools taking turns run by run (rclone, far the slowest, in the first round
// only); then an incremental scan of 100,000 files in 5,000 folders after 300 changes against
// an rsync dry run of the same tree (every folder visited, the 300 changed ones listed); and the
// next fire time of two cron expressions. The engine runs in a child process of its own, so its
// peak memory is its own.
#include "dev_agent.h"
#include "features/filesync/services/cron_matcher.h"
#include "features/filesync/services/local_scan.h"
#include "features/filesync/services/sync_engine.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <random>

using namespace tarnvale;

namespace {

// An odd count, so median() lands on a real middle run. It also suits the rotation in copyRounds,
// where three rounds put each of the three tools in each turn once.
constexpr int rounds = 3;
// Both ends take the token from here: Servers starts the agent with it, and the engine child,
// another process of the same program, puts it in the host record. A change has to reach both.
const QString agentToken = QStringLiteral("bench-token");

// Creates or truncates the file and throws if it cannot be opened. A size of 0 leaves an empty
// file, and a file shorter than the four seed bytes goes unstamped.
void writeFile(const QString &path, qint64 size, quint32 seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    // One random megabyte, stamped with the seed so no two files are alike.
    static const QByteArray noise = [] {
        // A fixed seed gives the same bytes in each process and each run, so figures from
        // different runs come from the same data.
        std::mt19937 random(42);
        QByteArray bytes(1024 * 1024, Qt::Uninitialized);
        for (char &c : bytes) {
            c = static_cast<char>(random());
        }
        return bytes;
    }();
    QByteArray block = noise.left(std::min<qint64>(size, noise.size()));
    if (block.size() >= qsizetype(sizeof seed)) {
        // data() detaches the block from the shared noise, so the stamp and the later byte changes
        // stay in this copy even when left() returned the whole megabyte.
        std::memcpy(block.data(), &seed, sizeof seed);
    }
    // A 4 KiB file is written in one pass of a 4 KiB block, and a 256 MiB file in 256 passes of 1
    // MiB. The first byte goes up by one per pass, so over those 256 passes it takes each of its
    // 256 values once.
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, block.size());
        file.write(block.constData(), n);
        left -= n;
        block[0] = static_cast<char>(block[0] + 1); // no two blocks alike
    }
}

// The seed differs for each file as long as a folder holds no more than 100,003 of them: folder 2,
// file 5 gets 200011. The largest seed in use, 4999 * 100003 + 19 = 499915016, still fits an int.
void generate(const QString &root, int folders, int perFolder, qint64 size) {
    for (int d = 0; d < folders; ++d) {
        // Folder 7 becomes d0007. scanChild builds the same names to find its folders, so the
        // padding must change in both places.
        const QString dir = root + QStringLiteral("/d%1").arg(d, 4, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        for (int f = 0; f < perFolder; ++f) {
            writeFile(dir + QStringLiteral("/f%1.bin").arg(f), size, quint32(d * 100003 + f));
        }
    }
}

// Listening without a port number lets the system pick one. The probe closes on return, which
// releases the port for the server that is to bind it.
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Sorts a copy, so the caller's values keep their round order. The list must not be empty; {30,
// 10, 20} gives 20, a single value gives itself, and an even count gives the upper of the middle
// two.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a program and answers its wall time in milliseconds and its peak RSS in KiB.
std::pair<double, long> timed(const QString &program, const QStringList &arguments, QString *output = nullptr) {
    QElapsedTimer timer;
    timer.start();
    // Forking by hand lets wait4 below report the resource usage of exactly this child, peak
    // memory included.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // argv points into these byte arrays, so they have to stay alive and unchanged until
        // execvp.
        std::vector<QByteArray> args{program.toLocal8Bit()};
        for (const QString &a : arguments) {
            args.push_back(a.toLocal8Bit());
        }
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // The child's stdout goes to a file that the parent reads after the exit, so no pipe can
        // fill up while the parent waits. All calls share the one file name, so calls that want
        // output must not overlap; each one truncates what the last one left.
        if (output) {
            const QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tarnvale-bench-child.out"));
            freopen(path.constData(), "w", stdout);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // A signal, a non-zero exit code and a failed exec all end here. The message shows the raw
    // wait status: a program that could not be executed exits with 127 and appears as 127 * 256 =
    // 32512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(program.toStdString() + " failed (status " + std::to_string(status) + ")");
    }
    if (output) {
        QFile out(QDir::tempPath() + QStringLiteral("/tarnvale-bench-child.out"));
        out.open(QIODevice::ReadOnly);
        *output = QString::fromUtf8(out.readAll());
    }
    return {ms, usage.ru_maxrss};
}

// Child: one full engine run of `source` to folder `folder` of the agent on `port`.
int engineChild(const QString &source, int port, const QString &folder) {
    // A production backend holds an idle connection longer than the test default, so the job
    // record at the end of a run goes out on the connection the run began with.
    tarnvale::testing::AuthScope scope(std::make_shared<tarnvale::InMemorySecretStore>(), "127.0.0.1", std::chrono::seconds(5));
    scope.signIn();
    const std::string owner = scope.ownerId();
    // The engine learns of the agent from this record. Its id has to equal hostDeviceId below, and
    // the port is the one the parent read from its running agent.
    scope.server.backend().sync().setHost(owner, "dev_host",
                                          {{"device_id", "dev_host"}, {"agent_token", agentToken.toStdString()},
                                           {"agent_port", port}, {"local_ipv4", "127.0.0.1"}});
    SyncSchedule schedule;
    schedule.id = QStringLiteral("bench");
    schedule.folderId = folder;
    schedule.hostDeviceId = QStringLiteral("dev_host");
    schedule.sourceDeviceId = QStringLiteral("dev_host"); // this machine backs up to its own agent
    schedule.phonePath = source;
    // A new directory per process, so no preferences carry over from an earlier round. It is
    // declared before the store and the engine and therefore removed after both are gone.
    QTemporaryDir prefsDir;
    auto prefs = std::make_shared<KeyValueStore>(prefsDir.filePath(QStringLiteral("prefs.ini")));
    SyncEngine engine(scope.registry.read(apiClientProvider), std::make_shared<SystemClock>(), [prefs] { return prefs; });
    // Starts after the sign-in and set-up, so engine-ms leaves them out, as it does the start of
    // the process.
    QElapsedTimer timer;
    timer.start();
    tarnvale::testing::TaskProbe<SyncRunOutcome> probe(engine.run(schedule, QString()));
    probe.wait(3600 * 1000);
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const SyncRunOutcome outcome = probe.value();
    // The exit code of 1 makes timed() throw in the parent, which ends the whole bench rather than
    // dropping one round.
    if (outcome.error) {
        std::cerr << "engine run failed: " << outcome.error->toStdString() << std::endl;
        return 1;
    }
    // copyRounds finds the time by the word engine-ms and takes the word after it, so the label
    // and the order of the two must stay.
    std::cout << "engine-ms " << ms << " files " << outcome.filesSynced << std::endl;
    return 0;
}

// Child: the incremental scan after 300 new files in 300 folders of the scan tree.
int scanChild(const QString &root, int round) {
    // Runs untimed and before the new files are written, so directoryMtimes describes the tree as
    // it was before the change.
    const filesync::LocalScan full = filesync::enumerateLocalFiles(root, true, std::nullopt, {});
    const qint64 since = QDateTime::currentMSecsSinceEpoch();
    QThread::msleep(20); // new files must be later than the last run
    for (int i = 0; i < 300; ++i) {
        // The largest index is 299 * 16 + 2 = 4786, below 5000, so the 300 folders of a round are
        // all different. The round shifts them by one: for i = 1 it is d0016 in round 0 and d0017
        // in round 1.
        const QString dir = root + QStringLiteral("/d%1").arg((i * 16 + round) % 5000, 4, 10, QLatin1Char('0'));
        writeFile(dir + QStringLiteral("/new-%1-%2.bin").arg(round).arg(i), 4096, quint32(i));
    }
    QElapsedTimer timer;
    timer.start();
    const filesync::LocalScan incremental = filesync::enumerateLocalFiles(root, false, since, full.directoryMtimes);
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::cout << "scan-ms " << ms << " found " << incremental.files.size() << std::endl;
    return 0;
}

// The next fire time of a never-matching expression and of a frequent one, and what each took.
void cronFigures() {
    const QDateTime after = QDateTime::currentDateTime();
    // The first expression asks for 31 February, a date that does not exist, so it times a search
    // that ends with no result. The second is due within five minutes.
    for (const QString &expr : {QStringLiteral("0 0 31 2 *"), QStringLiteral("*/5 * * * *")}) {
        QElapsedTimer timer;
        timer.start();
        const std::optional<QDateTime> next = CronMatcher::nextFireAfter(expr, after);
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        std::cout << "cron next-fire \"" << expr.toStdString() << "\": "
                  << (next ? next->toString(Qt::ISODate).toStdString() : std::string("never")) << " in " << ms << " ms\n";
    }
}

// Reads the number that follows a label: from "engine-ms 812.5 files 20000" the name engine-ms
// gives 812.5. A missing label, or one with nothing after it, throws; a following word that is no
// number gives 0.
double field(const QString &output, const QString &name) {
    const QStringList words = output.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const auto it = std::find(words.begin(), words.end(), name);
    if (it == words.end() || it + 1 == words.end()) {
        throw std::runtime_error("no " + name.toStdString() + " in: " + output.toStdString());
    }
    return (it + 1)->toDouble();
}

// The three receiving ends, each storing under its own folder of base. rsync and rclone are child
// processes, while the agent is an object of this one. timed() blocks the calling thread in wait4
// during a run, so the agent cannot depend on that thread's event loop to answer.
struct Servers {
    QString base;
    int rsyncPort = freePort();
    int webdavPort = freePort();
    QProcess rsync;
    QProcess rclone;
    std::unique_ptr<devagent::DevAgent> agent;

    explicit Servers(const QString &dir) : base(dir) {
        for (const char *sub : {"rsync", "webdav", "agent"}) {
            QDir().mkpath(base + u'/' + QString::fromLatin1(sub));
        }
        QFile config(base + QStringLiteral("/rsyncd.conf"));
        config.open(QIODevice::WriteOnly);
        // The single arg() fills in both places marked %1. The module name in brackets is the
        // first part of the path in the rsync URL that copyRounds builds.
        config.write(QStringLiteral("uid = root\ngid = root\nuse chroot = no\npid file = %1/rsyncd.pid\n"
                                    "[bench]\npath = %1/rsync\nread only = false\n")
                         .arg(base)
                         .toUtf8());
        // Closing flushes the text to disk, which has to happen before the daemon starts and reads
        // it.
        config.close();
        // The servers go with the bench even when it is killed: left running, they would keep
        // their ports and whatever descriptors the bench was started with.
        for (QProcess *server : {&rsync, &rclone}) {
            // Runs in the child between fork and exec, so it must be set before start(). The death
            // signal stays in force across the exec.
            server->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        }
        // Without --no-detach the daemon would fork into the background: QProcess would see its
        // child end at once, and the death signal would not pass on to the fork.
        rsync.start(QStringLiteral("rsync"), {QStringLiteral("--daemon"), QStringLiteral("--no-detach"),
                                              QStringLiteral("--address=127.0.0.1"),
                                              QStringLiteral("--port=%1").arg(rsyncPort),
                                              QStringLiteral("--config=%1/rsyncd.conf").arg(base)});
        rclone.start(QStringLiteral("rclone"), {QStringLiteral("serve"), QStringLiteral("webdav"), base + QStringLiteral("/webdav"),
                                                QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(webdavPort),
                                                QStringLiteral("--config"), QStringLiteral("/dev/null")});
        // Port 0 leaves the choice to the system; copyRounds asks the started agent for the real
        // one.
        agent = std::make_unique<devagent::DevAgent>(
            devagent::Options{(base + QStringLiteral("/agent")).toStdString(), "127.0.0.1", 0, agentToken.toStdString(), ""});
        agent->start();
        // waitForStarted tells no more than that the program was executed. The check below catches
        // an early exit: waitForFinished returning false on its timeout is the good case, and
        // rclone needs just 10 ms more because it has already had rsync's second.
        const bool started = rsync.waitForStarted() && rclone.waitForStarted();
        // Either server ending within its first second did not come up.
        if (!started || rsync.waitForFinished(1000) || rclone.waitForFinished(10)) {
            throw std::runtime_error("rsync daemon or rclone server did not start");
        }
    }
    // Both are killed before either is waited for, so they end side by side. The waits make sure
    // neither is still writing when the caller's temporary directory is removed.
    ~Servers() {
        rsync.kill();
        rclone.kill();
        rsync.waitForFinished();
        rclone.waitForFinished();
    }
};

// Times in milliseconds, in round order, and the highest engine peak of the rounds. rclone has one
// entry at most and none when it is switched off.
struct Figures {
    std::vector<double> engine, rsync, rclone;
    long enginePeakKiB = 0;
};

Figures copyRounds(Servers &servers, const QString &source, const QString &label) {
    Figures figures;
    const QString self = QCoreApplication::applicationFilePath();
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            // Rotates who goes first: round 0 runs engine, rsync, rclone; round 1 starts with
            // rsync and round 2 with rclone, whose turn is then skipped.
            const int tool = (round + turn) % 3;
            if (tool == 2 && (round > 0 || qEnvironmentVariableIsSet("TARNVALE_BENCH_NO_RCLONE"))) {
                continue; // rclone is the slow one by far: once is enough to place it
            }
            // A new name per round, removed after the run, so each tool copies into an empty
            // place. rsync would otherwise skip the files it finds already there.
            const QString dest = QStringLiteral("%1-%2").arg(label).arg(round);
            ::sync();
            if (tool == 0) {
                QString out;
                const auto [wall, rss] = timed(self, {QStringLiteral("--engine"), source,
                                                      QString::number(servers.agent->port()), dest},
                                               &out);
                (void)wall;
                // Takes the time the child measured around the run itself; the wall time from
                // timed() would add the process start and the sign-in. The peak memory does come
                // from timed().
                figures.engine.push_back(field(out, QStringLiteral("engine-ms")));
                figures.enginePeakKiB = std::max(figures.enginePeakKiB, rss);
                QDir(servers.base + QStringLiteral("/agent/") + dest).removeRecursively();
            } else if (tool == 1) {
                // The slash after the source makes rsync copy the folder's contents rather than
                // the folder itself.
                figures.rsync.push_back(timed(QStringLiteral("rsync"),
                                              {QStringLiteral("-a"), source + u'/',
                                               QStringLiteral("rsync://127.0.0.1:%1/bench/%2/").arg(servers.rsyncPort).arg(dest)})
                                            .first);
                QDir(servers.base + QStringLiteral("/rsync/") + dest).removeRecursively();
            } else {
                // The destination describes the WebDAV remote in full on the command line, so no
                // configured remote is needed and /dev/null keeps the user's own settings out.
                figures.rclone.push_back(
                    timed(QStringLiteral("rclone"),
                          {QStringLiteral("copy"), QStringLiteral("--transfers"), QStringLiteral("4"),
                           QStringLiteral("--config"), QStringLiteral("/dev/null"), source,
                           QStringLiteral(":webdav,url='http://127.0.0.1:%1':%2").arg(servers.webdavPort).arg(dest)})
                        .first);
                QDir(servers.base + QStringLiteral("/webdav/") + dest).removeRecursively();
            }
        }
        std::cerr << label.toStdString() << " round " << round + 1 << ": engine " << figures.engine.back() << " ms, rsync "
                  << figures.rsync.back() << " ms" << std::endl;
    }
    return figures;
}

int orchestrate() {
    for (const char *tool : {"rsync", "rclone"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::cerr << "backup bench: " << tool << " is missing (bench/backup installs it)" << std::endl;
            return 1;
        }
    }
    // Declared before the servers, so it is destroyed after them and the data is deleted once they
    // have stopped.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/tarnvale-bench-backup-XXXXXX"));
    const QString small = work.filePath(QStringLiteral("small"));
    const QString large = work.filePath(QStringLiteral("large"));
    const QString scan = work.filePath(QStringLiteral("scan"));
    std::cerr << "generating data in " << work.path().toStdString() << std::endl;
    generate(small, 200, 100, 4096);
    generate(large, 4, 1, 256LL * 1024 * 1024);
    generate(scan, 5000, 20, 64);

    Servers servers(work.filePath(QStringLiteral("servers")));
    const Figures smallFigures = copyRounds(servers, small, QStringLiteral("small"));
    const Figures largeFigures = copyRounds(servers, large, QStringLiteral("large"));

    // The scan: rsync compares the changed tree with a copy of the one before.
    timed(QStringLiteral("rsync"), {QStringLiteral("-a"), scan + u'/', work.filePath(QStringLiteral("scan-copy/"))});
    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        QString out;
        timed(QCoreApplication::applicationFilePath(), {QStringLiteral("--scan"), scan, QString::number(round)}, &out);
        ours.push_back(field(out, QStringLiteral("scan-ms")));
        // Has to follow the scan child, which is what adds the new files to the tree. The dry run
        // lists the differences and leaves the copy untouched.
        theirs.push_back(timed(QStringLiteral("rsync"), {QStringLiteral("-a"), QStringLiteral("--dry-run"), scan + u'/',
                                                         work.filePath(QStringLiteral("scan-copy/"))})
                             .first);
        std::cerr << "scan round " << round + 1 << ": engine " << ours.back() << " ms (found "
                  << field(out, QStringLiteral("found")) << "), rsync --dry-run " << theirs.back() << " ms" << std::endl;
    }

    // median() cannot take an empty list, which is what rclone has when the environment variable
    // turns it off.
    const auto rclone = [](const Figures &f) {
        return f.rclone.empty() ? std::string("skipped") : std::to_string(median(f.rclone)) + " ms";
    };
    std::cout << "median small files: engine " << median(smallFigures.engine) << " ms, rsync " << median(smallFigures.rsync)
              << " ms, rclone " << rclone(smallFigures) << "\n";
    std::cout << "median large files: engine " << median(largeFigures.engine) << " ms, rsync " << median(largeFigures.rsync)
              << " ms, rclone " << rclone(largeFigures) << "\n";
    // For the two time ratios, below 1 means the engine was faster. Throughput is the inverse of
    // time, so there rsync's time is on top and above 1 favours the engine: 2000 ms against the
    // engine's 2500 ms gives 0.8.
    std::cout << "ratio small-files-time: " << median(smallFigures.engine) / median(smallFigures.rsync) << "\n";
    std::cout << "ratio large-files-throughput: " << median(largeFigures.rsync) / median(largeFigures.engine) << "\n";
    std::cout << "ratio scan-time: " << median(ours) / median(theirs) << "\n";
    std::cout << "peak-rss-mib 4KiB: " << smallFigures.enginePeakKiB / 1024.0 << "\n";
    std::cout << "peak-rss-mib 256MiB: " << largeFigures.enginePeakKiB / 1024.0 << std::endl;
    cronFigures();
    return 0;
}

} // namespace

// One program plays all the parts: without a known mode it runs the whole bench, which starts this
// same file again with --engine or --scan for the measured children. A mode with the wrong number
// of arguments also falls through to the whole bench.
int main(int argc, char **argv) {
    QCoreApplication::setOrganizationName(QStringLiteral("tarnvale-bench"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnvale-bench"));
    // Moves the standard data and settings locations to test ones, away from the user's own files.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        if (args.value(1) == QStringLiteral("--engine") && args.size() == 5) {
            return engineChild(args[2], args[3].toInt(), args[4]);
        }
        if (args.value(1) == QStringLiteral("--cron")) {
            cronFigures();
            return 0;
        }
        if (args.value(1) == QStringLiteral("--scan") && args.size() == 4) {
            return scanChild(args[2], args[3].toInt());
        }
        return orchestrate();
    } catch (const std::exception &error) {
        // In a child this message goes to the stderr it shares with the bench, and the exit code
        // of 1 makes timed() throw in the parent too.
        std::cerr << "backup bench: " << error.what() << std::endl;
        return 1;
    }
}
