#include "features/filesync/services/agent_client.h"

#include "core/json/reader.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>

#include <qcoro/qcoronetworkreply.h>

namespace tarnvale {

namespace {

// An error body is read only this far; it is a message, never a file.
constexpr qint64 errorBodyLimit = 64 * 1024;

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

QString hostOf(const QUrl &url) { return url.host() + u':' + QString::number(url.port(80)); }

} // namespace

QString AgentHttpError::message() const {
    try {
        const std::optional<json::Json> body =
            json::parseUntrusted(std::string_view(m_body.constData(), size_t(m_body.size())));
        if (body && body->is_object()) {
            for (const char *key : {"message", "error"}) {
                if (const auto it = body->find(key); it != body->end() && !it->is_null()) {
                    return json::textForm(*it);
                }
            }
        }
    } catch (const json::FormatError &) {
        // Too deep to read: the description stands.
    }
    return m_description;
}

AgentClient::AgentClient(std::shared_ptr<Clock> clock, HttpTimeLimits limits)
    : m_clock(std::move(clock)), m_limits(limits), m_network(std::make_unique<QNetworkAccessManager>()) {
    m_network->setAutoDeleteReplies(false);
}

AgentClient::~AgentClient() = default;

QCoro::Task<QByteArray> AgentClient::get(QUrl url, QString token) {
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    co_return co_await exchange(std::move(request), nullptr, nullptr);
}

QCoro::Task<> AgentClient::post(QUrl url, QString token, QHttpMultiPart *form) {
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    co_await exchange(std::move(request), form, nullptr);
}

QCoro::Task<> AgentClient::download(QUrl url, QString token, QString localPath) {
    QSaveFile file(localPath);
    if (!file.open(QIODevice::WriteOnly)) {
        throw AgentHttpError(0, {}, QStringLiteral("Cannot write %1: %2").arg(localPath, file.errorString()));
    }
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    co_await exchange(std::move(request), nullptr, &file);
    if (!file.commit()) {
        throw AgentHttpError(0, {}, QStringLiteral("Cannot write %1: %2").arg(localPath, file.errorString()));
    }
}

QCoro::Task<QByteArray> AgentClient::exchange(QNetworkRequest request, QHttpMultiPart *form, QIODevice *sink) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(0); // the watchdog tells the phases apart
    const QUrl url = request.url();
    std::unique_ptr<QNetworkReply, DeleteLater> reply(form ? m_network->post(request, form) : m_network->get(request));
    if (form) {
        form->setParent(reply.get());
    }
    HttpWatchdog watchdog(*m_clock, m_limits, reply.get(), form != nullptr);

    // Bodies are taken as they come, so a large download never sits in memory.
    QByteArray body;
    bool sinkFailed = false;
    QNetworkReply *raw = reply.get();
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, sink, &body, &sinkFailed] {
        const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool success = status >= 200 && status < 300;
        if (success && sink) {
            const QByteArray chunk = raw->readAll();
            if (!sinkFailed && sink->write(chunk) != chunk.size()) {
                sinkFailed = true;
                raw->abort();
            }
        } else if (success || body.size() < errorBodyLimit) {
            body += raw->read(success ? raw->bytesAvailable() : errorBodyLimit - body.size());
        } else {
            raw->readAll();
        }
    });
    co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    const std::optional<HttpPhase> expired = watchdog.finish();
    QObject::disconnect(raw, &QNetworkReply::readyRead, raw, nullptr);

    const QString host = hostOf(url);
    if (expired) {
        const QString what = *expired == HttpPhase::Connect ? QStringLiteral("Timed out while connecting to")
                             : *expired == HttpPhase::Send  ? QStringLiteral("Timed out while sending data to")
                                                            : QStringLiteral("Timed out while waiting for a response from");
        throw AgentHttpError(0, {}, QStringLiteral("%1 the sync host at %2.").arg(what, host));
    }
    if (sinkFailed) {
        throw AgentHttpError(0, {}, QStringLiteral("Cannot write the downloaded file: %1").arg(sink->errorString()));
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool transportFailed = raw->error() != QNetworkReply::NoError && raw->error() < 200;
    if (!status.isValid() || transportFailed) {
        throw AgentHttpError(0, {}, QStringLiteral("Unable to reach the sync host at %1. %2").arg(host, raw->errorString()));
    }
    const int code = status.toInt();
    if (code < 200 || code >= 300) {
        throw AgentHttpError(code, body, QStringLiteral("Request failed with status code %1").arg(code));
    }
    co_return body;
}

} // namespace tarnvale
