// zentill-cli: the support tool. Renders and prints receipts and labels from JSON files with the
// same code the shell uses, and lists the printers, so support staff can check a counter's
// printing without the panel.

#include "config/app_config.h"
#include "models/invoice_data.h"
#include "models/label_print_request.h"
#include "platform/printer_channel.h"
#include "platform/printer_platform.h"
#include "services/print_settings.h"
#include "utils/label_builder.h"
#include "utils/number_text.h"
#include "utils/receipt_builder.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTimer>
#include <qcorotask.h>

#include <cstdio>
#include <iostream>
#include <optional>

namespace zentill::cli {
namespace {

// Drives the receipt, label and printer-list commands from the command line and reports each
// outcome on one console line. main configures logging, starts an offscreen GUI application,
// declares the options and installs the printer channel. It then starts run on the event loop, and
// run dispatches on the single positional command to a coroutine. Each command reads its input and
// fills in missing sizes from the stored PrintSettings. It builds output with the shared builders,
// writes any requested files, then prints if a printer is named. Errors travel as Failure or
// std::exception up to run, which prints the message and yields exit code 1.
constexpr const char* kUsage =
    "Usage:\n"
    "  zentill-cli receipt --data FILE.json [--type order|invoice] [--width MM] [--pdf OUT.pdf]\n"
    "                      [--png OUT.png] [--printer NAME]\n"
    "  zentill-cli test-receipt [--store NAME] [--width MM] [--pdf OUT.pdf] [--png OUT.png]\n"
    "                      [--printer NAME]\n"
    "  zentill-cli label --request FILE.json [--width-mm W] [--height-mm H] [--png-dir DIR]\n"
    "                      [--printer NAME]\n"
    "  zentill-cli printers\n"
    "Add --verbose to see the printing steps on the console.\n";

// One clear line for the user; the caller exits non-zero.
struct Failure {
    // Printed unchanged to stderr by run, so it should read as a complete sentence.
    QString message;
};

// QSaveFile only replaces the target on commit, so a failed or short write leaves any existing
// file at path untouched.
void writeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw Failure{QStringLiteral("Cannot write %1: %2").arg(path, file.errorString())};
    }
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure{QStringLiteral("Cannot read %1: %2").arg(path, file.errorString())};
    }
    return file.readAll();
}

// Accepts only positive whole numbers: "80" gives 80, while "0", "-5", "80.5" and "80mm" all
// throw.
int parseWidth(const QString& text, const char* option) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value <= 0) {
        throw Failure{QStringLiteral("--%1 needs a whole number of millimetres, not \"%2\"")
                          .arg(QLatin1String(option), text)};
    }
    return value;
}

// The receipt image exactly as the printer would get it: rasterised, trimmed below the
// content, transparent parts composited onto white.
QImage printedImage(const QByteArray& pdf) {
    const QImage page = PrinterPlatform::rasterizeFirstPage(pdf);
    const std::span<const std::uint8_t> rgba(page.constBits(), page.sizeInBytes());
    // Row count of the content, used to drop blank rows below it so the image is only as tall as
    // the receipt.
    const int rows = PrinterPlatform::findContentHeight(rgba, page.width(), page.height());
    const std::vector<std::uint8_t> bgra = PrinterPlatform::rgbaToBgra(rgba, page.width(), rows);
    // B,G,R,255 in memory is Format_RGB32 on little-endian machines.
    QImage image(reinterpret_cast<const uchar*>(bgra.data()), page.width(), rows, page.width() * 4,
                 QImage::Format_RGB32);
    // The QImage above only wraps bgra's buffer, which is freed on return, so a deep copy is
    // needed.
    QImage result = image.copy();
    // Records the printer resolution in the PNG; for example, 203 dpi gives qRound(203 / 0.0254) =
    // qRound(7992.1) = 7992 dots per metre.
    const int dotsPerMetre = qRound(PrinterPlatform::kDpi / 0.0254);
    result.setDotsPerMeterX(dotsPerMetre);
    result.setDotsPerMeterY(dotsPerMetre);
    return result;
}

void writePng(const QString& path, const QImage& image) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        throw Failure{QStringLiteral("Cannot write %1: %2").arg(path, file.errorString())};
    }
}

// Writes the PDF and PNG that were asked for, then prints when a printer is named.
QCoro::Task<void> deliverReceipt(QCommandLineParser* args, QByteArray pdf,
                                 std::function<QCoro::Task<PrintResult>()> print) {
    // Files are written before printing, so a write failure throws and nothing is printed; print
    // is a callable so printing only starts when --printer is set.
    if (args->isSet(QStringLiteral("pdf"))) writeFile(args->value(QStringLiteral("pdf")), pdf);
    if (args->isSet(QStringLiteral("png"))) writePng(args->value(QStringLiteral("png")), printedImage(pdf));
    if (args->isSet(QStringLiteral("printer"))) {
        const PrintResult result = co_await print();
        // A failure without a message still yields a line, ending after the dash.
        if (!result.success) throw Failure{QStringLiteral("Print failed — ") + result.errorMessage.value_or(QString())};
        std::cout << "Sent to printer \"" << args->value(QStringLiteral("printer")).toStdString() << "\"\n";
    }
}

QCoro::Task<int> paperWidth(QCommandLineParser* args) {
    // The stored width is only read when --width is absent.
    if (args->isSet(QStringLiteral("width"))) co_return parseWidth(args->value(QStringLiteral("width")), "width");
    co_return co_await PrintSettings::getPaperWidth();
}

QCoro::Task<void> receipt(QCommandLineParser* args) {
    if (!args->isSet(QStringLiteral("data"))) throw Failure{QStringLiteral("receipt needs --data FILE.json")};
    // The type text is passed on unchecked; InvoiceData::fromJson decides what it accepts.
    const QString type = args->isSet(QStringLiteral("type")) ? args->value(QStringLiteral("type")) : QStringLiteral("order");
    const QByteArray text = readFile(args->value(QStringLiteral("data")));

    // The same words the print service shows for print data it cannot use.
    const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    // Parsing without exceptions returns a discarded value for bad JSON; arrays and scalars are
    // rejected as well.
    if (json.is_discarded() || !json.is_object()) {
        throw Failure{QStringLiteral("Print failed — malformed response: the print data is not a JSON object")};
    }
    InvoiceData data;
    // Only InvoiceParseError gets the "malformed response" wording; other exceptions reach run's
    // std::exception handler.
    try {
        data = InvoiceData::fromJson(json, type.toStdString());
    } catch (const InvoiceParseError& error) {
        throw Failure{QStringLiteral("Print failed — malformed response: ") + QString::fromUtf8(error.what())};
    }
    // The stored width is read only after the data has parsed, so a bad file never touches
    // settings.
    const int width = co_await paperWidth(args);
    const QByteArray pdf = ReceiptBuilder::buildPdfSync(data, width);
    const QString printer = args->value(QStringLiteral("printer"));
    // Named before the co_await: GCC 12 corrupts the captures of a temporary lambda there.
    std::function<QCoro::Task<PrintResult>()> print = [printer, data, width] {
        // printer, data and width are copied into the lambda, so it does not depend on this
        // coroutine's locals when deliverReceipt calls it.
        return PrinterPlatform::printInvoice(printer, data, width);
    };
    co_await deliverReceipt(args, pdf, std::move(print));
}

QCoro::Task<void> testReceipt(QCommandLineParser* args) {
    // No co_await inside a conditional expression: GCC 12 fails to compile it.
    QString store = args->value(QStringLiteral("store"));
    // Uses isSet rather than an empty check, so an explicit empty --store "" is kept instead of
    // being replaced by the stored name.
    if (!args->isSet(QStringLiteral("store"))) store = co_await PrintSettings::getVendorName();
    const int width = co_await paperWidth(args);
    const QByteArray pdf = ReceiptBuilder::buildTestPdfSync(store, width);
    const QString printer = args->value(QStringLiteral("printer"));
    std::function<QCoro::Task<PrintResult>()> print = [printer, store, width] {
        return PrinterPlatform::printTest(printer, store, width);
    };
    co_await deliverReceipt(args, pdf, std::move(print));
}

double parseMillimetres(const QString& text, const char* option) {
    const std::optional<double> value = number_text::parseDecimal(text.toStdString());
    // The negated comparison also rejects NaN; "62.5" gives 62.5, while "0" and "20000" throw.
    if (!value || !(*value > 0) || *value > 10000) {
        throw Failure{QStringLiteral("--%1 needs a size in millimetres, not \"%2\"").arg(QLatin1String(option), text)};
    }
    return *value;
}

QCoro::Task<void> label(QCommandLineParser* args) {
    if (!args->isSet(QStringLiteral("request"))) throw Failure{QStringLiteral("label needs --request FILE.json")};
    const QByteArray text = readFile(args->value(QStringLiteral("request")));

    // The same answers the page gets for a request it cannot print.
    LabelPrintRequest request;
    try {
        // The view points into text, which outlives the call.
        request = LabelPrintRequest::fromJson(std::string_view(text.constData(), text.size()));
    } catch (const LabelRequestError& error) {
        throw Failure{QStringLiteral("Malformed label data: ") + QString::fromUtf8(error.what())};
    }
    // Checked before any setting is read or any file written.
    if (request.items.empty()) throw Failure{QStringLiteral("Nothing selected to print.")};

    // The label size is the counter's setting, never the request's.
    double widthMm = 0;
    double heightMm = 0;
    // Each side falls back separately, so --width-mm 50 alone uses 50 mm with the stored height.
    if (args->isSet(QStringLiteral("width-mm"))) {
        widthMm = parseMillimetres(args->value(QStringLiteral("width-mm")), "width-mm");
    } else {
        widthMm = co_await PrintSettings::getLabelWidthMm();
    }
    if (args->isSet(QStringLiteral("height-mm"))) {
        heightMm = parseMillimetres(args->value(QStringLiteral("height-mm")), "height-mm");
    } else {
        heightMm = co_await PrintSettings::getLabelHeightMm();
    }
    const LabelSettings settings = LabelSettings::fromOptions(request.options, widthMm, heightMm);

    if (args->isSet(QStringLiteral("png-dir"))) {
        const QString folder = args->value(QStringLiteral("png-dir"));
        if (!QDir().mkpath(folder)) throw Failure{QStringLiteral("Cannot create folder %1").arg(folder)};
        // Images are numbered from 1 (item 0 becomes label-1.png) and existing files are
        // overwritten; a failure stops the loop, leaving the earlier images on disk.
        for (std::size_t i = 0; i < request.items.size(); ++i) {
            const QByteArray png = LabelBuilder::encodePng(LabelBuilder::buildSync(request.items[i], settings));
            if (png.isEmpty()) throw Failure{QStringLiteral("Cannot encode label %1 as PNG").arg(i + 1)};
            writeFile(QDir(folder).filePath(QStringLiteral("label-%1.png").arg(i + 1)), png);
        }
    }
    if (args->isSet(QStringLiteral("printer"))) {
        const QString printer = args->value(QStringLiteral("printer"));
        // All items go to the printer in one call with the same settings.
        const PrintResult result = co_await PrinterPlatform::printLabels(printer, request.items, settings);
        if (!result.success) throw Failure{QStringLiteral("Print failed — ") + result.errorMessage.value_or(QString())};
        std::cout << "Sent " << request.items.size() << " label(s) to printer \"" << printer.toStdString() << "\"\n";
    }
}

QCoro::Task<void> printers() {
    const std::vector<PrinterEntry> entries = co_await PrinterPlatform::listPrinters();
    for (const PrinterEntry& entry : entries) {
        std::cout << entry.name << (entry.isDefault ? "  (default)" : "") << '\n';
    }
}

QCoro::Task<int> run(QCommandLineParser* args) {
    const QStringList positional = args->positionalArguments();
    const QString command = positional.value(0);
    try {
        // No command or extra words both end in the usage text.
        if (positional.size() != 1) throw Failure{QString::fromLatin1(kUsage).trimmed()};
        if (command == QLatin1String("receipt")) {
            co_await receipt(args);
        } else if (command == QLatin1String("test-receipt")) {
            co_await testReceipt(args);
        } else if (command == QLatin1String("label")) {
            co_await label(args);
        } else if (command == QLatin1String("printers")) {
            co_await printers();
        } else {
            throw Failure{QStringLiteral("Unknown command \"%1\"\n").arg(command) + QString::fromLatin1(kUsage).trimmed()};
        }
    } catch (const Failure& failure) {
        std::cerr << failure.message.toStdString() << '\n';
        co_return 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        co_return 1;
    }
    co_return 0;
}

}  // namespace
}  // namespace zentill::cli

int main(int argc, char** argv) {
    // The printing steps are developer diagnostics; a support tool shows one line per outcome.
    bool verbose = false;
    // The raw argv is scanned because the filter rules are set before the parser exists; --verbose
    // is also declared below so that process() accepts it.
    for (int i = 1; i < argc; ++i) verbose = verbose || std::string_view(argv[i]) == "--verbose";
    // Console lines carry their component in brackets already; the category name would repeat it.
    qSetMessagePattern(QStringLiteral("%{message}"));
    // Critical messages still reach the console when not verbose.
    if (!verbose) QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));

    // Labels need text layout, which needs a GUI application; no window is ever shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentill-cli"));
    QCoreApplication::setApplicationVersion(zentill::AppConfig::versionText());

    QCommandLineParser args;
    // Makes --help show the same usage text that errors print.
    args.setApplicationDescription(QString::fromLatin1(zentill::cli::kUsage));
    args.addHelpOption();
    args.addVersionOption();
    // With a value name the option takes a value; without one it is a plain flag.
    const auto option = [&args](const char* name, const char* help, const char* valueName = nullptr) {
        args.addOption(valueName ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help),
                                                      QString::fromLatin1(valueName))
                                 : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help)));
    };
    option("data", "Print data of one order or invoice (JSON).", "file");
    option("type", "Document kind: order (the default) or invoice.", "type");
    option("width", "Paper width in millimetres (default: the stored width).", "mm");
    option("store", "Shop name on the test receipt (default: the stored one).", "name");
    option("request", "A label request (JSON), as the panel sends it.", "file");
    option("width-mm", "Label width in millimetres (default: the stored size).", "mm");
    option("height-mm", "Label height in millimetres (default: the stored size).", "mm");
    option("png-dir", "Folder for label-<n>.png images.", "dir");
    option("pdf", "Write the receipt PDF here.", "file");
    option("png", "Write the receipt image as the printer gets it here.", "file");
    option("printer", "Print on this printer.", "name");
    option("verbose", "Show the printing steps on the console.");
    // process() prints and exits by itself for --help, --version and unknown options.
    args.process(app);

    // Installed before run starts, so printing and printer listing have a channel to use.
    zentill::PrinterPlatform::setChannel(zentill::createPrinterChannel());

    // Stays 1 if the event loop ends before the task reports a code.
    int exitCode = 1;
    // The zero-delay timer starts run once exec() has started the event loop that resumes its
    // coroutines.
    QTimer::singleShot(0, &app, [&] {
        auto task = zentill::cli::run(&args);
        // The result callback stores the code and quits, which makes exec() return.
        QCoro::connect(std::move(task), &app, [&](int code) {
            exitCode = code;
            app.quit();
        });
    });
    app.exec();
    // Gives printer channel threads up to five seconds to finish before the process exits.
    zentill::PrinterPlatform::waitForChannelThreads(std::chrono::seconds(5));
    return exitCode;
}
