#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace tarnvale::logging {

// Where the app's log goes: the journal when standard error is a journal stream (the app was
// started by systemd or a desktop that logs through it), standard error otherwise.
enum class LogTarget { journal, standardError };

// JOURNAL_STREAM holds "<device>:<inode>" of the stream systemd connected; it names standard
// error only when `fd` is that very file (a redirect by the user replaces it).
[[nodiscard]] bool isJournalStream(const QByteArray &journalStream, int fd);
[[nodiscard]] LogTarget chooseTarget();

// syslog priority of a Qt message type.
[[nodiscard]] int journalPriority(QtMsgType type);
// One line for standard error: "<level> <category>: <message>".
[[nodiscard]] QString stderrLine(QtMsgType type, const char *category, const QString &message);

// Routes every Qt message (with its logging category) to `target`.
void installMessageHandler(LogTarget target);

} // namespace tarnvale::logging
