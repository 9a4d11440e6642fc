// The bindle's pages in a real browser. Headless Chromium renders the example
// pages and a copy of the bindle whose records have hostile names, and what
// the pages show must be what bdl2 reports for the same files. The pages are
// judged by the DOM they leave, never by the browser's exit code.
#include <js_parser.h>
#include <tools.h>

#include "processes.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace BindleManager;
using Bdl2Test::contentOf;
using Bdl2Test::copyTree;
using JsParserArray = JsParser<TarnUtils::JsonArray, QJsonArray>;

namespace {

const QString exampleDir = QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle");

// The viewer's zone. The example's records fall on both sides of a
// daylight-saving change in New York; Kathmandu's offset is not whole hours.
const QByteArray exampleZone = "America/New_York";
const QByteArray hostileZone = "Asia/Kathmandu";

const int chromiumTimeout = Bdl2Test::Timeouts::longCommand();

// Records that a page must show as text, exactly: non-ASCII in all planes,
// quotes, backslashes, markup and entities that must reach the page as
// characters, line and paragraph separators, and URL delimiters in the custom
// name, which names the script's directory.
const QString hostileCustomName = QStringLiteral("Übung \"1\" \\ a\u2028b");
const QList<QStringList> hostileRecords = {
    {QStringLiteral("--exercise-id=3"), QStringLiteral("--exercise-name=Brüche"), QStringLiteral("--script-id=1"),
        QStringLiteral("--script-name=Zähler \"und\" 'Nenner' \\ </script><b>fett</b>"),
        QStringLiteral("--custom-name=") + hostileCustomName, QStringLiteral("--created-at=2026-06-30T23:59:59Z")},
    {QStringLiteral("--exercise-id=3"), QStringLiteral("--exercise-name=日本語 😀 &amp; &lt;b&gt;"),
        QStringLiteral("--script-id=2"), QStringLiteral("--script-name=line\u2028separator, paragraph\u2029end"),
        QStringLiteral("--created-at=1999-12-31T18:15:00Z")},
    {QStringLiteral("--exercise-id=10"),
        QStringLiteral("--exercise-name=<img src=x onerror=\"document.title='owned'\">"),
        QStringLiteral("--script-id=1"), QStringLiteral("--script-name=\"quoted\""),
        QStringLiteral("--custom-name=50% #1 ?q=x&y"), QStringLiteral("--created-at=2026-03-08T07:00:00Z")},
};
const QString hostileScriptId = QStringLiteral("3.1-") + hostileCustomName;

QJsonArray hostileTopics()
{
    const QStringList descriptions = {QStringLiteral("Kürzen \"mit\" \\ Rest </script><script>alert(1)</script>"),
        QStringLiteral("Zeile\u2028Absatz\u2029Ende"), QStringLiteral("日本語 😀 &amp; <b>bold</b>")};
    QJsonArray topics;
    for (int i = 0; i < descriptions.size(); ++i) {
        topics.append(QJsonObject{{QStringLiteral("id"), i + 1}, {QStringLiteral("channel"), 1},
            {QStringLiteral("description"), descriptions.at(i)}, {QStringLiteral("type"), 1},
            {QStringLiteral("start"), 10 * i}, {QStringLiteral("duration"), 10},
            {QStringLiteral("filename"), QString()}, {QStringLiteral("filter"), QJsonValue::Null}});
    }
    return topics;
}

// Group 1 of every match of pattern in text, "." matching line breaks too.
QStringList captures(const QString& text, const QString& pattern)
{
    const QRegularExpression expression(pattern, QRegularExpression::DotMatchesEverythingOption);
    QStringList found;
    for (const QRegularExpressionMatch& match : expression.globalMatch(text))
        found << match.captured(1);
    return found;
}

// The characters of serialised DOM content. Chromium escapes "&", "<", ">"
// and U+00A0 in text and attributes, and '"' in attributes, so every "<"
// left opens a tag.
QString unescaped(QString html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    html.remove(tag);
    html.replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&nbsp;"), QString(QChar(0xA0)))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return html;
}

// The local file that a link of page opens.
QString linkTarget(const QUrl& page, const QString& href)
{
    if (href.isNull())
        return QStringLiteral("<no link>");
    return QDir::cleanPath(page.resolved(QUrl(unescaped(href))).toLocalFile());
}

// One row of the overview as the viewer gets it: the text of every cell, the
// file its link opens and the instant its time element names.
QStringList shownRecord(const QString& row, const QUrl& page)
{
    QStringList shown;
    for (const QString& cell : captures(row, QStringLiteral("<td[^>]*>(.*?)</td>")))
        shown << unescaped(cell);
    shown << linkTarget(page, captures(row, QStringLiteral("<a href=\"([^\"]*)\">")).value(0));
    shown << unescaped(captures(row, QStringLiteral("<time datetime=\"([^\"]*)\">")).value(0));
    return shown;
}

// A time as a viewer in zone reads it on the overview.
QString viewerTime(qint64 secs, const QTimeZone& zone)
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(secs, zone);
    const int offset = time.offsetFromUtc() / 60;
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC")
        + QLatin1Char(offset < 0 ? '-' : '+')
        + QStringLiteral("%1:%2")
              .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
              .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
}

// What shownRecord() must give for one element of `bdl2 --json list`.
QStringList expectedRecord(const QJsonObject& record, const QString& root, const QTimeZone& zone)
{
    const QString id = record.value(QLatin1String("id")).toString();
    const qint64 secs
        = record.value(QLatin1String("createdAt")).toObject().value(QLatin1String("secsSinceEpoch")).toInteger();
    return {id, QString::number(record.value(QLatin1String("exerciseId")).toInteger()),
        record.value(QLatin1String("exerciseName")).toString(),
        QString::number(record.value(QLatin1String("scriptId")).toInteger()),
        record.value(QLatin1String("scriptName")).toString(),
        record.value(QLatin1String("scriptCustomName")).toString(), viewerTime(secs, zone),
        QDir::cleanPath(scriptHtmlLocation(root, id)),
        QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(Qt::ISODateWithMs)};
}

// The DOM one browser left for one page, and what to show when it is not
// what the test expects.
struct Page
{
    QUrl url;
    QString dom;
    QString diagnostics;
};

} // namespace

class tst_Browser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void overviewShowsIndex_data();
    void overviewShowsIndex();
    void scriptPageShowsTopics_data();
    void scriptPageShowsTopics();
    void scriptPageSaysWhyThereAreNoTopics_data();
    void scriptPageSaysWhyThereAreNoTopics();
    void pageWithoutCharsetGarblesNames();

private:
    // bdl2's standard output as JSON; false with the reason where bdl2 fails
    // or does not finish in time.
    bool runBdl2(const QStringList& arguments, QJsonDocument* output, QString* error) const;
    QStringList chromiumArguments(const QString& profile) const;
    // Renders every page in a browser of its own, all at once: start-up
    // dominates, so this costs about as long as one page.
    void render(const QList<std::pair<QString, QByteArray>>& pages);

    QString m_chromium;
    QTemporaryDir m_dir;
    QString m_root;
    QHash<QString, Page> m_pages;
};

void tst_Browser::initTestCase()
{
    m_chromium = qEnvironmentVariable("BDL2_CHROMIUM");
    if (m_chromium.isEmpty())
        m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (m_chromium.isEmpty())
        QSKIP("Chromium is not on PATH and BDL2_CHROMIUM is not set; scripts/setup.sh installs Debian's chromium");
    for (const QByteArray& zone : {exampleZone, hostileZone}) {
        if (!QTimeZone(zone).isValid())
            QSKIP(qPrintable(
                QStringLiteral("time zone %1 unknown to Qt; Debian's tzdata has it").arg(QString::fromLatin1(zone))));
    }
    QVERIFY(m_dir.isValid());

    // URL delimiters and non-ASCII in the root make a page's own address
    // need percent-encoding.
    m_root = m_dir.filePath(QStringLiteral("Bindle #1 100% ü"));
    QVERIFY(copyTree(exampleDir, m_root));
    for (const QStringList& record : hostileRecords) {
        QJsonDocument added;
        QString error;
        QVERIFY2(runBdl2(QStringList{QStringLiteral("--root"), m_root, QStringLiteral("--json"), QStringLiteral("add")}
                         + record,
                     &added, &error),
            qPrintable(error));
    }
    QVERIFY(QDir().mkpath(topicsLocation(m_root, hostileScriptId)));
    QVERIFY(
        QFile::copy(scriptHtmlLocation(m_root, QStringLiteral("1.1")), scriptHtmlLocation(m_root, hostileScriptId)));
    {
        const Bdl2Test::WarningsOff quiet;
        JsParserArray::write(
            QStringLiteral("topicsJs"), hostileTopics(), topicsJsLocation(m_root, hostileScriptId), false);
    }

    // A script whose topics file is missing, and one without topics.
    QVERIFY(QFile::remove(topicsJsLocation(m_root, QStringLiteral("1.2"))));
    {
        const Bdl2Test::WarningsOff quiet;
        JsParserArray::write(
            QStringLiteral("topicsJs"), QJsonArray(), topicsJsLocation(m_root, QStringLiteral("2.1-recap")), true);
    }

    QString withoutCharset = QString::fromUtf8(contentOf(m_root + QStringLiteral("/index.html")));
    const QString meta = QStringLiteral("<meta charset=\"utf-8\">\n");
    const QString scriptCharset = QStringLiteral(" charset=\"utf-8\"");
    QVERIFY(withoutCharset.contains(meta) && withoutCharset.contains(scriptCharset));
    withoutCharset.remove(meta).remove(scriptCharset);
    QVERIFY(Bdl2Test::writeFile(m_root + QStringLiteral("/without-charset.html"), withoutCharset.toUtf8()));

    render({
        {exampleDir + QStringLiteral("/index.html"), exampleZone},
        {scriptHtmlLocation(exampleDir, QStringLiteral("1.1")), exampleZone},
        {scriptHtmlLocation(exampleDir, QStringLiteral("1.2")), exampleZone},
        {scriptHtmlLocation(exampleDir, QStringLiteral("2.1-recap")), exampleZone},
        {m_root + QStringLiteral("/index.html"), hostileZone},
        {scriptHtmlLocation(m_root, hostileScriptId), hostileZone},
        {m_root + QStringLiteral("/without-charset.html"), hostileZone},
        {scriptHtmlLocation(m_root, QStringLiteral("1.2")), exampleZone},
        {scriptHtmlLocation(m_root, QStringLiteral("2.1-recap")), exampleZone},
    });
}

bool tst_Browser::runBdl2(const QStringList& arguments, QJsonDocument* output, QString* error) const
{
    const Bdl2Test::Finished bdl2 = Bdl2Test::runToEnd(QStringLiteral(BDL2_EXECUTABLE), arguments);
    const QString command = QStringLiteral("bdl2 ") + arguments.join(QLatin1Char(' '));
    if (!bdl2.succeeded()) {
        *error = command + QStringLiteral(": ")
            + (bdl2.failure.isEmpty() ? QString::fromUtf8(bdl2.errorOutput) : bdl2.failure);
        return false;
    }
    QJsonParseError parseError;
    *output = QJsonDocument::fromJson(bdl2.output, &parseError);
    *error = command + QStringLiteral(": ") + parseError.errorString();
    return parseError.error == QJsonParseError::NoError;
}

QStringList tst_Browser::chromiumArguments(const QString& profile) const
{
    QStringList arguments{QStringLiteral("--headless"), QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"), QStringLiteral("--lang=en-US"), QStringLiteral("--user-data-dir=") + profile};
    // Chromium refuses to run as root with its sandbox.
    if (::geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
    return arguments;
}

void tst_Browser::render(const QList<std::pair<QString, QByteArray>>& pages)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    environment.remove(QStringLiteral("XDG_CACHE_HOME"));

    std::vector<std::unique_ptr<QProcess>> browsers;
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const QString base = m_dir.filePath(QStringLiteral("browser-%1").arg(i));
        auto browser = std::make_unique<QProcess>();
        environment.insert(QStringLiteral("TZ"), QString::fromLatin1(pages.at(i).second));
        browser->setProcessEnvironment(environment);
        browser->setStandardOutputFile(base + QStringLiteral(".html"));
        browser->setStandardErrorFile(base + QStringLiteral(".log"));
        browser->start(m_chromium,
            chromiumArguments(base + QStringLiteral("-profile"))
                << QStringLiteral("--dump-dom") << QUrl::fromLocalFile(pages.at(i).first).toString(QUrl::FullyEncoded));
        browsers.push_back(std::move(browser));
    }

    const QDeadlineTimer deadline(chromiumTimeout);
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const QString base = m_dir.filePath(QStringLiteral("browser-%1").arg(i));
        QProcess& browser = *browsers.at(size_t(i));
        Page page;
        page.url = QUrl::fromLocalFile(pages.at(i).first);
        if (!browser.waitForFinished(int(deadline.remainingTime()))) {
            page.diagnostics = browser.error() == QProcess::FailedToStart
                ? m_chromium + QStringLiteral(": ") + browser.errorString()
                : QStringLiteral("chromium did not finish within %1 s").arg(chromiumTimeout / 1000);
            browser.kill();
            browser.waitForFinished(Bdl2Test::Timeouts::start());
        } else {
            page.diagnostics = QStringLiteral("chromium exited with %1; its log: %2")
                                   .arg(browser.exitCode())
                                   .arg(QString::fromUtf8(contentOf(base + QStringLiteral(".log")).right(2000)));
        }
        page.dom = QString::fromUtf8(contentOf(base + QStringLiteral(".html")));
        m_pages.insert(pages.at(i).first, page);
    }
}

void tst_Browser::overviewShowsIndex_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QByteArray>("zone");

    QTest::newRow("example bindle") << exampleDir << exampleZone;
    QTest::newRow("hostile names") << m_root << hostileZone;
}

void tst_Browser::overviewShowsIndex()
{
    QFETCH(QString, root);
    QFETCH(QByteArray, zone);

    QJsonDocument list;
    QString error;
    QVERIFY2(runBdl2({QStringLiteral("--root"), root, QStringLiteral("--json"), QStringLiteral("list")}, &list, &error),
        qPrintable(error));
    // bdl2 lists ids as numbers; the page shows them in the index's order.
    QList<QJsonObject> records;
    for (const QJsonValue& record : list.array())
        records.append(record.toObject());
    QVERIFY(!records.isEmpty());
    std::sort(records.begin(), records.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QLatin1String("id")).toString() < b.value(QLatin1String("id")).toString();
    });

    const Page page = m_pages.value(root + QStringLiteral("/index.html"));
    const QStringList bodies = captures(page.dom, QStringLiteral("<tbody id=\"records\">(.*?)</tbody>"));
    QVERIFY2(bodies.size() == 1, qPrintable(page.diagnostics));
    const QStringList rows = captures(bodies.constFirst(), QStringLiteral("<tr>(.*?)</tr>"));
    QCOMPARE(rows.size(), records.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        QCOMPARE(shownRecord(rows.at(i), page.url), expectedRecord(records.at(i), root, QTimeZone(zone)));
}

void tst_Browser::scriptPageShowsTopics_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("scriptId");

    for (const char* id : {"1.1", "1.2", "2.1-recap"})
        QTest::addRow("example %s", id) << exampleDir << QString::fromLatin1(id);
    QTest::newRow("hostile names") << m_root << hostileScriptId;
}

void tst_Browser::scriptPageShowsTopics()
{
    QFETCH(QString, root);
    QFETCH(QString, scriptId);

    QJsonDocument topics;
    QString error;
    QVERIFY2(runBdl2({QStringLiteral("--root"), root, QStringLiteral("--json"), QStringLiteral("topics"), scriptId},
                 &topics, &error),
        qPrintable(error));
    QStringList descriptions;
    for (const QJsonValue& topic : topics.array())
        descriptions << topic.toObject().value(QLatin1String("description")).toString();
    QVERIFY(!descriptions.isEmpty());

    const Page page = m_pages.value(scriptHtmlLocation(root, scriptId));
    const QStringList lists = captures(page.dom, QStringLiteral("<ol id=\"topics\">(.*?)</ol>"));
    QVERIFY2(lists.size() == 1, qPrintable(page.diagnostics));
    QStringList shown;
    for (const QString& item : captures(lists.constFirst(), QStringLiteral("<li>(.*?)</li>")))
        shown << unescaped(item);
    QCOMPARE(shown, descriptions);

    const QString back = captures(page.dom, QStringLiteral("<a id=\"overview\" href=\"([^\"]*)\">")).value(0);
    QCOMPARE(linkTarget(page.url, back), QDir::cleanPath(root + QStringLiteral("/index.html")));
}

void tst_Browser::scriptPageSaysWhyThereAreNoTopics_data()
{
    QTest::addColumn<QString>("scriptId");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("topics file missing")
        << QStringLiteral("1.2")
        << QStringLiteral(
               "The topics of this script are missing: topics/topics.js is not there or holds no list of topics.");
    QTest::newRow("no topics") << QStringLiteral("2.1-recap") << QStringLiteral("This script has no topics.");
}

// Where a script page has no topics to list, it says why in a sentence, in
// place of an empty list.
void tst_Browser::scriptPageSaysWhyThereAreNoTopics()
{
    QFETCH(QString, scriptId);
    QFETCH(QString, sentence);

    const Page page = m_pages.value(scriptHtmlLocation(m_root, scriptId));
    QVERIFY2(page.dom.contains(QLatin1String("<h1>")), qPrintable(page.diagnostics));
    QCOMPARE(captures(page.dom, QStringLiteral("<p id=\"topics-note\">(.*?)</p>")), QStringList{sentence});
    QVERIFY2(!page.dom.contains(QLatin1String("<ol id=\"topics\">")), qPrintable(page.dom));
}

void tst_Browser::pageWithoutCharsetGarblesNames()
{
    // Why every page declares UTF-8: an ASCII page without a declaration
    // decodes the UTF-8 index as windows-1252. This also shows that the
    // comparisons above see the characters, not a lenient reading of them.
    const Page page = m_pages.value(m_root + QStringLiteral("/without-charset.html"));
    const QStringList bodies = captures(page.dom, QStringLiteral("<tbody id=\"records\">(.*?)</tbody>"));
    QVERIFY2(bodies.size() == 1, qPrintable(page.diagnostics));
    QStringList exerciseNames;
    for (const QString& row : captures(bodies.constFirst(), QStringLiteral("<tr>(.*?)</tr>")))
        exerciseNames << shownRecord(row, page.url).value(2);
    QVERIFY2(exerciseNames.contains(QStringLiteral("BrÃ¼che")), qPrintable(exerciseNames.join(QLatin1String(", "))));
    QVERIFY(!exerciseNames.contains(QStringLiteral("Brüche")));
}

QTEST_GUILESS_MAIN(tst_Browser)
#include "tst_browser.moc"
