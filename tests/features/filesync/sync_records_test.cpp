// File sync records, the size text and the cron dialect. Runs under TZ=Europe/Berlin (set by
// ctest) so that daylight-saving changes are real.
#include "features/filesync/models/sync_records.h"
#include "features/filesync/services/cron_matcher.h"
#include "features/filesync/services/local_scan.h"
#include "features/filesync/services/mode_detector.h"
#include "features/filesync/services/sync_delta.h"
#include "features/filesync/services/sync_runtime_state.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"
#include "support/qt_printers.h"
#include "unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace tarnvale;
using Json = json::Json;
using tarnvale::testing::await;

namespace {
// Wall-clock time in the process's zone, so the daylight-saving cases depend on the Berlin
// setting. Seconds are always zero, and a wall time the zone passes twice cannot be told apart by
// these arguments; tests that need a definite instant on such a night start from UTC instead.
QDateTime local(int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime); }
} // namespace

TEST(SyncRecords, SchedulesHostsAndJobsReadWithTheirDefaults) {
    const QDateTime now = local(2026, 5, 1, 9, 0);
    // Leaves out `enabled` and the auto-clear days so that their defaults show, and gives three
    // kinds of time: unreadable text, one marked UTC and one without a zone.
    const auto s = SyncSchedule::fromJson(Json::parse(R"({"id": "s1", "source_device_id": "d1", "folder_id": "f1",
        "phone_path": "/home/ana/Photos", "display_name": "Photos", "cron_expr": "0 2 * * 0",
        "last_run_at": "soon", "created_at": "2026-04-01T10:00:00Z", "updated_at": "2026-04-02T10:00:00"})"),
                                          now);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.autoClearAfterDays, 14);
    EXPECT_FALSE(s.lastRunAt) << "unreadable last run reads as none";
    EXPECT_EQ(s.createdAt, QDateTime(QDate(2026, 4, 1), QTime(10, 0), Qt::UTC));
    // QDateTime equality compares instants, so the line before would also pass for a time
    // converted to local. This one pins down that a time marked Z stays in UTC.
    EXPECT_EQ(s.createdAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(s.updatedAt, local(2026, 4, 2, 10, 0)) << "no zone: local time";
    EXPECT_EQ(s.scheduleLabel(), QStringLiteral("Weekly on Sunday"));
    // `copyWith` replaces the enabled flag and the last run and carries the other fields over, as
    // the unchanged cron expression shows.
    const auto toggled = s.copyWith(false, std::optional<QDateTime>(now));
    EXPECT_FALSE(toggled.enabled);
    EXPECT_EQ(toggled.lastRunAt, now);
    EXPECT_EQ(toggled.cronExpr, s.cronExpr);

    for (const auto &[expr, label] : std::vector<std::pair<const char *, const char *>>{
             {"0 * * * *", "Every hour"}, {"0 */4 * * *", "Every 4 hours"}, {"0 */12 * * *", "Every 12 hours"},
             {"0 2 * * *", "Daily at 2 AM"}, {"0 2 * * 7", "0 2 * * 7"}, {" 0 2 * * 0", " 0 2 * * 0"}}) {
        // Labels go by the exact text of the expression. A 7 for Sunday or a leading blank is not
        // recognised, and then the raw expression is shown unchanged, blank included.
        SyncSchedule labelled = s;
        labelled.cronExpr = QString::fromLatin1(expr);
        EXPECT_EQ(labelled.scheduleLabel(), QString::fromLatin1(label)) << expr;
    }
    for (const char *bad : {R"({"id": "s1"})", R"({"id": "s1", "source_device_id": "d1", "folder_id": "f1", "phone_path": "/p",
        "display_name": "P", "cron_expr": "0 * * * *", "enabled": "yes"})"}) {
        // A missing required field and a present field of the wrong type both throw: `"enabled":
        // "yes"` does not fall back to true. That is stricter than the last run time above, whose
        // unreadable text only reads as none.
        EXPECT_THROW(SyncSchedule::fromJson(Json::parse(bad)), json::FormatError) << bad;
    }

    const auto host = SyncHostInfo::fromJson(Json::parse(R"({"device_id": "h", "agent_token": "t1", "previous_agent_token": ""})"));
    EXPECT_EQ(host.agentPort, 8765);
    // The empty previous token is left out of the list, so a caller trying the tokens in turn gets
    // no blank one.
    EXPECT_EQ(host.agentTokens(), QStringList{QStringLiteral("t1")});
    // With both tokens set the current one comes first and the previous one second. The port
    // written as 9000.0 must not make the record fail to read.
    EXPECT_EQ(SyncHostInfo::fromJson(Json::parse(R"({"device_id": "h", "agent_token": "t1", "previous_agent_token": "t0",
        "agent_port": 9000.0})")).agentTokens(),
              (QStringList{QStringLiteral("t1"), QStringLiteral("t0")}));
    EXPECT_THROW(SyncHostInfo::fromJson(Json::parse(R"({"agent_token": "t1"})")), json::FormatError);

    // A fractional byte count and a null error text are both accepted. 1536.9 bytes is 1.5 KB
    // after division by 1024, and the missing creation time becomes the `now` passed in.
    const auto job = SyncJob::fromJson(Json::parse(R"({"id": "j", "schedule_id": "s1", "status": "completed",
        "bytes_transferred": 1536.9, "files_failed": 0, "error_text": null})"), now);
    EXPECT_TRUE(job.isSuccess());
    EXPECT_EQ(job.bytesLabel(), QStringLiteral("1.5 KB"));
    EXPECT_EQ(job.createdAt, now);
    EXPECT_THROW(SyncJob::fromJson(Json::parse(R"({"id": "j", "schedule_id": 5, "status": "failed"})")), json::FormatError);

    const auto folder = SyncFolder::fromJson(Json::parse(R"({"id": "f", "device_id": "h", "display_name": "Backups",
        "path": "/srv/backups", "created_at": "2026-04-01T10:00:00Z"})"));
    EXPECT_EQ(SyncFolder::fromJson(Json::parse(folder.toJson().dump())), folder);

    // A time the record could not write back reads as unreadable: `now`.
    for (const char *time : {"9999-12-31T23:59:59-10:00", "2026-04-01T10:00:00+23:59", "0001-01-01T00:00:00+01:00"}) {
        // With their offsets applied, the first time falls in the year 10000 (23:59:59 plus ten
        // hours) and the third an hour before the year 1 begins. The second has an offset of
        // nearly a whole day.
        const auto odd = SyncFolder::fromJson(Json{{"id", "f"}, {"device_id", "h"}, {"display_name", "B"}, {"path", "/b"},
                                                   {"created_at", time}},
                                              now);
        EXPECT_EQ(odd.createdAt, now) << time;
        // The record that took the fallback must itself survive being written and read, otherwise
        // a folder would change each time it is stored.
        EXPECT_EQ(SyncFolder::fromJson(Json::parse(odd.toJson().dump())), odd) << time;
    }
}

TEST(SyncRecords, SizeText) {
    // The unit is picked from the raw byte count before rounding. 1048575 is one byte short of a
    // megabyte, so it stays in KB and 1023.999 rounds to 1024.0 KB. KB and MB carry one decimal,
    // GB two; 3 * 1024 + 512 bytes gives 3.5 KB.
    const std::vector<std::pair<qint64, const char *>> sizes = {
        {1023, "1023 B"},           {1024, "1.0 KB"},           {3 * 1024 + 512, "3.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},
    };
    for (const auto &[bytes, text] : sizes) {
        EXPECT_EQ(filesync::sizeText(bytes), QString::fromLatin1(text)) << bytes;
    }
}

TEST(Cron, MatchingAndTheNextMinute) {
    struct Next {
        const char *expr;
        QDateTime after;
        // Empty both for an expression the dialect rejects and for a valid one that never comes
        // due, such as 31 February.
        std::optional<QDateTime> next;
    };
    // The result is strictly later than `after`: from 16:00 exactly, a four-hourly schedule gives
    // 20:00. The dialect takes exactly five fields, with any blanks around them, and rejects 7 as
    // a weekday, a step of zero and a step on a range. For days 1-5 at 08:30, starting at 08:30 on
    // 5 May, this month's days are used up and the answer is 1 June.
    const std::vector<Next> cases = {
        {"0 */4 * * *", local(2026, 5, 6, 13, 10), local(2026, 5, 6, 16, 0)},
        {"0 */4 * * *", local(2026, 5, 6, 16, 0), local(2026, 5, 6, 20, 0)},
        {"0 2 * * 0", local(2026, 5, 9, 23, 0), local(2026, 5, 10, 2, 0)}, // Saturday night → Sunday
        {"0 2 * * 7", local(2026, 5, 9, 23, 0), std::nullopt},
        {"*/0 * * * *", local(2026, 5, 9, 23, 0), std::nullopt},
        {"0 0 31 2 *", local(2026, 1, 1, 0, 0), std::nullopt},
        {"0 * * * *", local(2026, 5, 1, 10, 0), local(2026, 5, 1, 11, 0)},
        {"  30   8 1-5 * * ", local(2026, 5, 5, 8, 30), local(2026, 6, 1, 8, 30)},
        {"0 * * *", local(2026, 5, 1, 10, 0), std::nullopt},
        {"0 * * * * *", local(2026, 5, 1, 10, 0), std::nullopt},
        {"1-10/2 * * * *", local(2026, 5, 1, 10, 0), std::nullopt},
        // Spring forward in Berlin (02:00 → 03:00 on 29 March): 02:30 does not exist that day.
        {"30 2 * * *", local(2026, 3, 28, 23, 0), local(2026, 3, 30, 2, 30)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CronMatcher::nextFireAfter(QString::fromLatin1(c.expr), c.after), c.next) << c.expr;
    }

    // Fall back (03:00 → 02:00 on 25 October): 02:30 comes twice, one hour apart.
    const auto first = CronMatcher::nextFireAfter(QStringLiteral("30 2 * * *"), local(2026, 10, 25, 0, 0));
    ASSERT_TRUE(first);
    // The first result goes straight back in as the starting point. It has to keep its instant and
    // not just the wall time 02:30, or the search could not tell which of the two it has already
    // passed.
    const auto second = CronMatcher::nextFireAfter(QStringLiteral("30 2 * * *"), *first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->secsTo(*second), 3600);
    EXPECT_EQ(CronMatcher::nextFireAfter(QStringLiteral("30 2 * * *"), *second), local(2026, 10, 26, 2, 30))
        << "the second 02:30 is not due again";
    // Every instant of the fall-back night (both 02:xx hours): the next minute is the next one
    // in elapsed time, never one at or before the instant.
    const QDateTime night(QDate(2026, 10, 24), QTime(23, 30), Qt::UTC);
    // 23:30 UTC is 01:30 in Berlin on the 25th, still summer time. Three hours of one-minute steps
    // therefore run through both passes of the 02 hour and end near 03:30 winter time.
    for (int minutes = 0; minutes < 3 * 60; ++minutes) {
        // The 17 seconds put each start inside a minute, so the next full minute is always 60 - 17
        // = 43 seconds away. Adding the seconds in UTC before converting keeps the steps even
        // across the change.
        const QDateTime after = night.addSecs(minutes * 60LL + 17).toLocalTime();
        const auto next = CronMatcher::nextFireAfter(QStringLiteral("* * * * *"), after);
        ASSERT_TRUE(next);
        EXPECT_EQ(after.secsTo(*next), 43) << after.toString(Qt::ISODate).toStdString();
        const auto quarter = CronMatcher::nextFireAfter(QStringLiteral("*/15 * * * *"), after);
        ASSERT_TRUE(quarter);
        EXPECT_GT(*quarter, after);
        // Berlin's offsets are whole hours, so quarter hours on the wall clock are also quarter
        // hours in elapsed time, and the gap stays within 15 minutes even when the clock goes
        // back. A longer gap would mean that a repeated quarter was skipped.
        EXPECT_LE(after.secsTo(*quarter), 15 * 60) << after.toString(Qt::ISODate).toStdString();
    }

    // Field by field finds what walking every minute of the year finds, across both
    // daylight-saving nights and month ends.
    const auto walked = [](const QString &expr, const QDateTime &after) -> std::optional<QDateTime> {
        // Rounds down to the full minute on the epoch and adds one minute, so the first candidate
        // is strictly later even when `after` is itself a full minute: 10:00:00 starts at 10:01.
        const qint64 ms = after.toMSecsSinceEpoch();
        QDateTime candidate = QDateTime::fromMSecsSinceEpoch(ms - ms % 60000 + 60000, Qt::LocalTime);
        // `addSecs` moves in elapsed time, so the walk passes the repeated hour twice and never
        // lands in the missing one. That makes it a reference that needs no daylight-saving rules
        // of its own. It gives up after 366 days, so an expression used here should come due
        // within a year.
        for (const QDateTime limit = after.addSecs(366LL * 24 * 3600); candidate < limit; candidate = candidate.addSecs(60)) {
            if (CronMatcher::matches(expr, candidate)) {
                return candidate;
            }
        }
        return std::nullopt;
    };
    // Chosen for what a field-by-field search can get wrong: a step of 7 that does not divide the
    // hour (56 is followed by 0), hours inside the clock changes, Sundays, on which both changes
    // fall, and day 31, which some months lack.
    const char *expressions[] = {"* * * * *", "*/7 * * * *", "30 2 * * *", "0 3 * * *", "15 1-3 * * 0",
                                 "0 0 28 * *", "59 23 31 * *", "0 12 * * 1", "*/20 2 * * 0"};
    // The starts lie shortly before or within the clock changes, one minute before the year ends,
    // and at noon on the last day of February, 2026 being no leap year.
    const QDateTime starts[] = {local(2026, 3, 28, 23, 0), local(2026, 3, 29, 1, 59), local(2026, 10, 25, 1, 45),
                                QDateTime(QDate(2026, 10, 25), QTime(0, 45), Qt::UTC).toLocalTime(), // second 02:45
                                local(2026, 12, 31, 23, 59), local(2026, 2, 28, 12, 0)};
    for (const char *expr : expressions) {
        for (const QDateTime &after : starts) {
            EXPECT_EQ(CronMatcher::nextFireAfter(QString::fromLatin1(expr), after), walked(QString::fromLatin1(expr), after))
                << expr << " after " << after.toString(Qt::ISODateWithMs).toStdString();
        }
    }

    struct Match {
        const char *expr;
        QDateTime at;
        bool matches;
    };
    const std::vector<Match> matches = {
        {"*/15 * * * *", local(2026, 5, 1, 10, 45), true},  {"*/15 * * * *", local(2026, 5, 1, 10, 50), false},
        {"0 0 * * 1-5", local(2026, 5, 8, 0, 0), true},     {"0 0 * * 1-5", local(2026, 5, 9, 0, 0), false},
        {"30 8 1-5 * *", local(2026, 5, 6, 8, 30), false},  {"0 0 */2 * *", local(2026, 5, 3, 0, 0), true},
        {"0 0 */2 * *", local(2026, 5, 4, 0, 0), false},    {"0 */2 * * *", local(2026, 5, 4, 2, 0), true},
        {"0 0 1 * 1", local(2026, 6, 1, 0, 0), true},       {"0 0 1 * 2", local(2026, 6, 1, 0, 0), false},
        {"5,10,15 * * * *", local(2026, 6, 1, 0, 10), true}, {"JAN * * * *", local(2026, 6, 1, 0, 10), false},
    };
    for (const auto &m : matches) {
        EXPECT_EQ(CronMatcher::matches(QString::fromLatin1(m.expr), m.at), m.matches) << m.expr;
    }
}

// The expression comes from the backend: one longer than 256 characters is an invalid schedule,
// so a huge comma list cannot keep the runner busy.
TEST(Cron, AnExpressionLongerThan256CharactersIsInvalid) {
    // Minute 5 of every hour, its list padded with repeats (and a leading blank) to `length`.
    const auto padded = [](qsizetype length) {
        QString minutes = QStringLiteral("5");
        // The 8 is the length of the four remaining fields with their blanks and the 2 that of one
        // more `,5`. For 256 the list stops at 247 characters, making 255 in all, so one blank is
        // put in front; for 257 it reaches 249 and needs none.
        while (minutes.size() + 8 + 2 <= length) {
            minutes += QStringLiteral(",5");
        }
        QString expression = minutes + QStringLiteral(" * * * *");
        expression.prepend(QString(length - expression.size(), u' '));
        return expression;
    };
    const QDateTime after = local(2026, 5, 1, 10, 0);
    // Checks the helper first: a length off by one would let the limit tests below pass or fail
    // for the wrong reason.
    ASSERT_EQ(padded(256).size(), 256);
    ASSERT_EQ(padded(257).size(), 257);
    EXPECT_EQ(CronMatcher::nextFireAfter(padded(256), after), local(2026, 5, 1, 10, 5));
    EXPECT_TRUE(CronMatcher::matches(padded(256), local(2026, 5, 1, 10, 5)));
    // This expression also means minute 5 of every hour, so its length is the one reason to refuse
    // it. Searching and matching must both apply the limit.
    EXPECT_EQ(CronMatcher::nextFireAfter(padded(257), after), std::nullopt);
    EXPECT_FALSE(CronMatcher::matches(padded(257), local(2026, 5, 1, 10, 5)));

    // 800,007 characters that would otherwise mean minute 1. The match below is asked at 10:01, so
    // the false comes from the refusal and not from the wrong minute.
    const QString huge = QStringLiteral("1") + QStringLiteral(",1").repeated(399'999) + QStringLiteral(" * * * *");
    EXPECT_EQ(CronMatcher::nextFireAfter(huge, after), std::nullopt);
    EXPECT_FALSE(CronMatcher::matches(huge, local(2026, 5, 1, 10, 1)));
}

TEST(SyncRuntime, FailureNoticesScanStateAndNoticeTexts) {
    QTemporaryDir dir;
    auto prefs = std::make_shared<KeyValueStore>(dir.filePath(QStringLiteral("prefs.ini")));
    auto clock = std::make_shared<VirtualClock>();
    // The state gets its store through a function and its time from the virtual clock, so a whole
    // day can pass without waiting.
    const SyncRuntimeState state([prefs] { return prefs; }, clock);

    // First failure silent, second announced, third within a day silent; success resets.
    EXPECT_FALSE(state.shouldNotifyFailure(QStringLiteral("s1"), state.recordFailure(QStringLiteral("s1"))));
    // The inner call runs first: it counts the failure and returns the new count, which the outer
    // call judges together with the time of the last notice.
    EXPECT_TRUE(state.shouldNotifyFailure(QStringLiteral("s1"), state.recordFailure(QStringLiteral("s1"))));
    clock->advance(std::chrono::hours(23));
    EXPECT_FALSE(state.shouldNotifyFailure(QStringLiteral("s1"), state.recordFailure(QStringLiteral("s1"))));
    // Exactly 24 hours after the announced failure is enough. The silent failure an hour ago did
    // not start the day again.
    clock->advance(std::chrono::hours(1));
    EXPECT_TRUE(state.shouldNotifyFailure(QStringLiteral("s1"), state.recordFailure(QStringLiteral("s1"))));
    state.recordSuccess(QStringLiteral("s1"));
    EXPECT_EQ(state.recordFailure(QStringLiteral("s1")), 1);
    // No time has passed since the last notice, so this second failure would stay silent if the
    // success had reset only the count.
    EXPECT_TRUE(state.shouldNotifyFailure(QStringLiteral("s1"), state.recordFailure(QStringLiteral("s1"))))
        << "a success also forgot the last notice";

    // Scan state round trip, in a file of the schedule's own beside the store (the store is read
    // by every process every minute), the user's alone; an earlier version's copy in the store
    // is read and then moved out. No last full scan key when there is none.
    prefs->setString(QStringLiteral("sync_scan_state_s2"), QStringLiteral(R"({"last_successful_scan_ms": 7})"));
    // The schedule has no file of its own yet, so the value can only come from the copy in the
    // store. The save that follows writes the file and removes that key.
    EXPECT_EQ(state.loadScanState(QStringLiteral("s2")).lastSuccessfulScanMs, 7);
    state.saveScanState(QStringLiteral("s2"), {{QStringLiteral("/home/ana/Photos/2026"), 1714550000123}}, std::nullopt, 42);
    EXPECT_FALSE(prefs->contains(QStringLiteral("sync_scan_state_s2")));
    const QFileInfoList files = QDir(dir.filePath(QStringLiteral("sync-scan-state"))).entryInfoList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.front().permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
    QFile written(files.front().filePath());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Looks at the raw text, because a null written under the key could read back as absent and
    // hide the difference.
    EXPECT_FALSE(written.readAll().contains("last_full_scan_ms"));
    const SyncScanState loaded = state.loadScanState(QStringLiteral("s2"));
    EXPECT_EQ(loaded.lastSuccessfulScanMs, 42);
    EXPECT_FALSE(loaded.lastFullScanMs);
    // The time does not fit in 32 bits and must keep its last millisecond, since later scans
    // compare directory times for equality.
    EXPECT_EQ(loaded.directoryMtimes.value(QStringLiteral("/home/ana/Photos/2026")), 1714550000123);
    // Text that is not JSON, an array instead of an object and a member of the wrong type must all
    // load without throwing.
    for (const auto &[text, mtimes] : std::vector<std::pair<const char *, int>>{
             {"not json", 0}, {"[1]", 0}, {R"({"last_successful_scan_ms": 5.9})", 0}, {R"({"directory_mtimes": 3})", 0}}) {
        prefs->setString(QStringLiteral("sync_scan_state_s3"), QString::fromLatin1(text));
        EXPECT_EQ(state.loadScanState(QStringLiteral("s3")).directoryMtimes.size(), mtimes) << text;
    }
    // The store still holds the last text of the loop, whose directory times are a number. One
    // wrong member gives up the whole state, not just that member.
    EXPECT_EQ(state.loadScanState(QStringLiteral("s3")), SyncScanState{}) << "a wrong shape is the empty state";
    prefs->setString(QStringLiteral("sync_scan_state_s3"), QStringLiteral(R"({"last_successful_scan_ms": 5.9})"));
    EXPECT_EQ(state.loadScanState(QStringLiteral("s3")).lastSuccessfulScanMs, 5);

    // What was sent: merged run by run, kept by a later scan-state save, and read by older
    // records without it (a state from before has none, so nothing is cleared until sent again).
    const SentFile photo{4, 1714550000123, 77, 1714550000123456789};
    // The second argument adds or replaces records and the third removes keys. After both calls
    // only a.jpg is left, and the save that follows, which is not given any sent files, must not
    // drop it.
    state.updateSentFiles(QStringLiteral("s2"), {{QStringLiteral("Pixel/a.jpg"), photo}, {QStringLiteral("Pixel/b.jpg"), photo}}, {});
    state.updateSentFiles(QStringLiteral("s2"), {}, {QStringLiteral("Pixel/b.jpg")});
    state.saveScanState(QStringLiteral("s2"), {}, 40, 43);
    const SyncScanState withSent = state.loadScanState(QStringLiteral("s2"));
    EXPECT_EQ(withSent.lastSuccessfulScanMs, 43);
    EXPECT_EQ(withSent.sentFiles, (QHash<QString, SentFile>{{QStringLiteral("Pixel/a.jpg"), photo}}));
    EXPECT_TRUE(loaded.sentFiles.isEmpty()) << "a state written without records has none";
    // The records are written as text by hand: names with quotes, backslashes, control
    // characters and non-ASCII letters read back as they were, beside the rest of the state.
    const QString odd = QStringLiteral("Pixel/\"q\" back\\slash\ttab\x01 \u00fcn\u00ef \u20ac.jpg");
    state.updateSentFiles(QStringLiteral("s2"), {{odd, photo}}, {});
    // The directory path has a quote and a backslash too, so the keys of both maps are checked for
    // escaping. a.jpg is still expected below, from the earlier runs.
    state.saveScanState(QStringLiteral("s2"), {{QStringLiteral("/home/ana/\"x\"\\"), 5}}, 40, 44);
    const SyncScanState withOdd = state.loadScanState(QStringLiteral("s2"));
    EXPECT_EQ(withOdd.sentFiles, (QHash<QString, SentFile>{{QStringLiteral("Pixel/a.jpg"), photo}, {odd, photo}}));
    EXPECT_EQ(withOdd.directoryMtimes.value(QStringLiteral("/home/ana/\"x\"\\")), 5);
    EXPECT_EQ(withOdd.lastSuccessfulScanMs, 44);
    // Record a lacks its change time, b has a fractional size and c is not an object, which leaves
    // d. A fractional size is not cut down to a whole number as the scan time above is, because
    // these records decide whether a local file may be deleted.
    prefs->setString(QStringLiteral("sync_scan_state_s4"),
                     QStringLiteral(R"({"last_successful_scan_ms": 1, "sent_files": {"a": {"size": 1, "mtime_ms": 2, "inode": 3},)"
                                    R"( "b": {"size": 1.5, "mtime_ms": 2, "inode": 3, "ctime_ns": 4}, "c": 7,)"
                                    R"( "d": {"size": 1, "mtime_ms": 2, "inode": 3, "ctime_ns": 4}}})"));
    EXPECT_EQ(state.loadScanState(QStringLiteral("s4")).sentFiles, (QHash<QString, SentFile>{{QStringLiteral("d"), {1, 2, 3, 4}}}))
        << "incomplete records are dropped, the rest of the state is read";
    EXPECT_EQ(state.loadScanState(QStringLiteral("s4")).lastSuccessfulScanMs, 1);

    state.removeSchedule(QStringLiteral("s2"));
    EXPECT_EQ(state.loadScanState(QStringLiteral("s2")), SyncScanState{});
    // Removing the schedule has to delete its file as well; clearing only the store would leave
    // the old state on disk.
    EXPECT_FALSE(QFile::exists(files.front().filePath()));

    const QString long120(120, u'x');
    // 120 characters is the longest body kept whole. With one more, the first 117 stay and three
    // dots follow, so the result is 120 again.
    EXPECT_EQ(SyncFailureNotice::of(QStringLiteral("Home PC"), long120, QStringLiteral("s1")).body, long120);
    const auto cut = SyncFailureNotice::of(QStringLiteral("Home PC"), long120 + u'y', QStringLiteral("s1"));
    EXPECT_EQ(cut.body, QString(117, u'x') + QStringLiteral("..."));
    EXPECT_EQ(cut.title, QStringLiteral("Backup to Home PC failed"));
    EXPECT_EQ(cut.payload, QStringLiteral("sync:s1"));
    EXPECT_GE(cut.id, 0);
    // The id depends on the schedule alone, not on host or error text, so repeated failures of one
    // schedule share an id while s1 and s2 get different ones.
    EXPECT_EQ(cut.id, SyncFailureNotice::of(QString(), QString(), QStringLiteral("s1")).id);
    EXPECT_NE(cut.id, SyncFailureNotice::of(QString(), QString(), QStringLiteral("s2")).id);
}

TEST(SyncDelta, KeysAndWhatToUpload) {
    EXPECT_EQ(filesync::relativePathOf(QStringLiteral("/storage/DCIM/a/b.jpg"), QStringLiteral("/storage/DCIM")), QStringLiteral("a/b.jpg"));
    EXPECT_EQ(filesync::fileKey(QStringLiteral("a/b.jpg"), QStringLiteral("Pixel")), QStringLiteral("Pixel/a/b.jpg"));
    // Without a device name the key is the bare relative path, with no leading slash.
    EXPECT_EQ(filesync::fileKey(QStringLiteral("a/b.jpg"), QString()), QStringLiteral("a/b.jpg"));
    EXPECT_EQ(filesync::relativePathOf(QStringLiteral("/src/a\\b.jpg"), QStringLiteral("/src")), QStringLiteral("a\\b.jpg"))
        << "a backslash is part of the name";
    // If backslashes were turned into slashes, these two different files would share one key, and
    // one would pass for the other on the host.
    EXPECT_NE(filesync::relativePathOf(QStringLiteral("/src/a\\b.jpg"), QStringLiteral("/src")),
              filesync::relativePathOf(QStringLiteral("/src/a/b.jpg"), QStringLiteral("/src")));

    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(1714550000123, Qt::UTC);
    // All five local files have the same size and time, so the outcome depends only on what the
    // remote map says about each.
    const LocalFileEntry same{QStringLiteral("/src/same.txt"), 5, modified};
    const LocalFileEntry older{QStringLiteral("/src/older.txt"), 5, modified};
    const LocalFileEntry absent{QStringLiteral("/src/new.txt"), 5, modified};
    const LocalFileEntry newerThere{QStringLiteral("/src/newer.txt"), 5, modified};
    const LocalFileEntry torn{QStringLiteral("/src/torn.txt"), 5, modified};
    // `new.txt` is held here without the device prefix. It is a different key from
    // `Pixel/new.txt`, so the local file still counts as absent.
    const QHash<QString, RemoteFileEntry> remote{
        {QStringLiteral("Pixel/same.txt"), {QStringLiteral("Pixel/same.txt"), 1714550000123, 5}},
        {QStringLiteral("Pixel/torn.txt"), {QStringLiteral("Pixel/torn.txt"), 1714550000123, 3}},
        {QStringLiteral("Pixel/older.txt"), {QStringLiteral("Pixel/older.txt"), 1714550000122, 5}},
        {QStringLiteral("Pixel/newer.txt"), {QStringLiteral("Pixel/newer.txt"), 1714550009999, 1}},
        {QStringLiteral("new.txt"), {QStringLiteral("new.txt"), 1714550009999, 5}},
    };
    // The files to upload come back in the order they were given: older, absent, torn.
    EXPECT_EQ(filesync::computeDelta({same, older, absent, newerThere, torn}, remote, QStringLiteral("/src"),
                                     QStringLiteral("Pixel")),
              (QList<LocalFileEntry>{older, absent, torn}))
        << "same time and size stays, one millisecond older goes, the same time with another size (a torn write) "
           "goes, a newer host copy of any size stays, keys carry the device name";
}

TEST(SyncDelta, AtMostFourAtATimeInItemOrder) {
    auto clock = std::make_shared<VirtualClock>();
    int inFlight = 0;
    int most = 0;
    const std::function<QCoro::Task<int>(int)> task = [&](int item) -> QCoro::Task<int> {
        ++inFlight;
        most = std::max(most, inFlight);
        // Earlier items sleep longer: item 1 takes 90 ms and item 4 only 60, so item 4 finishes
        // first. The results must still come back in item order, not in order of completion.
        co_await clock->sleep(Millis(10 * (10 - item)));
        --inFlight;
        co_return item * item;
    };
    tarnvale::testing::TaskProbe<QList<int>> probe(runWithConcurrency<int, int>({1, 2, 3, 4, 5, 6, 7, 8, 9}, task));
    // A waiting item starts its sleep only when a slot is free, so the clock moves in small steps.
    // All the sleeps add up to 450 ms, well below the 1000 ms allowed here, so even a run without
    // overlap would end and then fail on the count of four.
    for (int i = 0; i < 100 && !probe.done(); ++i) {
        clock->advance(Millis(10));
    }
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(probe.value(), (QList<int>{1, 4, 9, 16, 25, 36, 49, 64, 81}));
    // Equality rather than an upper bound: the limit must be kept and also be used in full.
    EXPECT_EQ(most, 4);

    int started = 0;
    const std::function<QCoro::Task<int>(int)> counting = [&](int) -> QCoro::Task<int> {
        ++started;
        co_return 0;
    };
    tarnvale::testing::TaskProbe<QList<int>> none(runWithConcurrency<int, int>({}, counting));
    // An empty list has to finish at once, as the clock is not moved again.
    EXPECT_TRUE(none.done());
    EXPECT_TRUE(none.value().isEmpty());
    EXPECT_EQ(started, 0);
}

namespace {
void writeAt(const QString &path, const QByteArray &content, qint64 ms) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing comes before the time is set, because data still buffered would be written later and
    // move the modification time again.
    file.close();
    // Leaves the access time alone and splits the milliseconds: 1714550000123 becomes 1714550000
    // seconds and 123000000 nanoseconds. The change time cannot be set this way; the system moves
    // it to the present, which the auto-clear test relies on.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}
// Creating, renaming or removing an entry updates its directory's time, so this has to run after
// the last such change inside the directory.
void touchDir(const QString &path, qint64 ms) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}
QStringList names(const filesync::LocalScan &scan, const QString &root) {
    QStringList out;
    for (const auto &f : scan.files) {
        out << filesync::relativePathOf(f.file, root);
    }
    // Directory entries come in no fixed order, so the names are sorted before they are compared.
    out.sort();
    return out;
}
} // namespace

TEST(LocalScan, IncrementalScansSkipUnchangedDirectoriesAndOldFiles) {
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("src"));
    const qint64 t0 = 1714550000000;
    writeAt(root + QStringLiteral("/a/x.txt"), "x", t0);
    writeAt(root + QStringLiteral("/a/b/y.txt"), "yy", t0);
    writeAt(root + QStringLiteral("/c/z.txt"), "zzz", t0);
    // The link points to the folder that contains the root, so a scan that followed it would come
    // back to the root again and again.
    QFile::link(dir.path(), root + QStringLiteral("/loop"));
    for (const char *d : {"/a/b", "/a", "/c"}) {
        touchDir(root + QString::fromLatin1(d), t0);
    }
    // A full scan with no cut-off and no earlier directory times, the state of a first run. The
    // times it returns are what the later incremental scans compare against.
    const auto full = filesync::enumerateLocalFiles(root, true, std::nullopt, {});
    EXPECT_EQ(names(full, root), (QStringList{QStringLiteral("a/b/y.txt"), QStringLiteral("a/x.txt"), QStringLiteral("c/z.txt")}))
        << "links are not followed";
    EXPECT_EQ(full.directoryMtimes.value(root + QStringLiteral("/a")), t0);

    // A new file deep down changes only its own directory's time: every directory is visited,
    // and only the changed one has its files listed.
    writeAt(root + QStringLiteral("/a/b/new.txt"), "n", t0 + 5000);
    touchDir(root + QStringLiteral("/a"), t0); // as if nothing changed in a itself
    auto incremental = filesync::enumerateLocalFiles(root, false, t0 + 1000, full.directoryMtimes);
    EXPECT_EQ(names(incremental, root), (QStringList{QStringLiteral("a/b/new.txt"), QStringLiteral("a/b/y.txt")}))
        << "a changed directory lists old files too (one may have been renamed in); unchanged a and c list none";
    EXPECT_EQ(incremental.directoryMtimes.value(root + QStringLiteral("/a")), t0);
    EXPECT_NE(incremental.directoryMtimes.value(root + QStringLiteral("/a/b")), t0) << "b's new time is recorded";
    // Removing the folder changes the root's own time, so the root is listed again in the next
    // scan; it holds no plain files at this point.
    QDir(root + QStringLiteral("/c")).removeRecursively();
    // new.txt is later than the cut-off but is not listed a second time: the time of a/b now
    // equals the recorded one, and an unchanged subdirectory lists nothing.
    incremental = filesync::enumerateLocalFiles(root, false, t0 + 1000, incremental.directoryMtimes);
    EXPECT_TRUE(names(incremental, root).isEmpty()) << names(incremental, root).join(u',').toStdString();
    EXPECT_FALSE(incremental.directoryMtimes.contains(root + QStringLiteral("/c"))) << "a removed folder is forgotten";
    writeAt(root + QStringLiteral("/c/z.txt"), "zzz", t0);
    // The full flag overrides both the cut-off and the recorded times, so the files dated t0 are
    // found too: x, y, new and z.
    EXPECT_EQ(names(filesync::enumerateLocalFiles(root, true, t0 + 1000, full.directoryMtimes), root).size(), 4)
        << "a full scan finds everything";

    // In an unchanged root only files newer than the cut-off are listed.
    writeAt(root + QStringLiteral("/r-old.txt"), "o", t0);
    writeAt(root + QStringLiteral("/r-new.txt"), "n", t0 + 2000);
    const auto withRoot = filesync::enumerateLocalFiles(root, true, std::nullopt, {});
    // Opening an existing file for writing truncates it in place, and no directory entry changes.
    // Directory times alone would miss this edit, which is why files in an unchanged root are
    // still checked against the cut-off. r-old.txt at t0 lies before it and is left out.
    writeAt(root + QStringLiteral("/r-new.txt"), "n2", t0 + 3000); // content rewrite: the root's time stays
    EXPECT_EQ(names(filesync::enumerateLocalFiles(root, false, t0 + 1000, withRoot.directoryMtimes), root),
              QStringList{QStringLiteral("r-new.txt")});
}

// Names the agent cannot carry and folders that cannot be read are named, never skipped in
// silence; a folder is recorded only once it was read whole, so it is listed when it can be.
TEST(LocalScan, NamesThatAreNotUtf8AndUnreadableFoldersAreNamed) {
    // For root the permission bits set below would deny nothing, and the unreadable folders would
    // be read like the others.
    if (tarnvale::testing::rerunUnprivileged()) {
        return;
    }
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("src"));
    const QByteArray encodedRoot = QFile::encodeName(root);
    const qint64 t0 = 1714550000000;
    writeAt(root + QStringLiteral("/ok.txt"), "ok", t0);
    writeAt(root + QStringLiteral("/locked/inner/f.txt"), "f", t0);
    writeAt(root + QStringLiteral("/unsearchable/g.txt"), "g", t0);
    // The names are built from raw bytes with system calls, because a single \xe9 is not valid
    // UTF-8 and might not survive a trip through QString.
    ASSERT_EQ(::mkdir((encodedRoot + "/d\xe9j\xe0").constData(), 0755), 0);
    for (const QByteArray &name : {QByteArray("/caf\xe9.txt"), QByteArray("/d\xe9j\xe0/in.txt")}) {
        const int fd = ::open((encodedRoot + name).constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_EQ(::chmod((encodedRoot + "/locked").constData(), 0), 0);
    // Read without execute permission gives the names in the folder but not the details of its
    // files. So g.txt is reported by name, while for the locked folder, which cannot even be
    // listed, only the folder is.
    ASSERT_EQ(::chmod((encodedRoot + "/unsearchable").constData(), 0444), 0); // listed, not entered
    const auto full = filesync::enumerateLocalFiles(root, true, std::nullopt, {});
    EXPECT_EQ(names(full, root), QStringList{QStringLiteral("ok.txt")});
    QStringList unsendable = full.unsendable;
    unsendable.sort();
    // Each byte that cannot be decoded is shown as \x and two hex digits, and a trailing slash
    // marks a folder. The file inside the badly named folder has no entry of its own; naming the
    // folder covers it.
    EXPECT_EQ(unsendable, (QStringList{QStringLiteral("caf\\xE9.txt"), QStringLiteral("d\\xE9j\\xE0/")}));
    QStringList unreadable = full.unreadable;
    unreadable.sort();
    EXPECT_EQ(unreadable, (QStringList{QStringLiteral("locked/"), QStringLiteral("unsearchable/g.txt")}));
    EXPECT_FALSE(full.directoryMtimes.contains(root + QStringLiteral("/locked")));
    EXPECT_FALSE(full.directoryMtimes.contains(root + QStringLiteral("/unsearchable")));
    EXPECT_TRUE(full.directoryMtimes.contains(root));

    // Readable again with their times unchanged: an incremental scan lists them in full, and it
    // still names what cannot be sent.
    ASSERT_EQ(::chmod((encodedRoot + "/locked").constData(), 0755), 0);
    ASSERT_EQ(::chmod((encodedRoot + "/unsearchable").constData(), 0755), 0);
    const auto incremental = filesync::enumerateLocalFiles(root, false, t0 + 1000, full.directoryMtimes);
    EXPECT_EQ(names(incremental, root), (QStringList{QStringLiteral("locked/inner/f.txt"), QStringLiteral("unsearchable/g.txt")}));
    EXPECT_TRUE(incremental.unreadable.isEmpty());
    // The root is unchanged, yet both names are reported again, so the warning does not vanish
    // after the first scan.
    EXPECT_EQ(incremental.unsendable.size(), 2);

    // Valid text has to come through the display unchanged, and invalid text has each of its bytes
    // escaped. The last entry has the form of a four-byte character but lies above U+10FFFF.
    const struct {
        QByteArray bytes;
        bool valid;
        const char *shown;
    } texts[] = {{"plain", true, "plain"},          {"caf\xc3\xa9", true, "caf\xc3\xa9"},
                 {"caf\xe9", false, "caf\\xE9"},    {"\xc0\xaf", false, "\\xC0\\xAF"}, // overlong "/"
                 {"\xed\xa0\x80", false, "\\xED\\xA0\\x80"}, // a surrogate
                 {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"}, {"\xf4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"}};
    for (const auto &t : texts) {
        EXPECT_EQ(filesync::isValidUtf8(t.bytes.constData(), size_t(t.bytes.size())), t.valid) << t.shown;
        EXPECT_EQ(filesync::displayName(t.bytes), QString::fromUtf8(t.shown)) << t.shown;
    }
}

TEST(LocalScan, AutoClearDeletesOnlyWhatThisMachineSentAndIsUnchanged) {
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("src"));
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1714550000000, Qt::UTC);
    // The limit used below is 30 days before `now`, so these two times fall one day on either side
    // of it.
    const qint64 old = now.addDays(-31).toMSecsSinceEpoch();
    const qint64 recent = now.addDays(-29).toMSecsSinceEpoch();
    // What happens to the local file between the scan and the clearing.
    enum class After { Nothing, Rewritten, Replaced };
    struct Case {
        const char *name;
        qint64 localMs;
        std::optional<RemoteFileEntry> held; // path filled below
        bool sentHere;
        After after;
        bool cleared;
    };
    // Only held.txt meets every condition, and each other case breaks one. All the files hold four
    // bytes. A newer host copy, which is reason enough not to upload, is not enough to delete: the
    // host's time and size must equal the local ones.
    const std::vector<Case> cases = {
        {"held.txt", old, RemoteFileEntry{{}, old, 4}, true, After::Nothing, true},
        {"newer-there.txt", old, RemoteFileEntry{{}, old + 10, 4}, true, After::Nothing, false},
        {"recent.txt", recent, RemoteFileEntry{{}, recent, 4}, true, After::Nothing, false},
        {"not-held.txt", old, std::nullopt, true, After::Nothing, false},
        {"other-size.txt", old, RemoteFileEntry{{}, old, 3}, true, After::Nothing, false},
        {"older-there.txt", old, RemoteFileEntry{{}, old - 1, 4}, true, After::Nothing, false},
        {"never-sent.txt", old, RemoteFileEntry{{}, old, 4}, false, After::Nothing, false},
        // Same size, time set back to the very millisecond: only the change time shows it.
        {"rewritten.txt", old, RemoteFileEntry{{}, old, 4}, true, After::Rewritten, false},
        {"replaced.txt", old, RemoteFileEntry{{}, old, 4}, true, After::Replaced, false},
    };
    QHash<QString, RemoteFileEntry> tree;
    for (const auto &c : cases) {
        writeAt(root + u'/' + QString::fromLatin1(c.name), "data", c.localMs);
        if (c.held) {
            RemoteFileEntry entry = *c.held;
            entry.path = QStringLiteral("Laptop/") + QString::fromLatin1(c.name);
            tree.insert(entry.path, entry);
        }
    }
    // The scan runs before any file is changed, so its entries and the sent records made from them
    // describe the files as they were sent.
    const auto scan = filesync::enumerateLocalFiles(root, true, std::nullopt, {});
    ASSERT_EQ(scan.files.size(), qsizetype(cases.size()));
    QHash<QString, SentFile> sent;
    for (const LocalFileEntry &file : scan.files) {
        sent.insert(QStringLiteral("Laptop/") + QFileInfo(file.file).fileName(), filesync::sentFileOf(file));
    }
    for (const auto &c : cases) {
        const QString path = root + u'/' + QString::fromLatin1(c.name);
        if (!c.sentHere) {
            sent.remove(QStringLiteral("Laptop/") + QString::fromLatin1(c.name));
        } else if (c.after == After::Rewritten) {
            // Again four bytes with the modification time put back, so size and time still agree
            // with the scan, the host and the sent record.
            writeAt(path, "DATA", c.localMs);
        } else if (c.after == After::Replaced) {
            writeAt(path + QStringLiteral(".tmp"), "DATA", c.localMs);
            // The rename puts another file with the same size and time under the old name, so the
            // path alone does not prove that it is the file that was sent.
            ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".tmp")).constData(), QFile::encodeName(path).constData()), 0);
        }
    }
    EXPECT_EQ(filesync::autoClear(scan.files, tree, sent, root, QStringLiteral("Laptop"), now.addDays(-30)),
              QStringList{QStringLiteral("Laptop/held.txt")});
    for (const auto &c : cases) {
        // Checks the disk as well as the returned keys: a file that was deleted but not reported,
        // or reported but still there, would fail.
        EXPECT_EQ(QFile::exists(root + u'/' + QString::fromLatin1(c.name)), !c.cleared) << c.name;
    }
}

TEST(ModeDetection, ALocalAgentIsLanAndTheAnswerIsKeptThirtySeconds) {
    auto clock = std::make_shared<VirtualClock>();
    ModeDetector detector(clock);
    QTcpServer agent;
    // Listens on a port the system picks. Nothing here accepts a connection or answers a request;
    // being reachable is enough to count as local.
    ASSERT_TRUE(agent.listen(QHostAddress::LocalHost));
    SyncHostInfo host;
    host.agentPort = agent.serverPort();
    EXPECT_EQ(tarnvale::testing::await(detector.detectMode(host)), QStringLiteral("online")) << "no local address";
    // The answer given without an address must not be reused here: the next call finds the agent
    // although the clock has not moved.
    host.localIpv4 = QStringLiteral("127.0.0.1");
    EXPECT_EQ(tarnvale::testing::await(detector.detectMode(host)), QStringLiteral("lan"));
    // With the listener gone a new probe would fail, so a `lan` answer after 29 seconds can only
    // be the kept one. One more second makes exactly 30, at which point it no longer counts.
    agent.close();
    clock->advance(Millis(29000));
    EXPECT_EQ(tarnvale::testing::await(detector.detectMode(host)), QStringLiteral("lan")) << "cached";
    clock->advance(Millis(1000));
    EXPECT_EQ(tarnvale::testing::await(detector.detectMode(host)), QStringLiteral("online")) << "probed again";
}

TEST(SyncCatalogue, SchedulesHostsAndJobsThroughTheDevBackend) {
    tarnvale::testing::AuthScope scope;
    scope.signIn();
    const std::string owner = scope.ownerId();
    auto &sync = scope.server.backend().sync();
    sync.setHost(owner, "dev_host", {{"device_id", "dev_host"}, {"device_name", "Home PC"}, {"agent_token", "t1"},
                                     {"previous_agent_token", "t0"}, {"agent_port", 8765}, {"local_ipv4", nullptr},
                                     {"wg_ip", "100.64.0.5"}, {"is_online", true}, {"is_shared", false}});
    const auto added = sync.addSchedule(owner, {{"source_device_id", "dev_me"}, {"folder_id", "f1"}, {"phone_path", "/home/ana/Photos"},
                                                {"display_name", "Photos"}, {"cron_expr", "0 2 * * *"}, {"host_device_id", "dev_host"}});
    auto api = scope.registry.read(apiClientProvider);

    const auto host = SyncHostInfo::fromJson(await(api->get(QStringLiteral("/sync/host/dev_host"))));
    EXPECT_EQ(host.agentTokens(), (QStringList{QStringLiteral("t1"), QStringLiteral("t0")}));
    EXPECT_FALSE(host.localIpv4);
    // A friend's host is readable once it is shared with others, as its folders are.
    sync.setHost("friend", "dev_friend", {{"device_id", "dev_friend"}, {"device_name", "Friend PC"}, {"agent_token", "tf"},
                                          {"agent_port", 8765}, {"is_online", true}, {"is_shared", false}});
    // A host that is not shared gets the same answer as a device that is no host at all, so the
    // reply does not reveal that it exists.
    EXPECT_EQ(tarnvale::testing::errorOf<ApiException>(api->get(QStringLiteral("/sync/host/dev_friend"))),
              "ApiException(404): This device is not a sync host.");
    sync.setHostShared("friend", "dev_friend", true);
    EXPECT_EQ(SyncHostInfo::fromJson(await(api->get(QStringLiteral("/sync/host/dev_friend")))).agentTokens(),
              QStringList{QStringLiteral("tf")});
    const json::Json list = await(api->get(QStringLiteral("/sync/schedules"), json::Json{{"device_id", "dev_me"}}));
    // Stops the test here if the list is empty, before its first element is read.
    ASSERT_EQ(list.size(), 1u);
    const auto schedule = SyncSchedule::fromJson(list[0]);
    EXPECT_EQ(schedule.scheduleLabel(), QStringLiteral("Daily at 2 AM"));
    EXPECT_FALSE(schedule.lastRunAt);

    // Reporting a job changes more than the job list: the job read back carries the display name
    // of its schedule, and the schedule, which had no last run above, now has one.
    await(api->post(QStringLiteral("/sync/jobs"),
                    json::OrderedJson{{"schedule_id", added["id"]}, {"status", "completed"}, {"mode_used", "online"},
                                      {"bytes_transferred", 1536}, {"files_synced", 3}, {"files_failed", 0},
                                      {"files_cleared", 0}, {"duration_seconds", 2}}));
    const auto job = SyncJob::fromJson(await(api->get(QStringLiteral("/sync/jobs")))[0]);
    EXPECT_TRUE(job.isSuccess());
    EXPECT_EQ(job.scheduleName, QStringLiteral("Photos"));
    EXPECT_TRUE(SyncSchedule::fromJson(await(api->get(QStringLiteral("/sync/schedules"),
                                                      json::Json{{"device_id", "dev_me"}}))[0])
                    .lastRunAt);
    // The schedule id is unknown too, but the error names the status, so a bad status is reported
    // ahead of a missing schedule.
    EXPECT_EQ(tarnvale::testing::errorOf<ApiException>(api->post(QStringLiteral("/sync/jobs"),
                                                                  json::OrderedJson{{"schedule_id", "nope"}, {"status", "done"}})),
              "ApiException(400): \"status\" has the wrong type or value.");
}
