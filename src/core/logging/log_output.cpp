/*
 * Sends Qt's log messages to the systemd journal or to standard error. chooseTarget compares
 * standard error with the stream named in the environment, and installMessageHandler makes one of
 * two private handlers the process-wide one. The journal handler passes priority and category as
 * fields of their own, and hands the message to the standard error handler when sending reports a
 * failure.
 */
#include "core/logging/log_output.h"

#include <QList>

#include <cstdio>
#include <sys/stat.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace tarnvale::logging {

namespace {

const char *levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

void writeStderr(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // Text and newline go out in one fwrite, so lines logged by different threads do not mix. The
    // flush gets a fatal message out before Qt ends the process.
    const QByteArray line = stderrLine(type, context.category, message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void toJournal(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    const QByteArray text = message.toUtf8();
    const QByteArray category = context.category ? QByteArray(context.category) : QByteArrayLiteral("default");
    // The message is an argument for "%s" and not part of the format, so a "%" in it is kept as it
    // stands. The closing nullptr ends the argument list.
    const int sent = sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%i", journalPriority(type),
                                     "TARNVALE_CATEGORY=%s", category.constData(), "SYSLOG_IDENTIFIER=tarnvale",
                                     nullptr);
    if (sent < 0) {
        writeStderr(type, context, message); // journald gone: the line still goes somewhere
    }
}

} // namespace

bool isJournalStream(const QByteArray &journalStream, int fd) {
    // An unset variable arrives as an empty array, which splits into one part and so gives false.
    const QList<QByteArray> parts = journalStream.split(':');
    if (parts.size() != 2) {
        return false;
    }
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = parts[0].toULongLong(&deviceOk);
    const qulonglong inode = parts[1].toULongLong(&inodeOk);
    struct stat info {};
    if (!deviceOk || !inodeOk || ::fstat(fd, &info) != 0) {
        return false;
    }
    // Inode numbers are unique only within one device, so both halves must match.
    return static_cast<qulonglong>(info.st_dev) == device && static_cast<qulonglong>(info.st_ino) == inode;
}

LogTarget chooseTarget() {
    return isJournalStream(qgetenv("JOURNAL_STREAM"), 2) ? LogTarget::journal : LogTarget::standardError;
}

int journalPriority(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return 7; // LOG_DEBUG
    case QtInfoMsg:
        return 6; // LOG_INFO
    case QtWarningMsg:
        return 4; // LOG_WARNING
    case QtCriticalMsg:
        return 3; // LOG_ERR
    case QtFatalMsg:
        return 2; // LOG_CRIT
    }
    return 6;
}

QString stderrLine(QtMsgType type, const char *category, const QString &message) {
    return QString::fromLatin1(levelName(type)) + u' ' + QString::fromUtf8(category ? category : "default") +
           QStringLiteral(": ") + message;
}

void installMessageHandler(LogTarget target) {
    qInstallMessageHandler(target == LogTarget::journal ? toJournal : writeStderr);
}

} // namespace tarnvale::logging
