#pragma once

#include <QObject>
#include <QString>

namespace tarnvale {

// Transient notices for the whole app: any view model posts one, one root item shows it.
class Notices : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultDurationMs = 4000;
    using QObject::QObject;

    Q_INVOKABLE void show(const QString &message, bool isError = false, int durationMs = defaultDurationMs) {
        emit posted(message, isError, durationMs, QString());
    }
    // A notice on a colour of its own ("#RRGGBB"), e.g. green for a finished backup.
    Q_INVOKABLE void showTinted(const QString &message, const QString &tint, int durationMs = defaultDurationMs) {
        emit posted(message, false, durationMs, tint);
    }

signals:
    void posted(const QString &message, bool isError, int durationMs, const QString &tint);
};

} // namespace tarnvale
