/*
 * Steps through the tutorial pages and closes the dialog. forward() moves one page on until the
 * last, where it takes the same way out as skip(): close() stores the seen flag and emits
 * finished(). The current index also decides the forward button's text and icon.
 */
#include "features/auth/screens/onboarding_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/screens/onboarding_tutorial.h"

#include <QVariantMap>

#include <algorithm>

namespace tarnvale {

OnboardingViewModel::OnboardingViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *context = AppScope::current()) {
        m_registry = &context->registry();
    } else {
        qCWarning(lcAuth) << "onboarding created without an app context";
    }
}

OnboardingViewModel::OnboardingViewModel(state::Registry &registry, QObject *parent)
    : QObject(parent), m_registry(&registry) {}

QVariantList OnboardingViewModel::pages() const {
    QVariantList list;
    for (const TutorialPage &page : OnboardingTutorial::pages()) {
        list.append(QVariantMap{{QStringLiteral("icon"), page.icon},
                                {QStringLiteral("title"), page.title},
                                {QStringLiteral("body"), page.body}});
    }
    return list;
}

int OnboardingViewModel::count() const { return int(OnboardingTutorial::pages().size()); }

void OnboardingViewModel::setCurrentIndex(int index) {
    // Keeps the index on an existing page: with four pages, 9 becomes 3 and -1 becomes 0. The page
    // list must not be empty, as std::clamp requires an upper bound no lower than the lower one.
    index = std::clamp(index, 0, count() - 1);
    if (index == m_currentIndex) {
        return;
    }
    m_currentIndex = index;
    emit currentIndexChanged();
}

QString OnboardingViewModel::forwardText() const {
    return lastPage() ? QStringLiteral("Get Started") : QStringLiteral("Next");
}

QString OnboardingViewModel::forwardIcon() const {
    return lastPage() ? QStringLiteral("check") : QStringLiteral("arrow_forward");
}

void OnboardingViewModel::forward() {
    if (lastPage()) {
        skip();
    } else {
        setCurrentIndex(m_currentIndex + 1);
    }
}

void OnboardingViewModel::skip() { runDetached(close(), lcAuth(), "closing the tutorial"); }

QCoro::Task<> OnboardingViewModel::close() {
    // A second call while the first is still storing the flag must not emit finished() twice.
    if (m_closing) {
        co_return;
    }
    m_closing = true;
    QPointer self(this);
    try {
        // Without a registry nothing is recorded, yet finished() is still emitted.
        if (m_registry) {
            const std::shared_ptr<SecureStorage> storage = m_registry->read(secureStorageProvider);
            co_await OnboardingTutorial::markSeen(storage);
        }
    } catch (const std::exception &e) {
        // The dialog has no other way out: close anyway, it shows again next time.
        qCWarning(lcAuth) << "could not record the tutorial as seen:" << e.what();
    }
    // The object may be gone after the wait. m_closing is reset before the signal, so a handler
    // can already start another close.
    if (self) {
        self->m_closing = false;
        emit self->finished();
    }
}

} // namespace tarnvale
