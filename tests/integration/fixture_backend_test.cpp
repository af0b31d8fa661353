// The fixture backend stands in for the POS backend in the print service's and the shell's tests;
// these check the contract those tests rely on: the session-guarded token route and its faults.
#include "support/fixture_backend.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using zentill::test::FixtureBackend;

namespace {

// The outcome of one request after any redirects have been followed.
struct Answer {
    int status = 0;
    QString finalUrl;
    QString contentType;
    QByteArray body;
};

// Follows redirects and keeps cookies, as the panel's browser does.
Answer get(QNetworkAccessManager& browser, const QString& url) {
    QNetworkRequest request{QUrl(url)};
    // The unique_ptr deletes the reply on return instead of leaving it to the manager.
    std::unique_ptr<QNetworkReply> reply(browser.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop ends on finish or after 5 s, whichever comes first; after a timeout the fields are
    // read from an unfinished reply.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->url().toString(),
            reply->header(QNetworkRequest::ContentTypeHeader).toString(), reply->readAll()};
}

TEST(FixtureBackend, TokenRouteNeedsASignedInSession) {
    FixtureBackend backend;
    ASSERT_TRUE(backend.isRunning()) << backend.startError().toStdString();
    EXPECT_TRUE(backend.printToken().contains(u'|'));
    QNetworkAccessManager browser;
    // The cookie jar keeps the session cookie from sign-in and sends it with later requests.
    browser.setCookieJar(new QNetworkCookieJar(&browser));

    const Answer signedOut = get(browser, backend.origin() + QStringLiteral("/vendor/print-token"));
    // Signed out, the route redirects to the login page, so the 200 status and the HTML content
    // type belong to that page.
    EXPECT_EQ(signedOut.status, 200);
    EXPECT_EQ(signedOut.finalUrl, backend.origin() + QStringLiteral("/login"));
    EXPECT_TRUE(signedOut.contentType.startsWith(QStringLiteral("text/html")));

    // Signing in sets the session cookie and ends on the dashboard.
    const Answer dashboard = get(browser, backend.signInUrl());
    EXPECT_EQ(dashboard.finalUrl, backend.origin() + QStringLiteral("/vendor/dashboard"));
    const Answer token = get(browser, backend.origin() + QStringLiteral("/vendor/print-token"));
    EXPECT_EQ(token.status, 200);
    EXPECT_TRUE(token.contentType.contains(QStringLiteral("application/json")));
    EXPECT_EQ(nlohmann::json::parse(token.body.toStdString())["data"]["token"], backend.printToken().toStdString());

    // times limits the fault to one request, so the next request to the route is served normally.
    backend.setFault({{"path", "/vendor/print-token"}, {"status", 419}, {"content_type", "text/html"},
                      {"body", "<h1>Page Expired</h1>"}, {"times", 1}});
    EXPECT_EQ(get(browser, backend.origin() + QStringLiteral("/vendor/print-token")).status, 419);
    EXPECT_EQ(get(browser, backend.origin() + QStringLiteral("/vendor/print-token")).status, 200);  // used up

    const nlohmann::json log = backend.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["path"], "/vendor/print-token");
    // The last logged request carried a cookie header, so the session reached the server.
    EXPECT_TRUE(log.back()["headers"].contains("cookie"));
}

}  // namespace
