#pragma once

#include <QDateTime>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tarnvale {

using Millis = std::chrono::milliseconds;

// A scheduled callback; stops when destroyed.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isActive() const = 0;
};

// Every delay, period and time limit goes through a clock so tests can run them in virtual time.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time in UTC.
    [[nodiscard]] virtual QDateTime now() const = 0;
    // Monotonic time since an arbitrary origin; only differences mean anything.
    [[nodiscard]] virtual Millis monotonic() const = 0;

    [[nodiscard]] virtual std::unique_ptr<Timer> singleShot(Millis delay, std::function<void()> callback) = 0;
    [[nodiscard]] virtual std::unique_ptr<Timer> periodic(Millis period, std::function<void()> callback) = 0;

    // Resumes the awaiting coroutine after `delay`.
    QCoro::Task<> sleep(Millis delay);
};

// Measures elapsed monotonic time on a clock.
class Stopwatch {
public:
    explicit Stopwatch(const Clock &clock) : m_clock(&clock), m_start(clock.monotonic()) {}
    [[nodiscard]] Millis elapsed() const { return m_clock->monotonic() - m_start; }
    void restart() { m_start = m_clock->monotonic(); }

private:
    const Clock *m_clock;
    Millis m_start;
};

// The real clock, on QTimer and QElapsedTimer.
class SystemClock final : public Clock {
public:
    SystemClock();
    [[nodiscard]] QDateTime now() const override;
    [[nodiscard]] Millis monotonic() const override;
    [[nodiscard]] std::unique_ptr<Timer> singleShot(Millis delay, std::function<void()> callback) override;
    [[nodiscard]] std::unique_ptr<Timer> periodic(Millis period, std::function<void()> callback) override;

private:
    qint64 m_origin;
};

// A clock for tests: time moves only when advance() is called, and timers due on the way fire
// in order, so minutes of timers run in milliseconds.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
    ~VirtualClock() override;

    [[nodiscard]] QDateTime now() const override;
    [[nodiscard]] Millis monotonic() const override { return m_monotonic; }
    [[nodiscard]] std::unique_ptr<Timer> singleShot(Millis delay, std::function<void()> callback) override;
    [[nodiscard]] std::unique_ptr<Timer> periodic(Millis period, std::function<void()> callback) override;

    // Moves time forward by `step`, firing every timer that falls due on the way and
    // processing posted Qt events after each one.
    void advance(Millis step);
    void setWallClock(const QDateTime &now);
    [[nodiscard]] int pendingTimers() const;

    struct Scheduled;

private:
    std::unique_ptr<Timer> schedule(Millis delay, Millis period, std::function<void()> callback);

    QDateTime m_wall;
    Millis m_monotonic{0};
    quint64 m_sequence = 0;
    std::vector<std::shared_ptr<Scheduled>> m_timers;
};

} // namespace tarnvale
