#include "js_parser.h"
#include "log_filter.h"
#include "processes.h"
#include "tools.h"

#include <QtCore/QJsonArray>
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
    void pluginThatInstalledItUnloads();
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

// The bindle manager is a plug-in: after the plug-in that installed the
// filter is unloaded, the application logs on through the filter, and the
// plug-in really is gone (nothing of the filter's pins it in memory).
void tst_LogFilter::pluginThatInstalledItUnloads()
{
    const QString report = Bdl2Test::inChild([] {
        const Bdl2Test::LogCapture collector;
        void* plugin = ::dlopen(LOGFILTER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!plugin)
            return std::string("cannot load the plug-in: ") + ::dlerror();
        const auto install = reinterpret_cast<void (*)()>(::dlsym(plugin, "installLogFilter"));
        if (!install)
            return std::string("the plug-in has no installLogFilter");
        install();
        ::dlclose(plugin);
        if (::dlopen(LOGFILTER_PLUGIN, RTLD_NOW | RTLD_NOLOAD))
            return std::string("the plug-in stayed loaded");
        qWarning("host: after the plug-in");
        qWarning() << "adding" << QStringLiteral("1.1");
        return collector.texts().join(QLatin1Char('|')).toStdString();
    });
    QCOMPARE(report, QStringLiteral("host: after the plug-in"));
}

QTEST_GUILESS_MAIN(tst_LogFilter)
#include "tst_logfilter.moc"
