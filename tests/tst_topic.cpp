/*
 * Tests how a topic is read from a JSON object, written back, and read as a list from an array or
 * from a script's topics file. Table rows patch one sound object from topicJson(), so a row shows
 * just what differs from it. Expected failures are Thrown values built by keyError(), intError()
 * and stringError(); comparing them with what thrown() caught pins the exception type as well as
 * the message. A data slot fills columns that its test slot fetches by the same name and type.
 * Tests that touch files build their own temporary directory, so no files pass from one test to
 * the next.
 */
#include "js_parser.h"
#include "testsupport.h"
#include "tools.h"
#include "topics_js_update.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using Bdl2Test::Thrown;
using Bdl2Test::thrown;
using BindleManager::Topic;
using TarnUtils::JsonKeyError;
using TarnUtils::JsonTypeError;
using JsParserArray = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;

namespace {

// A sound topic object, with `patch` (JSON object text) merged in and the
// members `removed` taken out.
QJsonObject topicJson(const QByteArray& patch = "{}", const QStringList& removed = {})
{
    // The integers differ from one another, so a reader that mixed up two members would be
    // noticed. "filter" is present but null, and neither "filename" nor "src" is set.
    // topicFromJson() compares against these literals, so a change here has to be made there too.
    const QJsonObject topic{{QStringLiteral("id"), 1}, {QStringLiteral("channel"), 2},
        {QStringLiteral("description"), QStringLiteral("Einführung")}, {QStringLiteral("type"), 3},
        {QStringLiteral("start"), 0}, {QStringLiteral("duration"), 10}, {QStringLiteral("filter"), QJsonValue::Null}};
    return Bdl2Test::patched(topic, patch, removed);
}

// Builds the type and message expected when a required member is absent. The message ends in the
// key, so a test also proves which member was reported.
Thrown keyError(const char* key)
{
    return {QStringLiteral("JsonKeyError"), QStringLiteral("no element with key: ") + QString::fromUtf8(key)};
}

// Also expected for numbers that do not fit an int, such as 4.5 or 2147483648, and not just for
// values of another JSON type.
Thrown intError(const char* key)
{
    return {
        QStringLiteral("JsonTypeError"), QStringLiteral("JSON value not of type Int - key: ") + QString::fromUtf8(key)};
}

Thrown stringError(const char* key)
{
    return {QStringLiteral("JsonTypeError"),
        QStringLiteral("JSON value not of type String - key: ") + QString::fromUtf8(key)};
}

} // namespace

// Qt Test runs a slot once per row of the slot with the same name plus "_data". Rename the two
// together, or the test loses its rows and its QFETCH calls fail.
class tst_Topic : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    void topicFromJson_data();
    void topicFromJson();
    void toJsonReadsBack_data();
    void toJsonReadsBack();
    void globalNamesAreTheWrittenOnes();
    void topicFromJsonFails_data();
    void topicFromJsonFails();
    void topicsFromJson_data();
    void topicsFromJson();
    void readsTopicsFile_data();
    void readsTopicsFile();
    void checkedReadWithoutContent_data();
    void checkedReadWithoutContent();
};

// The strings are checked with isNull() because QCOMPARE treats a null and an empty QString as
// equal. The value of filter is not compared here; filterSet is what tells whether it counts.
void tst_Topic::defaults()
{
    const Topic t;
    QCOMPARE(t.id, 0);
    QCOMPARE(t.channel, 0);
    QCOMPARE(t.type, 0);
    QCOMPARE(t.start, 0);
    QCOMPARE(t.duration, 0);
    QVERIFY(t.description.isNull());
    QVERIFY(t.filename.isNull());
    QCOMPARE(t.filterSet, false);
}

// Rows vary the filter and the file name, plus members that the reader should ignore. The other
// members must keep topicJson()'s values, because the test compares those with fixed literals.
void tst_Topic::topicFromJson_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<QString>("filename");
    QTest::addColumn<int>("filter");
    QTest::addColumn<bool>("filterSet");

    // A null filter is read as -1 with filterSet false. The row "filter -1" gives the same number
    // with filterSet true, so filter alone cannot tell whether one was given.
    QTest::newRow("filter null, no file") << topicJson() << QString() << -1 << false;
    QTest::newRow("filter 4") << topicJson(R"({"filter": 4})") << QString() << 4 << true;
    QTest::newRow("filter -1") << topicJson(R"({"filter": -1})") << QString() << -1 << true;
    QTest::newRow("filter 0") << topicJson(R"({"filter": 0})") << QString() << 0 << true;
    // A number written with a decimal point is accepted when it is whole: 4.0 reads as 4, while
    // 1.5 is rejected in topicFromJsonFails_data().
    QTest::newRow("filter 4.0") << topicJson(R"({"filter": 4.0})") << QString() << 4 << true;
    // "filename" wins when both names are given. "src" counts if "filename" is absent, and an
    // empty "filename" still wins, so presence decides and not content.
    QTest::newRow("filename and src") << topicJson(R"({"filename": "a.mp4", "src": "b.mp4"})")
                                      << QStringLiteral("a.mp4") << -1 << false;
    QTest::newRow("src only") << topicJson(R"({"src": "b.mp4"})") << QStringLiteral("b.mp4") << -1 << false;
    QTest::newRow("filename only") << topicJson(R"({"filename": "a.mp4"})") << QStringLiteral("a.mp4") << -1 << false;
    QTest::newRow("empty filename beats src")
        << topicJson(R"({"filename": "", "src": "b.mp4"})") << QString() << -1 << false;
    QTest::newRow("non-ASCII filename") << topicJson(R"({"filename": "Übung 1 – 日本.mp4"})")
                                        << QStringLiteral("Übung 1 – 日本.mp4") << -1 << false;
    // A "filterSet" member in the JSON has no effect, since the flag follows from "filter" alone.
    // "Filter" with a capital is a different key, so its 9 is not picked up.
    QTest::newRow("extra members") << topicJson(R"({"title": "x", "filterSet": true, "Filter": 9, "file": "c"})")
                                   << QString() << -1 << false;
}

void tst_Topic::topicFromJson()
{
    QFETCH(QJsonObject, json);
    QFETCH(QString, filename);
    QFETCH(int, filter);
    QFETCH(bool, filterSet);

    const Topic t = Topic::topicFromJson(json);
    QCOMPARE(t.id, 1);
    QCOMPARE(t.channel, 2);
    QCOMPARE(t.description, QStringLiteral("Einführung"));
    QCOMPARE(t.type, 3);
    QCOMPARE(t.start, 0);
    QCOMPARE(t.duration, 10);
    QCOMPARE(t.filename, filename);
    QCOMPARE(t.filter, filter);
    QCOMPARE(t.filterSet, filterSet);
}

// Pins the exact bytes toJson() produces, including that a topic without a file is written with an
// empty "filename" and one without a filter with a null "filter".
void tst_Topic::toJsonReadsBack_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<QByteArray>("written");

    // QJsonObject keeps its keys sorted, so "id", "start" and "type" come after the members that
    // vary and can be shared as a tail. Each head ends in a comma to join up with it. The + binds
    // tighter than <<, so head and tail become one value for the column.
    const QByteArray rest = R"("id":1,"start":0,"type":3})";
    QTest::newRow("no filter, no file")
        << topicJson() << R"({"channel":2,"description":"Einführung","duration":10,"filename":"","filter":null,)" + rest;
    QTest::newRow("filter 4 and a file") << topicJson(R"({"filter": 4, "filename": "a.mp4"})")
                                         << R"({"channel":2,"description":"Einführung","duration":10,"filename":"a.mp4","filter":4,)"
            + rest;
    // Zero has to be written as 0 and not as null. This row would fail if the writer took a filter
    // of 0 for an unset one.
    QTest::newRow("filter 0") << topicJson(R"({"filter": 0})")
                              << R"({"channel":2,"description":"Einführung","duration":10,"filename":"","filter":0,)" + rest;
    // What "src" named is written as "filename".
    QTest::newRow("file named by src")
        << topicJson(R"({"src": "b.mp4", "note": "x"})")
        << R"({"channel":2,"description":"Einführung","duration":10,"filename":"b.mp4","filter":null,)" + rest;
}

// The written object, in Qt's order, reads back as the same topic.
void tst_Topic::toJsonReadsBack()
{
    QFETCH(QJsonObject, json);
    QFETCH(QByteArray, written);

    const Topic topic = Topic::topicFromJson(json);
    const QJsonObject out = topic.toJson();
    QCOMPARE(QJsonDocument(out).toJson(QJsonDocument::Compact), written);
    // Reading the output again shows that it holds every member the reader requires. A file name
    // that was unset comes back from "", which QCOMPARE accepts as equal to a null string.
    const Topic back = Topic::topicFromJson(out);
    QCOMPARE(back.id, topic.id);
    QCOMPARE(back.channel, topic.channel);
    QCOMPARE(back.description, topic.description);
    QCOMPARE(back.type, topic.type);
    QCOMPARE(back.start, topic.start);
    QCOMPARE(back.duration, topic.duration);
    QCOMPARE(back.filename, topic.filename);
    QCOMPARE(back.filter, topic.filter);
    QCOMPARE(back.filterSet, topic.filterSet);
}

// The names the constants give are the ones the library's writers assign.
void tst_Topic::globalNamesAreTheWrittenOnes()
{
    // The literals pin the names themselves. The comparisons at the end build their expected text
    // from the functions, so together they tie literal, function and written file to each other.
    QCOMPARE(BindleManager::scriptsJsGlobalName(), QStringLiteral("scriptsJs"));
    QCOMPARE(BindleManager::topicsJsGlobalName(), QStringLiteral("topicsJs"));
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    // The script's directory has to exist before the two writers below are called for it.
    QVERIFY(QDir().mkpath(BindleManager::scriptLocation(root, QStringLiteral("1.1"))));
    const Bdl2Test::LogCapture quiet;
    BindleManager::ScriptsJsParser(root, false).save();
    BindleManager::updateTopicsJs(
        root, QStringLiteral("1.1"), [](QJsonArray& topics) { topics.append(topicJson()); },
        std::chrono::milliseconds(1000));
    // Returns the first line with its line end. A file that cannot be opened gives an empty array,
    // so the comparison fails instead of passing unnoticed. The file is opened without the Text
    // flag, so a CR before the LF would show up as a difference.
    const auto head = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readLine() : QByteArray();
    };
    QCOMPARE(head(BindleManager::scriptsJsLocation(root)),
        "globalThis." + BindleManager::scriptsJsGlobalName().toUtf8() + " = \n");
    QCOMPARE(head(BindleManager::topicsJsLocation(root, QStringLiteral("1.1"))),
        "globalThis." + BindleManager::topicsJsGlobalName().toUtf8() + " = \n");
}

// Every row expects exactly one error. Rows with a single fault check one member's rule, and the
// rows with two faults fix the order in which members are read, so reordering the reads in
// topicFromJson() can break them.
void tst_Topic::topicFromJsonFails_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<Thrown>("error");

    // "filter" is in this list although it may be null: leaving it out is an error. "filename" and
    // "src" are not, as both may be absent.
    for (const char* key : {"id", "channel", "description", "type", "start", "duration", "filter"})
        QTest::addRow("%s missing", key) << topicJson("{}", {QString::fromLatin1(key)}) << keyError(key);
    QTest::newRow("empty object") << QJsonObject() << keyError("id");
    QTest::newRow("key case matters") << topicJson(R"({"ID": 1})", {QStringLiteral("id")}) << keyError("id");

    // Values are not converted: the text "4", null and true are all refused where an integer is
    // expected.
    QTest::newRow("id text") << topicJson(R"({"id": "4"})") << intError("id");
    QTest::newRow("id fraction") << topicJson(R"({"id": 4.5})") << intError("id");
    QTest::newRow("id null") << topicJson(R"({"id": null})") << intError("id");
    QTest::newRow("id true") << topicJson(R"({"id": true})") << intError("id");
    // 2147483648 is one more than the largest 32-bit int, 2147483647, so it must be refused and
    // not wrapped to a negative id.
    QTest::newRow("id beyond int") << topicJson(R"({"id": 2147483648})") << intError("id");
    QTest::newRow("channel array") << topicJson(R"({"channel": [2]})") << intError("channel");
    QTest::newRow("type object") << topicJson(R"({"type": {}})") << intError("type");
    QTest::newRow("start text") << topicJson(R"({"start": "0"})") << intError("start");
    QTest::newRow("duration fraction") << topicJson(R"({"duration": 0.5})") << intError("duration");
    QTest::newRow("filter text") << topicJson(R"({"filter": "4"})") << intError("filter");
    QTest::newRow("filter fraction") << topicJson(R"({"filter": 1.5})") << intError("filter");
    // Null means no filter, but false does not and is a type error.
    QTest::newRow("filter false") << topicJson(R"({"filter": false})") << intError("filter");

    QTest::newRow("description null") << topicJson(R"({"description": null})") << stringError("description");
    QTest::newRow("description number") << topicJson(R"({"description": 5})") << stringError("description");
    // "src" is read and checked even where "filename" decides.
    QTest::newRow("src a number beside filename")
        << topicJson(R"({"filename": "a.mp4", "src": 5})") << stringError("src");
    // A null "src" is not the same as a missing one. The key is present, so its value must be a
    // string; the same holds for "filename" in the next row.
    QTest::newRow("src null") << topicJson(R"({"src": null})") << stringError("src");
    QTest::newRow("filename null beside src")
        << topicJson(R"({"filename": null, "src": "b.mp4"})") << stringError("filename");
    QTest::newRow("filename array") << topicJson(R"({"filename": ["a"]})") << stringError("filename");

    // Several faults: the first in reading order is named.
    QTest::newRow("channel wrong, description missing")
        << topicJson(R"({"channel": "2"})", {QStringLiteral("description")}) << intError("channel");
    // Both members are wrong, and naming "duration" shows that it is read before "src". The two
    // rows below show in the same way that "src" and "filename" are read before "filter".
    QTest::newRow("duration wrong, src wrong") << topicJson(R"({"duration": null, "src": 1})") << intError("duration");
    QTest::newRow("src wrong, filter missing")
        << topicJson(R"({"src": 1})", {QStringLiteral("filter")}) << stringError("src");
    QTest::newRow("filename wrong, filter wrong")
        << topicJson(R"({"filename": 1, "filter": "x"})") << stringError("filename");
}

void tst_Topic::topicFromJsonFails()
{
    QFETCH(QJsonObject, json);
    QFETCH(Thrown, error);

    // The extra parentheses are needed because the comma between the template arguments would
    // otherwise split the macro's arguments.
    QCOMPARE((thrown<JsonKeyError, JsonTypeError>([&] { Topic::topicFromJson(json); })), error);
}

// An error row expects the message for the faulty topic and its index counted from 0. Where
// several elements are bad, the first in array order is the one reported.
void tst_Topic::topicsFromJson_data()
{
    QTest::addColumn<QJsonArray>("array");
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<Thrown>("error");
    QTest::addColumn<int>("position"); // of the topic the error is about; -1 for none

    QTest::newRow("empty") << QJsonArray() << QList<int>() << Thrown() << -1;
    QTest::newRow("array order, duplicate ids kept")
        << QJsonArray{topicJson(R"({"id": 9})"), topicJson(R"({"id": 2})"), topicJson(R"({"id": 9})")}
        << QList<int>{9, 2, 9} << Thrown() << -1;
    // An element that is not an object fails like an empty object: "id" is read first and is
    // missing. So numbers, strings, nulls and nested arrays give a key error and not a type error.
    QTest::newRow("no object at all") << QJsonArray{1, QStringLiteral("x")} << QList<int>() << keyError("id") << 0;
    QTest::newRow("number after a topic") << QJsonArray{topicJson(), 7} << QList<int>() << keyError("id") << 1;
    QTest::newRow("array element") << QJsonArray{QJsonArray{topicJson()}} << QList<int>() << keyError("id") << 0;
    QTest::newRow("null element") << QJsonArray{topicJson(), QJsonValue::Null, topicJson()} << QList<int>()
                                  << keyError("id") << 1;
    // Topics 1 and 2 are both faulty. Index 1 with the "filter" message shows that reading stops
    // at the first bad topic and returns no partial list.
    QTest::newRow("bad topic in the middle")
        << QJsonArray{topicJson(), topicJson(R"({"filter": "no"})"), topicJson(R"({"id": "no"})")} << QList<int>()
        << intError("filter") << 1;
    QTest::newRow("member missing in the last topic")
        << QJsonArray{topicJson(), topicJson(), topicJson("{}", {QStringLiteral("duration")})} << QList<int>()
        << keyError("duration") << 2;
    QTest::newRow("description not a string in the first topic")
        << QJsonArray{topicJson(R"({"description": 5})"), 7} << QList<int>() << stringError("description") << 0;
}

// Calls topicsFromJson() anew for each way of catching: by the JSON error types, by the two topic
// error types, and by their common base TopicError. All three must keep working for callers that
// rely on one of them.
void tst_Topic::topicsFromJson()
{
    QFETCH(QJsonArray, array);
    QFETCH(QList<int>, ids);
    QFETCH(Thrown, error);
    QFETCH(int, position);

    // The JSON error types with their messages, as topicFromJson() words them.
    QCOMPARE((thrown<JsonKeyError, JsonTypeError>([&] { Topic::topicsFromJson(array); })), error);
    // The same exceptions, typed by the topic they are about.
    int thrownPosition = -1;
    try {
        Topic::topicsFromJson(array);
    } catch (const BindleManager::TopicKeyError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), error.message);
        thrownPosition = e.index();
    } catch (const BindleManager::TopicTypeError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), error.message);
        thrownPosition = e.index();
    }
    // thrownPosition starts at -1 and changes only in a handler, so a row without an error matches
    // its position of -1, and a missing exception is noticed in a row that expects one.
    QCOMPARE(thrownPosition, position);
    // One handler of their common base gets the position of either.
    try {
        Topic::topicsFromJson(array);
    } catch (const BindleManager::TopicError& e) {
        QCOMPARE(e.index(), position);
    }
    // A row that expects an error ends here, because the call below would throw again, this time
    // with nothing to catch it.
    if (error != Thrown())
        return;
    const QVector<Topic> topics = Topic::topicsFromJson(array);
    QList<int> gotIds;
    for (const Topic& t : topics)
        gotIds << t.id;
    QCOMPARE(gotIds, ids);
}

void tst_Topic::readsTopicsFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("ids");
    // What the checked read throws, "<line>:<column> <message>"; empty where
    // it reads the same topics as the plain read.
    QTest::addColumn<QString>("checkedError");

    // The first topic is named by "filename" and has no filter; the second is named by "src" and
    // has filter 3. readsTopicsFile() checks these values for any row with two ids.
    const QByteArray array = QJsonDocument(QJsonArray{topicJson(R"({"id": 1, "filename": "intro.mp4"})"),
                                               topicJson(R"({"id": 2, "src": "outro.mp4", "filter": 3})")})
                                 .toJson(QJsonDocument::Indented);
    QTest::newRow("as saved") << QByteArray("globalThis.topicsJs = \n" + array + ";") << QList<int>{1, 2} << QString();
    // The plain read is asked for "topicsJs" but must accept another variable name, no spaces
    // around the "=" and no closing semicolon.
    QTest::newRow("other global, no terminator")
        << QByteArray("window.topics=" + array) << QList<int>{1, 2} << QString();
    QTest::newRow("empty array") << QByteArray("globalThis.topicsJs = [];") << QList<int>() << QString();
    // An array document that does not parse loads as an empty array; the
    // checked read places the error in the file.
    QTest::newRow("broken JSON") << QByteArray("globalThis.topicsJs = [{\"id\": 1,];") << QList<int>()
                                 << QStringLiteral("1:33 json parse error: unterminated object - at offset 11");
    // Lines end in CR LF; the byte order mark is no column, and the offset
    // counts from the "[" on line 3.
    QTest::newRow("broken JSON on a later line, CR LF, byte order mark")
        << QByteArray(
               "\xEF\xBB\xBF// topics\r\nglobalThis.topicsJs = \r\n[\r\n  {\"id\": 1},\r\n  {\"id\" 2}\r\n]\r\n;")
        << QList<int>() << QStringLiteral("5:9 json parse error: missing name separator - at offset 26");
    // Columns count characters: "ä" and each invalid byte are one; the
    // message's offset counts the re-encoded text, in which the bad byte
    // is the three of U+FFFD.
    QTest::newRow("broken JSON after non-ASCII and invalid UTF-8")
        << QByteArray("/* \xc3\xa4\xff */ globalThis.topicsJs = [\"\xff\", x];") << QList<int>()
        << QStringLiteral("1:38 json parse error: illegal number - at offset 8");
}

// Reads the same file twice, first with the plain parser and then with the checked readTopicsJs().
// For sound content both must give the same topics; for broken content the first gives none and
// the second throws.
void tst_Topic::readsTopicsFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, ids);
    QFETCH(QString, checkedError);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    const QString scriptId = QStringLiteral("3.7-intro");
    // Opening a QFile for writing does not create directories, so the path is made first.
    QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, scriptId)));
    QFile file(BindleManager::topicsJsLocation(root, scriptId));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    // Closing flushes the buffered bytes, which the reads below need because they open the file
    // again by its path.
    file.close();

    const Bdl2Test::LogCapture quiet;
    const QJsonArray array = JsParserArray::read(QStringLiteral("topicsJs"), file.fileName(), true);
    const QVector<Topic> topics = Topic::topicsFromJson(array);
    QList<int> gotIds;
    for (const Topic& t : topics)
        gotIds << t.id;
    QCOMPARE(gotIds, ids);
    // Guards the at() calls, which need two topics. The other rows expect an empty list.
    if (ids.size() == 2) {
        QCOMPARE(topics.at(0).filename, QStringLiteral("intro.mp4"));
        QCOMPARE(topics.at(0).filterSet, false);
        QCOMPARE(topics.at(1).filename, QStringLiteral("outro.mp4"));
        QCOMPARE(topics.at(1).filter, 3);
        QCOMPARE(topics.at(1).description, QStringLiteral("Einführung"));
    }

    // The checked read: caught as the JsonParseError it is, with its
    // message, and as the JsDocumentParseError that places it.
    QString placed;
    // If nothing is thrown, placed stays empty and matches an empty checkedError. A row that
    // expects an error therefore fails when the checked read succeeds.
    try {
        const QVector<Topic> checked = BindleManager::readTopicsJs(root, scriptId, true);
        QCOMPARE(checked.size(), topics.size());
        for (qsizetype i = 0; i < checked.size(); ++i)
            QCOMPARE(checked.at(i).id, topics.at(i).id);
    } catch (const TarnUtils::JsonParseError& e) {
        // A cast to a pointer gives null on a mismatch, so QVERIFY can report an exception of the
        // wrong type before it is used.
        const auto* located = dynamic_cast<const BindleManager::JsDocumentParseError*>(&e);
        QVERIFY(located);
        QCOMPARE(located->filePath(), file.fileName());
        placed
            = QStringLiteral("%1:%2 %3").arg(located->line()).arg(located->column()).arg(QString::fromUtf8(e.what()));
    }
    QCOMPARE(placed, checkedError);
}

// The four rows combine a missing or empty file with both values of mustExist. Without mustExist
// either case is an empty list; with it, each has its own message.
void tst_Topic::checkedReadWithoutContent_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<QString>("error"); // %1 is the path

    QTest::newRow("missing") << false << false << QString();
    QTest::newRow("missing, must exist") << false << true << QStringLiteral("File '%1' doesn't exist");
    QTest::newRow("empty") << true << false << QString();
    QTest::newRow("empty, must exist") << true << true << QStringLiteral("js-file is missing content");
}

void tst_Topic::checkedReadWithoutContent()
{
    QFETCH(bool, exists);
    QFETCH(bool, mustExist);
    QFETCH(QString, error);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString scriptId = QStringLiteral("3.7");
    const QString path = BindleManager::topicsJsLocation(dir.path(), scriptId);
    QVERIFY(QDir().mkpath(BindleManager::topicsLocation(dir.path(), scriptId)));
    if (exists)
        QVERIFY(Bdl2Test::writeFile(path, QByteArray()));

    const Bdl2Test::LogCapture quiet;
    // Starts with one topic so that the outcome can be seen. A successful read replaces it with an
    // empty list, while an exception skips the assignment and leaves it in place, which is what
    // the last comparison relies on.
    QVector<Topic> topics{Topic()};
    // Only the message is compared here, not the type. arg() puts the path in place of %1 and
    // returns a message without that marker unchanged.
    QCOMPARE(thrown([&] { topics = BindleManager::readTopicsJs(dir.path(), scriptId, mustExist); }).message,
        error.isEmpty() ? QString() : error.arg(path));
    QCOMPARE(topics.isEmpty(), error.isEmpty());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in a .cpp file and not in a header.
QTEST_GUILESS_MAIN(tst_Topic)
#include "tst_topic.moc"
