// The script-handler bridge in a real Chromium page: what page script sends, what it gets back,
// and how scripts run by the shell report their outcome.

#include "services/browser_controller.h"
#include "support/handler_calls.h"
#include "support/web_page_browser.h"

#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zentill {
namespace {

class ScriptHandlerBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QCoro::waitFor(browser.setHtml(QStringLiteral("<html><body>panel</body></html>"),
                                                   QUrl(QStringLiteral("http://127.0.0.1/vendor/dashboard")))));
    }

    ScriptResult run(const QString& script) { return QCoro::waitFor(runScriptWithin(&browser, script, 10s)); }

    WebPageBrowser browser;
};

TEST_F(ScriptHandlerBridgeTest, HandlerGetsArgumentsAndItsReplyResolvesThePromise) {
    QVariantList received;
    browser.addScriptHandler(QStringLiteral("Echo"), [&received](QVariantList args, ScriptReply reply) {
        received = args;
        reply.send({{QStringLiteral("success"), true}, {QStringLiteral("count"), args.size()},
                    {QStringLiteral("nested"), QVariantMap{{QStringLiteral("list"), QVariantList{1, QStringLiteral("two")}}}}});
    });
    HandlerCalls report(browser, QStringLiteral("Report"));

    ASSERT_TRUE(run(QStringLiteral(
        "window.zentill.callHandler('Echo', 'text', 42, {a: {b: [1, null]}}, [true]).then(function (r) {"
        "  window.zentill.callHandler('Report', r); });")).ok);

    const auto reported = report.next();
    ASSERT_TRUE(reported);
    ASSERT_EQ(received.size(), 4);
    EXPECT_EQ(received[0].toString(), QStringLiteral("text"));
    EXPECT_EQ(received[1].toInt(), 42);
    EXPECT_EQ(received[2].typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(received[2].toMap()[QStringLiteral("a")].toMap()[QStringLiteral("b")].toList().size(), 2);
    EXPECT_EQ(received[3].toList(), QVariantList{true});

    ASSERT_EQ(reported->size(), 1);
    const QVariantMap reply = reported->at(0).toMap();
    EXPECT_EQ(reply[QStringLiteral("success")], true);
    EXPECT_EQ(reply[QStringLiteral("count")].toInt(), 4);
    EXPECT_EQ(reply[QStringLiteral("nested")].toMap()[QStringLiteral("list")].toList().size(), 2);
}

TEST_F(ScriptHandlerBridgeTest, LateRepliesNoRepliesAndUnknownHandlersSettleEachPromise) {
    std::optional<ScriptReply> held;
    browser.addScriptHandler(QStringLiteral("Later"), [&held](QVariantList, ScriptReply reply) { held = reply; });
    browser.addScriptHandler(QStringLiteral("Silent"), [](QVariantList, ScriptReply) {});
    HandlerCalls report(browser, QStringLiteral("Report"));

    ASSERT_TRUE(run(QStringLiteral(
        "var z = window.zentill;"
        "z.callHandler('Silent').then(function (r) { z.callHandler('Report', 'silent', typeof r); });"
        "z.callHandler('Missing').then(function () { z.callHandler('Report', 'missing', 'resolved'); },"
        "  function (e) { z.callHandler('Report', 'missing', String(e.message)); });"
        "z.callHandler('Later').then(function (r) { z.callHandler('Report', 'later', r.handled); });")).ok);

    QMap<QString, QVariant> outcomes;
    for (int i = 0; i < 2; ++i) {
        const auto call = report.next();
        ASSERT_TRUE(call);
        outcomes.insert(call->at(0).toString(), call->at(1));
    }
    EXPECT_EQ(outcomes[QStringLiteral("silent")].toString(), QStringLiteral("undefined"));
    EXPECT_EQ(outcomes[QStringLiteral("missing")].toString(), QStringLiteral("No handler named Missing"));
    EXPECT_EQ(report.pending(), 0);

    // The held reply answers only now; a second send is ignored.
    ASSERT_TRUE(held);
    held->send({{QStringLiteral("handled"), true}});
    held->send({{QStringLiteral("handled"), false}});
    const auto later = report.next();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->at(0).toString(), QStringLiteral("later"));
    EXPECT_EQ(later->at(1), true);
}

TEST_F(ScriptHandlerBridgeTest, AReplyMeantForAnEarlierDocumentNeverResolvesTheNextOnesPromise) {
    std::vector<ScriptReply> held;
    browser.addScriptHandler(QStringLiteral("Later"), [&held](QVariantList, ScriptReply reply) { held.push_back(reply); });
    HandlerCalls report(browser, QStringLiteral("Report"));
    const QString callLater = QStringLiteral(
        "window.zentill.callHandler('Later').then(function (r) { window.zentill.callHandler('Report', r.from); });");
    HandlerCalls arrived(browser, QStringLiteral("Arrived"));
    const QString callLaterThenSignal = callLater + QStringLiteral("window.zentill.callHandler('Arrived');");

    ASSERT_TRUE(run(callLaterThenSignal).ok);
    ASSERT_TRUE(arrived.next());
    ASSERT_TRUE(QCoro::waitFor(browser.setHtml(QStringLiteral("<p>next</p>"), QUrl(QStringLiteral("http://127.0.0.1/next")))));
    ASSERT_TRUE(run(callLaterThenSignal).ok);
    ASSERT_TRUE(arrived.next());
    ASSERT_EQ(held.size(), 2u);

    // Both documents numbered their first call alike; only the matching answer may land.
    held[0].send({{QStringLiteral("from"), QStringLiteral("first document")}});
    held[1].send({{QStringLiteral("from"), QStringLiteral("second document")}});
    const auto reported = report.next();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->at(0).toString(), QStringLiteral("second document"));
}

TEST_F(ScriptHandlerBridgeTest, TheBridgeObjectCannotBeReplacedByPageScript) {
    const ScriptResult result = run(QStringLiteral(
        "window.zentill = null; try { delete window.zentill; } catch (e) {}"
        "typeof window.zentill.callHandler"));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.value.toString(), QStringLiteral("function"));
}

TEST_F(ScriptHandlerBridgeTest, ScriptRunsReportValuesAndFailures) {
    const ScriptResult value = run(QStringLiteral("var x = 20; x + 22"));
    ASSERT_TRUE(value.ok);
    EXPECT_EQ(value.value.toInt(), 42);

    const ScriptResult thrown = run(QStringLiteral("throw new TypeError('nope')"));
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error, QStringLiteral("TypeError: nope"));

    // A renderer stuck in page script never runs the next script: the limit ends the wait.
    browser.runScript(QStringLiteral("for (;;) {}"), [](ScriptResult) {});
    const ScriptResult stuck = QCoro::waitFor(runScriptWithin(&browser, QStringLiteral("1"), 300ms));
    EXPECT_FALSE(stuck.ok);
    EXPECT_THAT(stuck.error.toStdString(), ::testing::HasSubstr("did not run the script in time"));
}

TEST_F(ScriptHandlerBridgeTest, StringLiteralsSurviveTheScriptEngine) {
    const QString nasty = QStringLiteral("a\"b'c\\d\ne\r\tf</script><!--\u2028\u2029\x01 \U0001F9FE caf\u00e9 ${x} `");
    const ScriptResult result = run(scriptStringLiteral(nasty));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.value.toString(), nasty);
}

}  // namespace
}  // namespace zentill
