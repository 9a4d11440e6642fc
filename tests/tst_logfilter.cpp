#include "js_parser.h"
#include "log_filter.h"
#include "processes.h"
#include "tools.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLibrary>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <dlfcn.h>

using BindleManager::LogFilter;
using JsParserArray = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;

namespace {

const QString exampleDir = QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle");

// The first item of every line the library writes.
const QStringList libraryHeads{QStringLiteral("JsParser: file "), QStringLiteral("jsonString "),
    QStringLiteral("OBJECT - m_globalThisName "), QStringLiteral("ARRAY - m_globalThisName "),
    QStringLiteral("ScriptsJsParser "), QStringLiteral("adding "), QStringLiteral(":(")};

using Message = Bdl2Test::LogCapture::Message;

// The filter in front of the handler in place, for one scope.
class FilterInstalled
{
public:
    FilterInstalled()
        : m_previous(LogFilter::install())
    {
    }
    ~FilterInstalled() { qInstallMessageHandler(m_previous); }
    FilterInstalled(const FilterInstalled&) = delete;
    FilterInstalled& operator=(const FilterInstalled&) = delete;

private:
    const QtMessageHandler m_previous;
};

// Loads that between them write every kind of line the library has: the
// example bindle's index and a topics file, and an index that is not there.
void loadWithEveryLine(const QString& emptyRoot)
{
    const BindleManager::ScriptsJsParser index(exampleDir, true);
    JsParserArray::read(
        QStringLiteral("topicsJs"), BindleManager::topicsJsLocation(exampleDir, QStringLiteral("1.1")), true);
    const BindleManager::ScriptsJsParser missing(emptyRoot, false);
}

// How the host loads and unloads its plug-in.
enum class Loader { Dlopen, QLibrary };

using ReadBindle = void (*)(const char* root, const char* scriptId);

// Loads the plug-in at path, has it read the example bindle and unloads it.
// Empty when that went well; otherwise what failed.
std::string runPlugin(const QString& path, Loader loader)
{
    const QByteArray root = exampleDir.toUtf8();
    if (loader == Loader::Dlopen) {
        void* plugin = ::dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!plugin)
            return std::string("cannot load the plug-in: ") + ::dlerror();
        const auto readBindle = reinterpret_cast<ReadBindle>(::dlsym(plugin, "readBindle"));
        if (readBindle)
            readBindle(root.constData(), "1.1");
        if (::dlclose(plugin) != 0)
            return std::string("dlclose failed: ") + ::dlerror();
        return readBindle ? std::string() : std::string("the plug-in has no readBindle");
    }
    QLibrary plugin(path);
    if (!plugin.load())
        return "cannot load the plug-in: " + plugin.errorString().toStdString();
    const auto readBindle = reinterpret_cast<ReadBindle>(plugin.resolve("readBindle"));
    if (readBindle)
        readBindle(root.constData(), "1.1");
    if (!plugin.unload())
        return "QLibrary::unload failed: " + plugin.errorString().toStdString();
    return readBindle ? std::string() : std::string("the plug-in has no readBindle");
}

// The plug-ins the build made, by compiler; a path is empty where the
// compiler was missing.
const std::pair<const char*, const char*> plugins[]
    = {{"g++", LOGFILTER_PLUGIN_GCC}, {"clang++", LOGFILTER_PLUGIN_CLANG}};

} // namespace

class tst_LogFilter : public QObject
{
    Q_OBJECT

private slots:
    void libraryLinesAreRecognised();
    void filterDropsOnlyLibraryLines();
    void hostMessagesPass_data();
    void hostMessagesPass();
    void installingTwiceKeepsOneFilter();
    void pluginThatInstalledItUnloads_data();
    void pluginThatInstalledItUnloads();
    void pluginHoldsNoUniqueSymbols_data();
    void pluginHoldsNoUniqueSymbols();
};

// The fixture writes every kind of line, and isLibraryLogLine() knows each of
// them as Qt hands it to a handler.
void tst_LogFilter::libraryLinesAreRecognised()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QList<Message> lines;
    {
        const Bdl2Test::LogCapture collector;
        loadWithEveryLine(dir.path());
        lines = collector.messages();
    }

    QStringList headsSeen;
    for (const Message& line : lines) {
        QCOMPARE(line.type, QtWarningMsg);
        QCOMPARE(line.category, QStringLiteral("default"));
        const QMessageLogContext context(nullptr, 0, nullptr, "default");
        QVERIFY2(BindleManager::isLibraryLogLine(line.type, context, line.text), qPrintable(line.text.left(200)));
        for (const QString& head : libraryHeads) {
            if (line.text.startsWith(head) && !headsSeen.contains(head))
                headsSeen << head;
        }
    }
    headsSeen.sort();
    QStringList allHeads = libraryHeads;
    allHeads.sort();
    QCOMPARE(headsSeen, allHeads);
}

// Host warnings written between the library's lines come through, in order
// and unchanged; none of the library's lines does.
void tst_LogFilter::filterDropsOnlyLibraryLines()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Bdl2Test::LogCapture collector;
    {
        const FilterInstalled filter;
        qWarning("host: starting");
        loadWithEveryLine(dir.path());
        qWarning() << "host: loaded" << exampleDir;
        loadWithEveryLine(dir.path());
        qWarning("host: done");
    }
    QCOMPARE(collector.texts(),
        QStringList({QStringLiteral("host: starting"), QStringLiteral("host: loaded \"%1\"").arg(exampleDir),
            QStringLiteral("host: done")}));
}

void tst_LogFilter::hostMessagesPass_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("text");

    const int warning = QtWarningMsg;
    QTest::newRow("a plain warning") << warning << QByteArray("default") << QStringLiteral("host: disk almost full");
    QTest::newRow("first word, other item") << warning << QByteArray("default") << QStringLiteral("adding 3");
    QTest::newRow("first word, more after the id")
        << warning << QByteArray("default") << QStringLiteral("adding \"12.5\" to the upload queue");
    QTest::newRow("first word in a sentence")
        << warning << QByteArray("default") << QStringLiteral("jsonString is empty");
    QTest::newRow("frown with words") << warning << QByteArray("default") << QStringLiteral(":( no network");
    QTest::newRow("a line of the library's form in a category of the host")
        << warning << QByteArray("host.upload") << QStringLiteral("adding \"12.5\"");
    QTest::newRow("the library's form as debug")
        << int(QtDebugMsg) << QByteArray("default") << QStringLiteral("jsonString \"{}\"");
    QTest::newRow("the library's form as info") << int(QtInfoMsg) << QByteArray("default") << QStringLiteral(":(");
    QTest::newRow("the library's form as critical")
        << int(QtCriticalMsg) << QByteArray("default") << QStringLiteral("adding \"12.5\"");
}

// What the filter lets through: everything but the library's lines, which
// are warnings of the default category in their exact form.
void tst_LogFilter::hostMessagesPass()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, text);

    const Bdl2Test::LogCapture collector;
    {
        const FilterInstalled filter;
        const QMessageLogger logger(nullptr, 0, nullptr, category.constData());
        const QByteArray utf8 = text.toUtf8();
        switch (type) {
        case QtDebugMsg:
            logger.debug("%s", utf8.constData());
            break;
        case QtInfoMsg:
            logger.info("%s", utf8.constData());
            break;
        case QtWarningMsg:
            logger.warning("%s", utf8.constData());
            break;
        case QtCriticalMsg:
            logger.critical("%s", utf8.constData());
            break;
        default:
            QFAIL("no such message type in the table");
        }
    }
    const QList<Message> messages = collector.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(int(messages.first().type), type);
    QCOMPARE(messages.first().category, QString::fromLatin1(category));
    QCOMPARE(messages.first().text, text);
}

// A second install() neither loops nor doubles a message; the handler the
// first one returned takes the filter out again.
void tst_LogFilter::installingTwiceKeepsOneFilter()
{
    const Bdl2Test::LogCapture collector;
    const QtMessageHandler before = LogFilter::install();
    QVERIFY(LogFilter::install() != before);
    qWarning("host: once");
    qWarning() << "adding" << QStringLiteral("1.1");
    QCOMPARE(collector.texts(), QStringList{QStringLiteral("host: once")});

    qInstallMessageHandler(before);
    qWarning() << "adding" << QStringLiteral("1.1");
    QCOMPARE(collector.texts(), QStringList({QStringLiteral("host: once"), QStringLiteral("adding \"1.1\"")}));
}

void tst_LogFilter::pluginThatInstalledItUnloads_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<bool>("viaQLibrary");
    for (const auto& [compiler, plugin] : plugins) {
        QTest::addRow("%s, dlopen", compiler) << QString::fromUtf8(plugin) << false;
        QTest::addRow("%s, QLibrary", compiler) << QString::fromUtf8(plugin) << true;
    }
}

// The bindle manager is a plug-in: it installs the filter and reads a bindle
// through the library, and is unloaded. The plug-in really is gone (nothing
// of the filter's or of the headers' inline code pins it in memory), and the
// application logs on and reads a bindle itself, through the filter.
void tst_LogFilter::pluginThatInstalledItUnloads()
{
    QFETCH(QString, plugin);
    QFETCH(bool, viaQLibrary);
    if (plugin.isEmpty())
        QSKIP("this compiler was not found when the project was configured");

    const QString report = Bdl2Test::inChild([&] {
        const Bdl2Test::LogCapture collector;
        const std::string failure = runPlugin(plugin, viaQLibrary ? Loader::QLibrary : Loader::Dlopen);
        if (!failure.empty())
            return failure;
        if (::dlopen(plugin.toUtf8().constData(), RTLD_NOW | RTLD_NOLOAD))
            return std::string("the plug-in stayed loaded");
        qWarning("host: after the plug-in");
        const BindleManager::ScriptsJsParser index(exampleDir, true);
        qWarning() << "adding" << QStringLiteral("1.1");
        return collector.texts().join(QLatin1Char('|')).toStdString();
    });
    QCOMPARE(report, QStringLiteral("plugin: 3 scripts, 3 described topics|host: after the plug-in"));
}

void tst_LogFilter::pluginHoldsNoUniqueSymbols_data()
{
    QTest::addColumn<QString>("plugin");
    for (const auto& [compiler, plugin] : plugins)
        QTest::newRow(compiler) << QString::fromUtf8(plugin);
}

// g++ gives static data of inline code (a static local of an inline function,
// an inline static member) the binding STB_GNU_UNIQUE, and the dynamic linker
// never unloads an object that has one. Nothing of the public headers may
// give a host's plug-in such a symbol.
void tst_LogFilter::pluginHoldsNoUniqueSymbols()
{
    QFETCH(QString, plugin);
    if (plugin.isEmpty())
        QSKIP("this compiler was not found when the project was configured");

    QProcess readelf;
    readelf.start(QStringLiteral("readelf"),
        {QStringLiteral("--wide"), QStringLiteral("--demangle"), QStringLiteral("--syms"), plugin});
    if (!readelf.waitForStarted())
        QSKIP("readelf (binutils) is missing");
    QVERIFY(readelf.waitForFinished(60000));
    QCOMPARE(readelf.exitCode(), 0);
    QStringList unique;
    const QList<QByteArray> lines = readelf.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        if (line.contains(" UNIQUE "))
            unique << QString::fromUtf8(line.simplified());
    }
    QVERIFY2(unique.isEmpty(), qPrintable(unique.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_LogFilter)
#include "tst_logfilter.moc"
