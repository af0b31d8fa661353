#include "support/web_page_browser.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

// Every test runs inside a QGuiApplication: rasterising, text layout and the event loop
// of the asynchronous code all need one. Chromium's settings must precede the application
// object; they cost nothing in tests that never open a page.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    zentill::prepareWebEngineTestEnvironment();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
