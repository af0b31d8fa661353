#include "services/health_probe.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>

namespace zentill {

namespace {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// An HTTP status of any kind still delivers its body; only transport failures lose it.
bool bodyDelivered(QNetworkReply::NetworkError error) {
    return error == QNetworkReply::NoError || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

}  // namespace

QCoro::Task<HealthProbeResult> probeHealth(quint16 port, HealthProbeLimits limits) {
    // The coroutine resumes inside the reply's own finished signal: everything it made is
    // deleted later, never while that signal is still being delivered.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    // A proxy from the environment must not stand between us and our own machine.
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    url.setPath(QStringLiteral("/health"));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QNetworkReply* reply = manager->get(request);
    auto* limit = new QTimer(manager.get());
    limit->setSingleShot(true);
    struct Progress {
        bool limitReached = false;
        bool tooLarge = false;
        bool headSeen = false;
    };
    // Shared with the connections, which outlive this frame until the manager is deleted.
    auto progress = std::make_shared<Progress>();

    // One timer, re-armed at each stage: connecting, waiting for the head, reading the body.
    QObject::connect(limit, &QTimer::timeout, reply, [progress, reply] {
        progress->limitReached = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, limit, [limit, limits] {
        limit->start(limits.connect);
    });
    QObject::connect(reply, &QNetworkReply::requestSent, limit, [limit, limits] { limit->start(limits.response); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, limit, [limit, limits, progress] {
        if (progress->headSeen) return;
        progress->headSeen = true;
        limit->start(limits.body);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, limit, [progress, reply, limits](qint64 received, qint64) {
        if (received <= limits.maxBodyBytes || progress->tooLarge) return;
        progress->tooLarge = true;
        reply->abort();
    });
    limit->start(limits.connect);

    co_await reply;
    limit->stop();

    HealthProbeResult result;
    if (progress->limitReached || progress->tooLarge || !bodyDelivered(reply->error())) co_return result;

    const QByteArray body = reply->readAll();
    // Not JSON, not UTF-8 or not an object: whatever answered is not a print service.
    const nlohmann::json answer = nlohmann::json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (!answer.is_object()) co_return result;

    result.reachable = true;
    const auto app = answer.find("app");
    if (app != answer.end() && !app->is_null())
        result.app = QString::fromStdString(app->is_string() ? app->get<std::string>() : app->dump());
    co_return result;
}

}  // namespace zentill
