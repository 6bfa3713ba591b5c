#pragma once

#include <QList>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace tarnvale {

class SecureStorage;

// One page of the first-run tutorial.
struct TutorialPage {
    QString icon; // a Material icon name
    QString title;
    QString body;
};

// The first-run tutorial's content and the per-user flag that it has been seen.
class OnboardingTutorial {
public:
    static inline const QString seenKey = QStringLiteral("onboarding_tutorial_seen_v1");

    static const QList<TutorialPage> &pages();
    // True unless the flag is stored as true; fails when the store cannot be read.
    static QCoro::Task<bool> shouldShow(std::shared_ptr<SecureStorage> storage);
    static QCoro::Task<> markSeen(std::shared_ptr<SecureStorage> storage);
};

} // namespace tarnvale
