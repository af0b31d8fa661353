#include <QGuiApplication>
#include <gtest/gtest.h>

// Every test runs inside a QGuiApplication: rasterising, text layout and the event loop
// of the asynchronous code all need one.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
