#include "core/api/api_path.h"

#include <QUrl>

#include <stdexcept>

namespace tarnvale {

QString pathSegment(const QString &value) {
    // QUrl decodes "%2E" back to "." and the path is then resolved, so a dot segment cannot be
    // sent safely at all: refuse it.
    if (value.isEmpty() || value == QStringLiteral(".") || value == QStringLiteral("..")) {
        throw std::invalid_argument("Invalid identifier \"" + value.toStdString() + "\" in a request path.");
    }
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString apiPath(const QString &pattern, std::initializer_list<QString> values) {
    QString path;
    auto value = values.begin();
    qsizetype from = 0;
    for (qsizetype at = pattern.indexOf(QStringLiteral("{}")); at >= 0; at = pattern.indexOf(QStringLiteral("{}"), from)) {
        if (value == values.end()) {
            throw std::invalid_argument("apiPath: more placeholders than values");
        }
        path += pattern.mid(from, at - from) + pathSegment(*value++);
        from = at + 2;
    }
    if (value != values.end()) {
        throw std::invalid_argument("apiPath: more values than placeholders");
    }
    return path + pattern.mid(from);
}

} // namespace tarnvale
