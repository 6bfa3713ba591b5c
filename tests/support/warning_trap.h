#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tarnvale::testing {

// Collects warning-level messages (warning, critical, fatal; not info, which sorts above them) while alive (only those naming a QML file when `qmlOnly`).
class WarningTrap {
public:
    explicit WarningTrap(bool qmlOnly = false) {
        qmlOnlyFlag() = qmlOnly;
        captured().clear();
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) && (!qmlOnlyFlag() || message.contains(QStringLiteral("qrc:/")))) {
                captured() << message;
            }
        });
    }
    ~WarningTrap() { qInstallMessageHandler(m_previous); }
    WarningTrap(const WarningTrap &) = delete;
    WarningTrap &operator=(const WarningTrap &) = delete;

    static QStringList &captured() {
        static QStringList messages;
        return messages;
    }

private:
    static bool &qmlOnlyFlag() {
        static bool flag = false;
        return flag;
    }
    QtMessageHandler m_previous;
};

} // namespace tarnvale::testing
