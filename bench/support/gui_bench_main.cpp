#include <QGuiApplication>
#include <benchmark/benchmark.h>

// Benchmarks run inside a QGuiApplication: rasterising, text layout and the event loop of the
// asynchronous code need one. A benchmark with its own main keeps it.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
