/*
 * Gives the program real and simulated time behind one interface. A coroutine's sleep is a
 * one-shot timer whose callback resumes it, so it works the same on either clock. The real clock
 * puts a QTimer behind each handle, while the virtual one keeps shared records that advance()
 * fires by due time. On both, the returned handle owns the schedule, and dropping it cancels the
 * callback.
 */
#include "core/async/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace tarnvale {

namespace {

// Lives in the suspended coroutine's frame, so destroying that coroutine also drops the timer and
// the handle is not resumed later.
struct SleepAwaiter {
    Clock *clock;
    Millis delay;
    std::unique_ptr<Timer> timer;

    // A zero or negative delay continues at once, without a pass through the event loop.
    bool await_ready() const noexcept { return delay.count() <= 0; }
    void await_suspend(std::coroutine_handle<> handle) {
        // Resuming ends the co_await and destroys this awaiter, so the timer is destroyed while
        // its own callback is still running.
        timer = clock->singleShot(delay, [handle] { handle.resume(); });
    }
    void await_resume() noexcept {}
};

class QtTimer final : public Timer {
public:
    QtTimer(Millis interval, bool single, std::function<void()> callback)
        : m_timer(new QTimer), m_firing(std::make_shared<bool>(false)) {
        m_timer->setSingleShot(single);
        m_timer->setTimerType(Qt::PreciseTimer);
        // The lambda keeps its own share of the flag, because the callback may destroy the QtTimer
        // and the flag is still written afterwards.
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [firing = m_firing, callback = std::move(callback)] {
            *firing = true;
            callback();
            *firing = false;
        });
        m_timer->start(interval);
    }
    ~QtTimer() override {
        m_timer->stop();
        if (*m_firing) {
            // Destroyed from inside its own timeout handler: Qt deletes the QTimer once the
            // event is done.
            *m_firing = false;
            m_timer->deleteLater();
        } else {
            delete m_timer; // no posted event: short-lived timers are made by the thousand
        }
    }
    void stop() override { m_timer->stop(); }
    [[nodiscard]] bool isActive() const override { return m_timer->isActive(); }

private:
    QTimer *m_timer;
    std::shared_ptr<bool> m_firing;
};

} // namespace

QCoro::Task<> Clock::sleep(Millis delay) {
    co_await SleepAwaiter{this, delay, nullptr};
}

// The origin makes monotonic() count from the construction of this clock.
SystemClock::SystemClock() {
    QElapsedTimer timer;
    timer.start();
    m_origin = timer.msecsSinceReference();
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTimeUtc(); }

Millis SystemClock::monotonic() const {
    QElapsedTimer timer;
    timer.start();
    return Millis(timer.msecsSinceReference() - m_origin);
}

std::unique_ptr<Timer> SystemClock::singleShot(Millis delay, std::function<void()> callback) {
    return std::make_unique<QtTimer>(delay, true, std::move(callback));
}

std::unique_ptr<Timer> SystemClock::periodic(Millis period, std::function<void()> callback) {
    return std::make_unique<QtTimer>(period, false, std::move(callback));
}

// Shared by the clock's list and the handle. Stopping only clears the flag; advance() removes the
// record on its next pass, so a callback can stop timers without disturbing the list.
struct VirtualClock::Scheduled {
    Millis due;
    Millis period; // zero for one-shot timers
    // Breaks ties: of two timers due at the same time, the lower number fires first.
    quint64 sequence;
    std::function<void()> callback;
    bool active = true;
};

namespace {

class VirtualTimer final : public Timer {
public:
    explicit VirtualTimer(std::shared_ptr<VirtualClock::Scheduled> scheduled) : m_scheduled(std::move(scheduled)) {}
    ~VirtualTimer() override { stop(); }
    void stop() override { m_scheduled->active = false; }
    [[nodiscard]] bool isActive() const override { return m_scheduled->active; }

private:
    std::shared_ptr<VirtualClock::Scheduled> m_scheduled;
};

} // namespace

VirtualClock::VirtualClock(QDateTime start) : m_wall(std::move(start)) {}
VirtualClock::~VirtualClock() = default;

QDateTime VirtualClock::now() const { return m_wall; }

void VirtualClock::setWallClock(const QDateTime &now) { m_wall = now.toUTC(); }

std::unique_ptr<Timer> VirtualClock::singleShot(Millis delay, std::function<void()> callback) {
    return schedule(delay, Millis(0), std::move(callback));
}

std::unique_ptr<Timer> VirtualClock::periodic(Millis period, std::function<void()> callback) {
    // A period of zero would mark the timer as one-shot, so it is raised to 1 ms; the first delay
    // stays as given.
    return schedule(period, std::max(period, Millis(1)), std::move(callback));
}

std::unique_ptr<Timer> VirtualClock::schedule(Millis delay, Millis period, std::function<void()> callback) {
    auto scheduled = std::make_shared<Scheduled>(
        Scheduled{m_monotonic + std::max(delay, Millis(0)), period, m_sequence++, std::move(callback)});
    m_timers.push_back(scheduled);
    return std::make_unique<VirtualTimer>(scheduled);
}

int VirtualClock::pendingTimers() const {
    return static_cast<int>(std::count_if(m_timers.begin(), m_timers.end(), [](const auto &t) { return t->active; }));
}

void VirtualClock::advance(Millis step) {
    // With a 400 ms periodic timer and a step of 1000, callbacks run at 400 and 800, time ends at
    // 1000 and the next firing is due at 1200.
    const Millis target = m_monotonic + step;
    // Events already posted may schedule timers that belong to this step, so they run before the
    // first search.
    QCoreApplication::processEvents();
    for (;;) {
        std::erase_if(m_timers, [](const auto &t) { return !t->active; });
        auto next = std::min_element(m_timers.begin(), m_timers.end(), [](const auto &a, const auto &b) {
            return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
        });
        if (next == m_timers.end() || (*next)->due > target) {
            break;
        }
        std::shared_ptr<Scheduled> timer = *next; // keeps the callback alive while it runs
        m_wall = m_wall.addMSecs((timer->due - m_monotonic).count());
        m_monotonic = timer->due;
        // Updated before the callback runs, so a one-shot already reads as inactive there and a
        // periodic timer can stop itself. The new sequence number puts it behind others already
        // waiting for the same time.
        if (timer->period.count() > 0) {
            timer->due += timer->period;
            timer->sequence = m_sequence++;
        } else {
            timer->active = false;
        }
        auto callback = timer->callback;
        callback();
        QCoreApplication::processEvents();
    }
    m_wall = m_wall.addMSecs((target - m_monotonic).count());
    m_monotonic = target;
}

} // namespace tarnvale
