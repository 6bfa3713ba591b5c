#pragma once

#include "core/state/registry.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The first-run tutorial: its pages, the current one, the forward button, and closing (which
// records that the tutorial has been seen).
class OnboardingViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList pages READ pages CONSTANT)
    Q_PROPERTY(int count READ count CONSTANT)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
    Q_PROPERTY(bool lastPage READ lastPage NOTIFY currentIndexChanged)
    Q_PROPERTY(QString forwardText READ forwardText NOTIFY currentIndexChanged)
    Q_PROPERTY(QString forwardIcon READ forwardIcon NOTIFY currentIndexChanged)
public:
    explicit OnboardingViewModel(QObject *parent = nullptr);
    explicit OnboardingViewModel(state::Registry &registry, QObject *parent = nullptr);

    // Maps with "icon", "title" and "body".
    [[nodiscard]] QVariantList pages() const;
    [[nodiscard]] int count() const;
    [[nodiscard]] int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    [[nodiscard]] bool lastPage() const { return m_currentIndex == count() - 1; }
    [[nodiscard]] QString forwardText() const;
    [[nodiscard]] QString forwardIcon() const;

    // The next page, or closing on the last one.
    Q_INVOKABLE void forward();
    // Fire-and-forget form of close().
    Q_INVOKABLE void skip();

    // Marks the tutorial seen, then emits finished().
    QCoro::Task<> close();

signals:
    void currentIndexChanged();
    void finished();

private:

    QPointer<state::Registry> m_registry;
    int m_currentIndex = 0;
    bool m_closing = false;
};

} // namespace tarnvale
