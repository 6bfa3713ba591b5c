#include "core/api/api_path.h"

#include <QUrl>

#include <stdexcept>

namespace tarnvale {

QString pathSegment(const QString &value) {
    QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (value == QStringLiteral(".") || value == QStringLiteral("..")) {
        encoded.replace(QLatin1Char('.'), QStringLiteral("%2E")); // not a dot segment
    }
    return encoded;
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
