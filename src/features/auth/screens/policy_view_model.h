#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarnvale {

// One titled paragraph of the service policy.
struct PolicySection {
    QString title;
    QString body;
};

// The service policy the user accepts at registration: its version line and sections.
class PolicyViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(QVariantList sections READ sectionMaps CONSTANT)
public:
    using QObject::QObject;

    static const QList<PolicySection> &sections();
    // "Version " and the version that registration sends as accepted.
    static QString versionLine();
    static QString title() { return QStringLiteral("VPN Service Policy"); }

    // Maps with "title" and "body".
    [[nodiscard]] QVariantList sectionMaps() const;
};

} // namespace tarnvale
