/*
 * Tests the script index that is kept as a JavaScript file: loading it into a map keyed by record
 * id, changing that map in memory and saving it again. A typical test puts text or JSON into the
 * index file, builds a ScriptsJsParser on the same root directory, then compares the resulting
 * map, the log lines, the exception thrown or the bytes that save() leaves behind. Changes reach
 * the file only through save(), so several tests build a second parser afterwards to see what was
 * really stored. The tests share the root path, which is set anew before each run, so none depends
 * on files left by another.
 */
#include "js_parser.h"
#include "scripts_js_update.h"
#include "testsupport.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <ctime>
#include <functional>

#include <limits>
#include <stdexcept>

using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsParser;
using UploadState = ExportedScriptInformation::UploadState;
using Index = QMap<QString, ExportedScriptInformation>;
using JsParserObject = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;

using Bdl2Test::LogCapture;
using Bdl2Test::Thrown;
using Bdl2Test::thrown;

// Makes the record known to Qt's meta-type system, through which QTest stores data columns;
// refusesUnreadableRecord_data() has a column of this type.
Q_DECLARE_METATYPE(ExportedScriptInformation)

namespace {

// The line the index logs for the object it loaded, as Qt renders it.
QString loadedObjectLine(const QJsonObject& json)
{
    // The capture has to exist before the message is logged. Rendering the object through
    // qWarning() itself, not through a hand-written string, keeps the expected line right whatever
    // quoting and spacing Qt uses. If nothing was captured, value(0) gives an empty string instead
    // of asserting.
    const LogCapture capture;
    qWarning() << "ScriptsJsParser" << json;
    return capture.lines().value(0);
}

// Builds a complete record whose id follows from the arguments: record(3, 7) is stored under
// "3.7", record(3, 7, "intro") under "3.7-intro". The default time is 2021-03-04T05:06:07Z, held
// as local time. Fields not set here, such as the upload state, keep their defaults.
ExportedScriptInformation record(int exerciseId, int scriptId, const QString& customName = QString(),
    const QString& scriptName = QStringLiteral("Script"), qint64 secs = 1614834367)
{
    ExportedScriptInformation esi;
    esi.createdAt = QDateTime::fromSecsSinceEpoch(secs);
    esi.exercise = {exerciseId, QStringLiteral("Exercise")};
    esi.script = {scriptId, scriptName, customName};
    return esi;
}

// What save() puts before the JSON, with the newline as part of it. Loading accepts other
// beginnings too: saveWithoutChangeRegenerates() uses a comment line followed by a var
// declaration.
constexpr char scriptsJsHead[] = "globalThis.scriptsJs = \n";

// The two records of savedIndexText(), in the order saving writes them.
QVector<ExportedScriptInformation> savedIndexRecords()
{
    // One day and one second before the epoch, so -86401 stands for 1969-12-30T23:59:59Z. This
    // covers negative seconds in both directions, writing and reading.
    ExportedScriptInformation intro = record(3, 7, QStringLiteral("intro"), QStringLiteral("S"), -86401);
    intro.exercise.name = QStringLiteral("E");
    // Same exercise and script id as the record above; only the custom name keeps the two apart.
    // The non-ASCII exercise name shows that text is written as plain UTF-8.
    ExportedScriptInformation plain = record(3, 7, QString(), QStringLiteral("Skript"));
    plain.exercise.name = QStringLiteral("Übung");
    // "3.7" is a prefix of "3.7-intro" and therefore sorts before it. Tests index into this list,
    // so at(0) has to stay the plain record and at(1) the one with the custom name.
    return {plain, intro};
}

// The exact bytes expected after saving savedIndexRecords(). Members are sorted by name at each
// level, "iso" is given in UTC although the records hold local time, and "scriptCustomName" is
// left out when the custom name is empty. Spaces and line breaks inside the raw string count,
// including the newline before the closing semicolon, so reindenting it breaks the comparisons.
// The two functions have to be changed together.
QByteArray savedIndexText()
{
    return QByteArray(scriptsJsHead) + R"({
    "3.7": {
        "createdAt": {
            "iso": "2021-03-04T05:06:07Z",
            "secsSinceEpoch": 1614834367
        },
        "exerciseId": 3,
        "exerciseName": "Übung",
        "scriptId": 7,
        "scriptName": "Skript"
    },
    "3.7-intro": {
        "createdAt": {
            "iso": "1969-12-30T23:59:59Z",
            "secsSinceEpoch": -86401
        },
        "exerciseId": 3,
        "exerciseName": "E",
        "scriptCustomName": "intro",
        "scriptId": 7,
        "scriptName": "S"
    }
}
;)";
}

} // namespace

// Each test slot stands alone and starts with an index directory that has no index file in it. A
// slot with a _data partner runs once per row of that table.
class tst_ScriptsJsParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls initTestCase() once before everything else, and init() again before each test
    // slot and each data row. The _data slots run before init() for their first row, so they must
    // not rely on m_root.
    void initTestCase();
    void init();

    void loadsMissingOrEmptyFile_data();
    void loadsMissingOrEmptyFile();
    void logsLoadedObjectAndEveryRecord();
    void keysByRecordIdNotMemberName();
    void duplicateIdsKeepGreaterMemberName_data();
    void duplicateIdsKeepGreaterMemberName();
    void oneBadMemberFailsConstruction_data();
    void oneBadMemberFailsConstruction();
    void recordsAreReadAsLocalWithUnknownUploadState();

    void addReplaceLookUpRemove();
    void customNameMakesDifferentKey();
    void setAndAddLists();

    void saveWritesExactText();
    void saveAlwaysRewrites();
    void saveWithoutChangeRegenerates();

    void refusesUnreadableRecord_data();
    void refusesUnreadableRecord();
    void refusesTimeStampThatCannotBeReadBack();

private:
    // Computed from m_root on each call, so it follows the directory that init() has just made.
    QString scriptsJsPath() const { return BindleManager::scriptsJsLocation(m_root); }
    // The overload for bytes writes them unchanged, which allows empty or foreign content. The one
    // for an object adds the head and the closing semicolon and so gives a file that loads.
    void writeIndex(const QByteArray& text) const;
    void writeIndex(const QJsonObject& json) const;
    QByteArray readIndex() const;

    // Owns the directory on disk. Replacing or destroying the object deletes the directory with
    // its content, so m_root is only good for as long as this one lives.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

void tst_ScriptsJsParser::initTestCase()
{
    // Local time with an offset, so that reading back as local time shows.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // Makes the C library take over the new TZ value. In this notation the sign is reversed: CET-1
    // is one hour ahead of UTC, so 1614834367, which is 05:06:07 in UTC, is 06:06:07 in local
    // time.
    tzset();
}

void tst_ScriptsJsParser::init()
{
    // The new directory is created before the assignment drops the previous one, so the two never
    // share a path.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path();
    // Opening a QFile for writing creates the file but not the directories above it, hence the
    // directory is made here for writeIndex() and save().
    QVERIFY(QDir(m_root).mkpath(BindleManager::scriptsLocation(m_root)));
}

// A failing QVERIFY or QCOMPARE returns from this helper only. The calling test is marked as
// failed but runs on, possibly with a file that is missing or incomplete.
void tst_ScriptsJsParser::writeIndex(const QByteArray& text) const
{
    QFile file(scriptsJsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

void tst_ScriptsJsParser::writeIndex(const QJsonObject& json) const
{
    // Compact layout differs from the indented one save() writes, so a file made here also shows
    // whether saving lays the text out again.
    writeIndex(QByteArray(scriptsJsHead) + QJsonDocument(json).toJson(QJsonDocument::Compact) + ';');
}

// Returns a marker on failure because QVERIFY contains a plain return and cannot be used in a
// function with a result. The marker differs from an empty array, so a file that cannot be opened
// is not mistaken for an empty one.
QByteArray tst_ScriptsJsParser::readIndex() const
{
    QFile file(scriptsJsPath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// All four combinations of the two flags. The outcome depends on mustExist alone: an empty file is
// treated like a missing one.
void tst_ScriptsJsParser::loadsMissingOrEmptyFile_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<bool>("loads");

    QTest::newRow("missing, may be missing") << false << false << true;
    QTest::newRow("empty, may be missing") << true << false << true;
    QTest::newRow("missing, must exist") << false << true << false;
    QTest::newRow("empty, must exist") << true << true << false;
}

void tst_ScriptsJsParser::loadsMissingOrEmptyFile()
{
    QFETCH(bool, fileExists);
    QFETCH(bool, mustExist);
    QFETCH(bool, loads);

    if (fileExists)
        writeIndex(QByteArray());

    if (!loads) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ScriptsJsParser(m_root, mustExist));
        // The failed load must leave the disk as it was: a missing file is not created and an
        // empty one is not removed.
        QCOMPARE(QFile::exists(scriptsJsPath()), fileExists);
        return;
    }

    const LogCapture capture;
    ScriptsJsParser index(m_root, mustExist);
    // Taken right after construction, so that nothing logged by the later calls is counted.
    const QStringList lines = capture.lines();
    QVERIFY(index.getExportedScriptInformations().isEmpty());
    // Three lines come from the base parser and one from the index. With no content, ":(" stands
    // where a filled file gives the "jsonString" line, and there is no "adding" line because there
    // are no records.
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("JsParser: file")), qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), QStringLiteral(":("));
    QVERIFY2(lines.at(2).startsWith(QStringLiteral("OBJECT - m_globalThisName")), qPrintable(lines.at(2)));
    QCOMPARE(lines.at(3), loadedObjectLine(QJsonObject()));

    index.save();
    // Saving an index without records still writes a complete file that assigns an empty object.
    QCOMPARE(readIndex(), QByteArray("globalThis.scriptsJs = \n{\n}\n;"));
}

void tst_ScriptsJsParser::logsLoadedObjectAndEveryRecord()
{
    // Member order is name order, which here is the reverse of the id order.
    const QJsonObject json{{QStringLiteral("a"), record(2, 2, QStringLiteral("x")).toJson()},
        {QStringLiteral("z"), record(1, 1).toJson()}};
    writeIndex(json);

    QStringList lines;
    {
        // The inner scope ends the capture before loadedObjectLine() logs its own message for the
        // comparison below.
        const LogCapture capture;
        const ScriptsJsParser index(m_root, true);
        lines = capture.lines();
    }
    QCOMPARE(lines.size(), 6);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("JsParser: file")), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("jsonString")), qPrintable(lines.at(1)));
    QVERIFY2(lines.at(2).startsWith(QStringLiteral("OBJECT - m_globalThisName")), qPrintable(lines.at(2)));
    // Records are added in the order of the member names: "a" holds 2.2-x and comes first, "z"
    // holds 1.1 and comes second. Sorted by id it would be the other way round.
    QCOMPARE(lines.mid(3),
        (QStringList{loadedObjectLine(json), QStringLiteral("adding \"2.2-x\""), QStringLiteral("adding \"1.1\"")}));
}

// The key is computed from the record's own ids and custom name; the member name in the file plays
// no part. The second member is named "3.7-intro" but holds record 4.1, so a lookup by its old
// name finds nothing.
void tst_ScriptsJsParser::keysByRecordIdNotMemberName()
{
    writeIndex(QJsonObject{
        {QStringLiteral("not an id"), record(3, 7).toJson()}, {QStringLiteral("3.7-intro"), record(4, 1).toJson()}});

    ScriptsJsParser index(m_root, true);
    QCOMPARE(index.getExportedScriptInformations().keys(), (QStringList{QStringLiteral("3.7"), QStringLiteral("4.1")}));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("not an id")));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("3.7-intro")));

    index.save();
    const QJsonObject saved = JsParserObject::read(QStringLiteral("scriptsJs"), scriptsJsPath(), true);
    // Saving moves the records to members named by their ids, so the misleading names are gone
    // from the file after one load and save.
    QCOMPARE(saved,
        (QJsonObject{{QStringLiteral("3.7"), record(3, 7).toJson()}, {QStringLiteral("4.1"), record(4, 1).toJson()}}));
}

// Both rows hold the same two members, which share the id 3.7 and differ in the script name. Only
// their order in the text changes, and the expected result is the same for both.
void tst_ScriptsJsParser::duplicateIdsKeepGreaterMemberName_data()
{
    QTest::addColumn<QByteArray>("text");

    const QByteArray a = QJsonDocument(record(3, 7, QString(), QStringLiteral("from a")).toJson().toObject())
                             .toJson(QJsonDocument::Compact);
    const QByteArray b = QJsonDocument(record(3, 7, QString(), QStringLiteral("from b")).toJson().toObject())
                             .toJson(QJsonDocument::Compact);
    // Qt orders members by name, whatever their order in the text.
    QTest::newRow("a first in the text") << QByteArray("{\"a\": " + a + ", \"b\": " + b + "}");
    QTest::newRow("b first in the text") << QByteArray("{\"b\": " + b + ", \"a\": " + a + "}");
}

void tst_ScriptsJsParser::duplicateIdsKeepGreaterMemberName()
{
    QFETCH(QByteArray, text);
    writeIndex(QByteArray(scriptsJsHead) + text + ';');

    ScriptsJsParser index(m_root, true);
    QCOMPARE(index.getExportedScriptInformations().size(), 1);
    // Member "b" is handled after "a", and adding a record under an existing id replaces the
    // earlier one.
    QCOMPARE(index.getExportedScriptInformation(QStringLiteral("3.7")).script.name, QStringLiteral("from b"));

    index.save();
    const QJsonObject saved = JsParserObject::read(QStringLiteral("scriptsJs"), scriptsJsPath(), true);
    QCOMPARE(saved.keys(), QStringList{QStringLiteral("3.7")});
    QCOMPARE(saved.value(QStringLiteral("3.7")).toObject().value(QStringLiteral("scriptName")).toString(),
        QStringLiteral("from b"));
}

// The good members are "2", "4" and "6", so the names "1", "5" and "9" put the bad one first, in
// the middle and last. This shows that good records before or after it do not rescue the load.
void tst_ScriptsJsParser::oneBadMemberFailsConstruction_data()
{
    QTest::addColumn<QString>("badMember");
    QTest::addColumn<QJsonValue>("badValue");
    QTest::addColumn<QString>("message");

    const QString missing = QStringLiteral("one or more of (script id / script name / exc id / exc name) missing");
    QJsonObject noName = record(5, 5).toJson().toObject();
    noName.remove(QStringLiteral("scriptName"));
    QTest::newRow("first, no script name") << QStringLiteral("1") << QJsonValue(noName) << missing;
    // A plain number has neither a time nor names. The message comes from the time conversion, so
    // the time is read before the check for missing ids and names.
    QTest::newRow("middle, not an object")
        << QStringLiteral("5") << QJsonValue(5) << QStringLiteral("jsonToDateTime: !k");
    QJsonObject farFuture = record(5, 5).toJson().toObject();
    // 1e17 seconds are 1e20 milliseconds, well above the limit of about 9.2e18 for the signed
    // 64-bit count in a QDateTime.
    farFuture.insert(QStringLiteral("createdAt"), QJsonObject{{QStringLiteral("secsSinceEpoch"), 1e17}});
    QTest::newRow("last, time out of range")
        << QStringLiteral("9") << QJsonValue(farFuture) << QStringLiteral("jsonToDateTime: !ret.isValid()");
    // The member is named as the file spells it, not by a script id.
    QTest::newRow("name no script id") << QStringLiteral("5 \u00dcbung \"x\"") << QJsonValue(noName) << missing;
    QTest::newRow("empty name") << QString() << QJsonValue(QJsonArray()) << QStringLiteral("jsonToDateTime: !k");
}

void tst_ScriptsJsParser::oneBadMemberFailsConstruction()
{
    QFETCH(QString, badMember);
    QFETCH(QJsonValue, badValue);
    QFETCH(QString, message);

    QJsonObject json{{QStringLiteral("2"), record(2, 2).toJson()}, {QStringLiteral("4"), record(4, 4).toJson()},
        {QStringLiteral("6"), record(6, 6).toJson()}};
    json.insert(badMember, badValue);
    writeIndex(json);

    QCOMPARE(thrown([this] { ScriptsJsParser(m_root, true); }).message, message);
    // Passing false excuses a missing or empty file, not bad content, so the same message is
    // expected.
    QCOMPARE(thrown([this] { ScriptsJsParser(m_root, false); }).message, message);

    // The same failure as its own type, naming the member, from every load
    // of the index.
    const std::pair<const char*, std::function<void()>> loads[] = {
        {"constructor", [this] { ScriptsJsParser(m_root, true); }},
        {"readScriptsJs", [this] { BindleManager::readScriptsJs(m_root, true); }},
        {"updateScriptsJs", [this] { BindleManager::updateScriptsJs(m_root, true, [](ScriptsJsParser&) {}); }},
    };
    for (const auto& [name, load] : loads) {
        // A marker and not an empty string, because in the row with the empty member name an empty
        // start value would match even if nothing was thrown.
        QString member = QStringLiteral("nothing thrown");
        try {
            load();
        } catch (const BindleManager::ScriptsJsRecordError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
            member = e.member();
        }
        QVERIFY2(member == badMember, name);
    }
}

// Saves three records that differ in time spec, local flag and upload state, then checks that they
// come back alike. The file keeps just the instant of creation, so the UTC record returns as local
// time with the same seconds, and the upload state returns as unknown.
void tst_ScriptsJsParser::recordsAreReadAsLocalWithUnknownUploadState()
{
    // The state fields never reach the file.
    ExportedScriptInformation uploaded = record(1, 1);
    uploaded.createdAt = QDateTime::fromSecsSinceEpoch(1614834367, Qt::UTC);
    uploaded.setUploaded(QDateTime::fromSecsSinceEpoch(1614834400));
    ExportedScriptInformation remote = record(2, 2);
    remote.local = false;
    remote.uploaded = UploadState::BdlNotUploaded;
    {
        ScriptsJsParser index(m_root, false);
        index.setExportedScriptInformations({uploaded, remote, record(3, 3)});
        index.save();
    }

    const ScriptsJsParser index(m_root, true);
    QCOMPARE(index.getExportedScriptInformations().size(), 3);
    for (const ExportedScriptInformation& esi : index.getExportedScriptInformations()) {
        QCOMPARE(esi.local, true);
        QCOMPARE(esi.uploaded, UploadState::BdlUnknownUploadState);
        QCOMPARE(esi.createdAt.timeSpec(), Qt::LocalTime);
        QCOMPARE(esi.createdAt.toSecsSinceEpoch(), qint64(1614834367));
        QVERIFY(esi.createdAtServer.isNull());
    }
}

void tst_ScriptsJsParser::addReplaceLookUpRemove()
{
    ScriptsJsParser index(m_root, false);
    const QString id = QStringLiteral("3.7");
    QVERIFY(!index.hasExportedScriptInformation(id));
    // Lookup and removal of an unknown id throw a QString, not a std::exception, so the type name
    // is compared along with the message. A handler for std::exception would not catch it.
    QCOMPARE(thrown([&] { index.getExportedScriptInformation(id); }),
        (Thrown{QStringLiteral("QString"),
            QStringLiteral("getExportedScriptInformation: script with id '3.7' not found")}));

    index.addExportedScriptInformation(record(3, 7, QString(), QStringLiteral("first")));
    QVERIFY(index.hasExportedScriptInformation(id));
    QCOMPARE(index.getExportedScriptInformation(id), record(3, 7, QString(), QStringLiteral("first")));

    // Adding under an existing id is not an error: the whole record is replaced and the size stays
    // 1.
    index.addExportedScriptInformation(record(3, 7, QString(), QStringLiteral("second")));
    QVERIFY(index.hasExportedScriptInformation(id));
    QCOMPARE(index.getExportedScriptInformations().size(), 1);
    QCOMPARE(index.getExportedScriptInformation(id).script.name, QStringLiteral("second"));

    // Ids are exact, case-sensitive strings.
    index.addExportedScriptInformation(record(4, 1, QStringLiteral("Intro")));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("4.1-intro")));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("4.1-Intro ")));

    index.removeExportedScriptInformation(id);
    QVERIFY(!index.hasExportedScriptInformation(id));
    QCOMPARE(index.getExportedScriptInformations().keys(), QStringList{QStringLiteral("4.1-Intro")});
    QCOMPARE(thrown([&] { index.removeExportedScriptInformation(id); }),
        (Thrown{QStringLiteral("QString"),
            QStringLiteral("removeExportedScriptInformation: unable to remove script with id '3.7' because it "
                           "was not found")}));
    // A failed removal leaves the other records alone.
    QCOMPARE(index.getExportedScriptInformations().keys(), QStringList{QStringLiteral("4.1-Intro")});
    // The id goes into the message unchanged, placeholders included.
    QCOMPARE(thrown([&] { index.getExportedScriptInformation(QStringLiteral("%1 %2")); }),
        (Thrown{QStringLiteral("QString"),
            QStringLiteral("getExportedScriptInformation: script with id '%1 %2' not found")}));
}

// An id without a custom name is not a shorthand for one with it. While only "3.7-intro" exists,
// looking up or removing "3.7" throws, and removing "3.7" later leaves "3.7-intro" in place.
void tst_ScriptsJsParser::customNameMakesDifferentKey()
{
    ScriptsJsParser index(m_root, false);
    index.addExportedScriptInformation(record(3, 7, QStringLiteral("intro")));
    QVERIFY(index.hasExportedScriptInformation(QStringLiteral("3.7-intro")));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("3.7")));
    QVERIFY_THROWS_EXCEPTION(QString, index.getExportedScriptInformation(QStringLiteral("3.7")));
    QVERIFY_THROWS_EXCEPTION(QString, index.removeExportedScriptInformation(QStringLiteral("3.7")));

    index.addExportedScriptInformation(record(3, 7));
    QCOMPARE(index.getExportedScriptInformations().keys(),
        (QStringList{QStringLiteral("3.7"), QStringLiteral("3.7-intro")}));
    QVERIFY(index.getExportedScriptInformation(QStringLiteral("3.7")).script.customName.isEmpty());

    index.removeExportedScriptInformation(QStringLiteral("3.7"));
    QCOMPARE(index.getExportedScriptInformations().keys(), QStringList{QStringLiteral("3.7-intro")});
}

void tst_ScriptsJsParser::setAndAddLists()
{
    writeIndex(
        QJsonObject{{QStringLiteral("1.1"), record(1, 1).toJson()}, {QStringLiteral("2.2"), record(2, 2).toJson()}});
    ScriptsJsParser index(m_root, true);

    // Adding keeps what is there; within the list the later record wins.
    index.addExportedScriptInformations({record(5, 5, QString(), QStringLiteral("early")),
        record(1, 1, QString(), QStringLiteral("new")), record(5, 5, QString(), QStringLiteral("late"))});
    QCOMPARE(index.getExportedScriptInformations().keys(),
        (QStringList{QStringLiteral("1.1"), QStringLiteral("2.2"), QStringLiteral("5.5")}));
    QCOMPARE(index.getExportedScriptInformation(QStringLiteral("1.1")).script.name, QStringLiteral("new"));
    QCOMPARE(index.getExportedScriptInformation(QStringLiteral("5.5")).script.name, QStringLiteral("late"));

    // Setting replaces everything.
    index.setExportedScriptInformations({record(3, 7, QString(), QStringLiteral("early")), record(4, 1),
        record(3, 7, QString(), QStringLiteral("late"))});
    QCOMPARE(index.getExportedScriptInformations().keys(), (QStringList{QStringLiteral("3.7"), QStringLiteral("4.1")}));
    QCOMPARE(index.getExportedScriptInformation(QStringLiteral("3.7")).script.name, QStringLiteral("late"));

    index.setExportedScriptInformations({});
    // An empty list is valid for setting and clears the index, whereas adding an empty list would
    // have nothing to change.
    QVERIFY(index.getExportedScriptInformations().isEmpty());
    index.save();
    QCOMPARE(readIndex(), QByteArray("globalThis.scriptsJs = \n{\n}\n;"));
}

void tst_ScriptsJsParser::saveWritesExactText()
{
    ScriptsJsParser index(m_root, false);
    const QVector<ExportedScriptInformation> records = savedIndexRecords();
    // Added in the reverse of the written order.
    index.addExportedScriptInformation(records.at(1));
    index.addExportedScriptInformation(records.at(0));
    index.save();
    QCOMPARE(readIndex(), savedIndexText());

    // And it loads again into the same records.
    const ScriptsJsParser loaded(m_root, true);
    QCOMPARE(loaded.getExportedScriptInformations(), index.getExportedScriptInformations());
}

// The second save() follows no change to the index, but must still restore the file. It neither
// skips the write nor takes anything from what the file holds by then.
void tst_ScriptsJsParser::saveAlwaysRewrites()
{
    ScriptsJsParser index(m_root, false);
    index.setExportedScriptInformations(savedIndexRecords());
    index.save();
    writeIndex(QByteArray("overwritten by someone else"));
    index.save();
    QCOMPARE(readIndex(), savedIndexText());

    // The base's own document is the map's content from the first save on.
    QCOMPARE(index.get(), JsParserObject::parse(savedIndexText()).object());
}

void tst_ScriptsJsParser::saveWithoutChangeRegenerates()
{
    // Another layout, a foreign member, a record under the wrong name, a
    // wrong "iso": all of it goes on the first save, with no change made.
    const QVector<ExportedScriptInformation> records = savedIndexRecords();
    QJsonObject plain = records.at(0).toJson().toObject();
    plain.insert(QStringLiteral("comment"), QStringLiteral("not part of a record"));
    QJsonObject intro = records.at(1).toJson().toObject();
    // The seconds alone decide the time. The unreadable "iso" does not stop the load and is
    // written afresh from the seconds.
    intro.insert(QStringLiteral("createdAt"),
        QJsonObject{{QStringLiteral("iso"), QStringLiteral("wrong")}, {QStringLiteral("secsSinceEpoch"), -86401}});
    // The record 3.7-intro sits under the member "intro", and there is no closing semicolon, so
    // loading does not depend on one.
    writeIndex("// exported\nvar scriptsJs = "
        + QJsonDocument(QJsonObject{{QStringLiteral("3.7"), plain}, {QStringLiteral("intro"), intro}})
              .toJson(QJsonDocument::Compact)
        + "\n");

    ScriptsJsParser index(m_root, true);
    index.save();
    QCOMPARE(readIndex(), savedIndexText());
}

// Crosses seven bad records with the three ways of putting records into the index, which gives 21
// rows. The message lists what is missing in a fixed order: script id, script name, exercise id,
// exercise name. The id in it is built from the values as they are, so a script id of -2 in
// exercise 3 reads '3.-2'.
void tst_ScriptsJsParser::refusesUnreadableRecord_data()
{
    QTest::addColumn<ExportedScriptInformation>("bad");
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("message");

    struct Case
    {
        const char* name;
        ExportedScriptInformation bad;
        const char* message;
    };
    ExportedScriptInformation noNames = record(3, 7);
    noNames.script.name.clear();
    noNames.exercise.name.clear();
    ExportedScriptInformation noScriptIdNoExerciseName = record(3, 0, QStringLiteral("intro"));
    noScriptIdNoExerciseName.exercise.name.clear();
    const Case cases[] = {
        {"script id 0", record(3, 0), "Exported script '3.0' is incomplete (missing script id)"},
        {"script id negative", record(3, -2), "Exported script '3.-2' is incomplete (missing script id)"},
        {"exercise id 0", record(0, 7), "Exported script '0.7' is incomplete (missing exercise id)"},
        {"empty script name", record(3, 7, QString(), QString()),
            "Exported script '3.7' is incomplete (missing script name)"},
        {"no names", noNames, "Exported script '3.7' is incomplete (missing script name, exercise name)"},
        {"script id and exercise name", noScriptIdNoExerciseName,
            "Exported script '3.0-intro' is incomplete (missing script id, exercise name)"},
        {"default record", ExportedScriptInformation(),
            "Exported script '0.0' is incomplete (missing script id, script name, exercise id, exercise name)"},
    };
    for (const Case& c : cases) {
        for (const char* form : {"add", "add list", "set list"})
            QTest::addRow("%s, %s", c.name, form) << c.bad << QString::fromLatin1(form) << QString::fromUtf8(c.message);
    }
}

// A list is accepted or refused as a whole. Refusing it must leave the map unchanged, and a save
// afterwards must write the same records as before.
void tst_ScriptsJsParser::refusesUnreadableRecord()
{
    QFETCH(ExportedScriptInformation, bad);
    QFETCH(QString, form);
    QFETCH(QString, message);

    writeIndex(
        QJsonObject{{QStringLiteral("1.1"), record(1, 1).toJson()}, {QStringLiteral("2.2"), record(2, 2).toJson()}});
    ScriptsJsParser index(m_root, true);
    // A copy, not a reference, since it has to keep the state from before the attempt.
    const Index before = index.getExportedScriptInformations();

    // The bad record comes last, after a replacement and an addition that
    // would have changed the index had they been applied first.
    const QVector<ExportedScriptInformation> list{
        record(1, 1, QString(), QStringLiteral("replaced")), record(9, 9), bad};
    QString error;
    if (form == QLatin1String("add"))
        error = thrown([&] { index.addExportedScriptInformation(bad); }).message;
    else if (form == QLatin1String("add list"))
        error = thrown([&] { index.addExportedScriptInformations(list); }).message;
    else
        error = thrown([&] { index.setExportedScriptInformations(list); }).message;
    QCOMPARE(error, message);
    QCOMPARE(index.getExportedScriptInformations(), before);

    index.save();
    const ScriptsJsParser reloaded(m_root, true);
    QCOMPARE(reloaded.getExportedScriptInformations(), before);
}

void tst_ScriptsJsParser::refusesTimeStampThatCannotBeReadBack()
{
    // The last instants a QDateTime holds have no local time one second on
    // (the offset overflows); read back as local time they would be invalid.
    ExportedScriptInformation last = record(3, 7);
    // The largest millisecond count. It is valid in UTC, but CET adds 3,600,000 milliseconds,
    // which no longer fit into 64 bits.
    last.createdAt = QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::max(), Qt::UTC);
    QVERIFY(last.createdAt.isValid());

    ScriptsJsParser index(m_root, false);
    QCOMPARE(thrown([&] { index.addExportedScriptInformation(last); }).message,
        QStringLiteral("Exported script '3.7' has a creation time that cannot be read back"));
    QVERIFY(index.getExportedScriptInformations().isEmpty());
    // The good record in front of the bad one must not be kept either, so the index is still empty
    // on the next line.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, index.setExportedScriptInformations({record(1, 1), last}));
    QVERIFY(index.getExportedScriptInformations().isEmpty());

    // Far, but within what local time holds: accepted and read back.
    ExportedScriptInformation far = record(4, 1);
    // 200,000,000 years are about 6.3e18 milliseconds, below the limit of about 9.2e18, so the
    // local offset can be added without overflow. Midnight is a whole second, so storing seconds
    // loses nothing and the values can be compared for equality.
    far.createdAt = QDateTime(QDate(200000000, 1, 1), QTime(0, 0), Qt::UTC);
    ExportedScriptInformation early = record(4, 2);
    early.createdAt = QDateTime(QDate(-200000000, 1, 1), QTime(0, 0), Qt::UTC);
    index.addExportedScriptInformations({far, early});
    index.save();
    const ScriptsJsParser reloaded(m_root, true);
    QCOMPARE(reloaded.getExportedScriptInformation(QStringLiteral("4.1")).createdAt, far.createdAt);
    QCOMPARE(reloaded.getExportedScriptInformation(QStringLiteral("4.2")).createdAt, early.createdAt);
}

// The tests need an event-loop application but no display. As the class with Q_OBJECT is defined
// in a .cpp file, its moc output has to be included after the definition.
QTEST_GUILESS_MAIN(tst_ScriptsJsParser)
#include "tst_scriptsjsparser.moc"
