/*
 * Tests how a JSON object or array is taken out of a JavaScript file, held, changed and written
 * back as an assignment to a member of globalThis. A call into the library is run through
 * outcomeOf, which folds a thrown exception or a produced value into one Outcome, so that success
 * and failure are compared alike with rows of literal values or with the second extraction in
 * referenceParse. The object and the array kind share most tests and are chosen by an isObject
 * flag, because they differ in one main rule: broken JSON throws for an object but gives an empty,
 * unset value for an array. Tests that load or save do so in a temporary directory of their own,
 * with a LogCapture alive because loading logs warnings. The later tests check the types of the
 * exceptions and the line and column at which a parse error is placed.
 */
#include "faulttools.h"
#include "js_parser.h"
#include "json_object.h"
#include "processes.h"
#include "scripts_js_update.h"
#include "tools.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace BindleManager;
using namespace Bdl2Test;
using TarnUtils::JsonArray;
using TarnUtils::JsonKeyError;
using TarnUtils::JsonObject;
using TarnUtils::JsonParseError;
using TarnUtils::JsonTypeError;

using ObjectDocument = JsParser<JsonObject, QJsonObject>;
using ArrayDocument = JsParser<JsonArray, QJsonArray>;

namespace {

// Opens up what a document keeps to itself: the extraction and the set flag.
template<typename Document>
class Exposed : public Document
{
public:
    using Document::_parse;
    using Document::Document;
    // The base class depends on the template parameter, so m_json is found only through this->.
    // The flag tells a value that was loaded from the empty one that stands in for a missing file
    // or a broken array, which get() alone cannot do.
    bool isSet() const { return this->m_json.isValid(); }
};

// What a call did: the type and message of what it threw, or the value it
// produced in compact JSON with its set flag.
struct Outcome
{
    // Empty when the call returned normally; otherwise the type name as the thrown helper reports
    // it.
    QString thrown;
    QString message;
    // Filled only by the two extraction functions, referenceParse and libraryParseAs; loads leave
    // it empty.
    QString text;
    // Stays empty when the call threw before it had a value, and so differs from the "{}" or "[]"
    // of an empty document.
    QByteArray json;
    // Tells "[]" read from a file (true) from "[]" left by broken JSON or a missing file (false).
    bool set = false;

    bool operator==(const Outcome& other) const
    {
        return thrown == other.thrown && message == other.message && text == other.text && json == other.json
            && set == other.set;
    }
};

// QCOMPARE finds this overload by argument-dependent lookup and prints both sides with it when
// they differ. QTest::toString allocates the returned text with new[], and QCOMPARE deletes it.
char* toString(const Outcome& outcome)
{
    return QTest::toString(QStringLiteral("thrown %1 message \"%2\" text \"%3\" json %4 set %5")
                               .arg(outcome.thrown, outcome.message, outcome.text, QString::fromUtf8(outcome.json))
                               .arg(outcome.set));
}

// The callback fills an Outcome that lives out here, so whatever it stored before throwing is
// kept. For broken object JSON, for example, the result holds the extracted text as well as the
// exception, and both take part in the comparison.
Outcome outcomeOf(const std::function<void(Outcome&)>& call)
{
    Outcome outcome;
    const Thrown error = thrown<JsonParseError, JsonTypeError, std::runtime_error>([&] { call(outcome); });
    outcome.thrown = error.type;
    outcome.message = error.message;
    return outcome;
}

template<typename Document>
Outcome loadAs(const QString& globalName, const QString& path, bool mustExist)
{
    // Construction does the loading, so a load that throws skips both assignments and leaves json
    // empty and set false.
    return outcomeOf([&](Outcome& out) {
        const Exposed<Document> document(globalName, path, mustExist);
        out.json = compact(document.get());
        out.set = document.isSet();
    });
}

Outcome loadDocument(bool isObject, const QString& path, bool mustExist)
{
    // The array kind gets this name too. Loading does not compare it with the name in the file; it
    // shows up only in the log lines, where logLines_data expects "scriptsJs" for arrays as well.
    const QString name = QStringLiteral("scriptsJs");
    return isObject ? loadAs<ObjectDocument>(name, path, mustExist) : loadAs<ArrayDocument>(name, path, mustExist);
}

// A document of either kind on path, its value set from compact JSON text and saved.
void setAndSave(bool isObject, const QString& globalName, const QString& path, const QByteArray& json)
{
    // The file may be missing, hence the false. The set() is needed even for an empty value: a
    // document that was never set writes nothing when saved.
    if (isObject) {
        ObjectDocument document(globalName, path, false);
        document.set(QJsonDocument::fromJson(json).object());
        document.save();
    } else {
        ArrayDocument document(globalName, path, false);
        document.set(QJsonDocument::fromJson(json).array());
        document.save();
    }
}

// The extraction exactly as the file format describes it: a greedy
// expression from the first opener to the last closer over the whole
// decoded content, then the wrapper's conversion of its UTF-8.
Outcome referenceParse(const QByteArray& data, bool isObject)
{
    return outcomeOf([&](Outcome& out) {
        const QString expression = QStringLiteral("\\%1[\\S\\s]*\\%2")
                                       .arg(isObject ? QStringLiteral("{") : QStringLiteral("["),
                                           isObject ? QStringLiteral("}") : QStringLiteral("]"));
        const QRegularExpression re(expression);
        const QRegularExpressionMatch match = re.match(QString::fromUtf8(data));
        if (!match.hasMatch())
            throw std::runtime_error(isObject ? "no object in js-file found" : "no array in js-file found");
        // Stored before the conversion, so that the text is compared even where the conversion
        // throws.
        out.text = match.captured(0);
        // fromJsonSafe throws for a broken object, so set = true is reached only with a valid one.
        // For a broken array it returns an invalid value instead, which is why that branch has to
        // ask isValid().
        if (isObject) {
            out.json = compact(JsonObject::fromJsonSafe(out.text.toUtf8()).object());
            out.set = true;
        } else {
            const JsonArray array = JsonArray::fromJsonSafe(out.text.toUtf8());
            out.json = compact(array());
            out.set = array.isValid();
        }
    });
}

template<typename Document>
Outcome libraryParseAs(const QByteArray& data, bool isObject)
{
    // The text is extracted twice: once by _parse to look at it, once inside parse to get the
    // value. With warnings on this gives two log lines, which extractionMatchesReference counts.
    return outcomeOf([&](Outcome& out) {
        out.text = Exposed<Document>::_parse(data, isObject);
        const auto value = Document::parse(data);
        // The two value types are read differently, object() against operator(), so the branch
        // must be chosen at compile time; a plain if would have to compile both for each type.
        if constexpr (std::is_same_v<Document, ObjectDocument>) {
            out.json = compact(value.object());
        } else {
            out.json = compact(value());
        }
        out.set = value.isValid();
    });
}

// The text as qDebug-style output prints it, in quotes and with escapes. QDebug adds a space after
// what it writes, and trimmed() removes it; white space of the text itself is inside the quotes
// and stays.
QString quoted(const QString& text)
{
    QString line;
    QDebug(&line) << text;
    return line.trimmed();
}

// Gives 0 when the file cannot be examined. A file replaced by renaming a temporary one over it
// gets another inode even if its bytes are equal, so this shows a rewrite that comparing content
// would miss.
ino_t inodeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

// Qt Test runs each private slot as a test, and takes a slot ending in _data as the source of rows
// for the one it is named after. The class has no members, so no test depends on what another left
// behind.
class tst_JsParser : public QObject
{
    Q_OBJECT

private slots:
    void fileFormat_data();
    void fileFormat();
    void load_data();
    void load();
    void logLines_data();
    void logLines();
    void saveWithoutSetTouchesNothing();
    void saveRewritesEveryTime();
    void failedSaveKeepsValueAndChange();
    void saveOverFileSizeLimit_data();
    void saveOverFileSizeLimit();
    void writeStatic_data();
    void writeStatic();
    void extractionMatchesReference_data();
    void extractionMatchesReference();
    void exceptionsCaughtByTheirOwnType();
    void parseErrorPlacedInFile_data();
    void parseErrorPlacedInFile();
    void jsonErrorPlaceInText_data();
    void jsonErrorPlaceInText();
};

void tst_JsParser::fileFormat_data()
{
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<QString>("globalName");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty object, scriptsJs")
        << true << QStringLiteral("scriptsJs") << QByteArray("{}") << QByteArray("globalThis.scriptsJs = \n{\n}\n;");
    QTest::newRow("nested object") << true << QStringLiteral("scriptsJs")
                                   << QByteArray(R"({"b":1,"a":{"c":[],"d":{}},"s":"\u00fc\"x"})")
                                   << QByteArray(
                                          "globalThis.scriptsJs = \n{\n    \"a\": {\n        \"c\": [\n        ],\n"
                                          "        \"d\": {\n        }\n    },\n    \"b\": 1,\n"
                                          "    \"s\": \"\xc3\xbc\\\"x\"\n}\n;");
    QTest::newRow("empty array") << false << QStringLiteral("topicsJs") << QByteArray("[]")
                                 << QByteArray("globalThis.topicsJs = \n[\n]\n;");
    QTest::newRow("array") << false << QStringLiteral("topicsJs") << QByteArray(R"([1,"a",null,true,2.5])")
                           << QByteArray(
                                  "globalThis.topicsJs = \n[\n    1,\n    \"a\",\n    null,\n    true,\n    2.5\n]\n;");
    QTest::newRow("empty global name") << true << QString() << QByteArray("{}")
                                       << QByteArray("globalThis. = \n{\n}\n;");
    // The name goes into the file as it is, blanks, quotation marks and all; the "%2" in it would
    // be lost if the writer treated the name as a format string with placeholders. In the expected
    // bytes \x65 is the letter e: written plainly after \x9f it would be read as one more
    // hexadecimal digit.
    QTest::newRow("global name unchecked") << true << QStringLiteral("gr\u00f6\u00dfe \"x\"%2") << QByteArray("{}")
                                           << QByteArray("globalThis.gr\xc3\xb6\xc3\x9f\x65 \"x\"%2 = \n{\n}\n;");
}

void tst_JsParser::fileFormat()
{
    QFETCH(bool, isObject);
    QFETCH(QString, globalName);
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, expected);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/document.js");
    {
        const LogCapture quiet;
        setAndSave(isObject, globalName, path, json);
    }
    const QByteArray saved = contentOf(path);
    QCOMPARE(saved, expected);
    // The size counted by hand: 24 bytes for the head with its line feed, 4 for "{\n}\n" and 1 for
    // the semicolon. There is no line feed after it.
    if (QTest::currentDataTag() == QByteArray("empty object, scriptsJs"))
        QCOMPARE(saved.size(), 29);

    // What was saved loads back as the same value.
    const LogCapture quiet;
    // Read back under the name scriptsJs, whatever name the row saved it with, since the name in
    // the file plays no part in loading.
    const Outcome loaded = loadDocument(isObject, path, true);
    QCOMPARE(loaded.thrown, QString());
    QCOMPARE(loaded.json, QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact));
    QVERIFY(loaded.set);
}

void tst_JsParser::load_data()
{
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<QString>("kind"); // "file", "missing" or "directory"
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<QString>("thrown");
    QTest::addColumn<QString>("message"); // %1 is the path
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("set");

    const QString file = QStringLiteral("file");
    const QString runtime = QStringLiteral("runtime_error");
    const QString parseError = QStringLiteral("JsonParseError");
    const QString noObject = QStringLiteral("no object in js-file found");
    const QString noArray = QStringLiteral("no array in js-file found");

    for (const bool isObject : {true, false}) {
        const char* kindName = isObject ? "object" : "array";
        const QByteArray empty = isObject ? "{}" : "[]";
        const QString noValue = isObject ? noObject : noArray;
        // addRow returns a reference to a QTestData, which cannot be copied, and a lambda with a
        // deduced return type would return by value. So it hands out the address, and the rows
        // below dereference it.
        auto row = [&](const char* name) { return &QTest::addRow("%s: %s", kindName, name); };

        *row("missing, may be missing") << isObject << QStringLiteral("missing") << QByteArray() << false << QString()
                                        << QString() << empty << false;
        *row("missing, must exist") << isObject << QStringLiteral("missing") << QByteArray() << true << runtime
                                    << QStringLiteral("File '%1' doesn't exist") << QByteArray() << false;
        *row("empty, may be missing") << isObject << file << QByteArray() << false << QString() << QString() << empty
                                      << false;
        *row("empty, must exist") << isObject << file << QByteArray() << true << runtime
                                  << QStringLiteral("js-file is missing content") << QByteArray() << false;
        *row("cannot be opened") << isObject << QStringLiteral("directory") << QByteArray() << false << runtime
                                 << QStringLiteral("Unable to read file at %1: file to open is a directory")
                                 << QByteArray() << false;
        // White space counts as content: such a file fails for want of an opener with either value
        // of mustExist. Only a file of zero bytes is treated like a missing one.
        for (const bool mustExist : {false, true}) {
            const QByteArray suffix = mustExist ? ", must exist" : ", may be missing";
            *row("white space only" + suffix) << isObject << file << QByteArray(" \n\t\r\n ") << mustExist << runtime
                                              << noValue << QByteArray() << false;
        }
        *row("closers before the opener")
            << isObject << file << QByteArray("} ] x = { [") << false << runtime << noValue << QByteArray() << false;
        *row("opener without closer") << isObject << file
                                      << QByteArray(isObject ? "globalThis.x = {\"a\":1;" : "globalThis.x = [1,2;")
                                      << false << runtime << noValue << QByteArray() << false;
    }

    // Object document.
    QTest::newRow("object: saved form") << true << file << QByteArray("globalThis.scriptsJs = \n{\n    \"a\": 1\n}\n;")
                                        << true << QString() << QString() << QByteArray(R"({"a":1})") << true;
    // An object that is present but empty is set, unlike the same "{}" that stands for a missing
    // file in the rows above.
    QTest::newRow("object: empty object")
        << true << file << QByteArray("{}") << true << QString() << QString() << QByteArray("{}") << true;
    QTest::newRow("object: bare JSON") << true << file << QByteArray(R"({"a":[1,{"b":2}]})") << true << QString()
                                       << QString() << QByteArray(R"({"a":[1,{"b":2}]})") << true;
    QTest::newRow("object: other global name") << true << file << QByteArray("var other = {\"a\":1}\n") << true
                                               << QString() << QString() << QByteArray(R"({"a":1})") << true;
    // Only the stretch from the first "{" to the last "}" counts, so the array around it is
    // dropped without an error.
    QTest::newRow("object: array around the object") << true << file << QByteArray(R"(x = [1, {"a":1}, 2];)") << true
                                                     << QString() << QString() << QByteArray(R"({"a":1})") << true;
    QTest::newRow("object: array only") << true << file << QByteArray("globalThis.x = [1];") << false << runtime
                                        << noObject << QByteArray() << false;
    // The greedy match runs on to the "}" in the comment, so the JSON text is {"a":1}; // } and
    // its object ends at offset 6. The semicolon at offset 7 is the garbage reported.
    QTest::newRow("object: closer in a trailing comment")
        << true << file << QByteArray("globalThis.x = {\"a\":1}; // }") << false << parseError
        << QStringLiteral("json parse error: garbage at the end of the document - at offset 7") << QByteArray()
        << false;
    QTest::newRow("object: opener before the JSON")
        << true << file << QByteArray("/* { */ globalThis.x = {\"a\":1};") << false << parseError
        << QStringLiteral("json parse error: unterminated object - at offset 3") << QByteArray() << false;
    // The offset counts UTF-8 bytes from the first "{": "ä" is two of them,
    // and nothing before the "{" counts.
    QTest::newRow("object: broken JSON after non-ASCII")
        << true << file << QByteArray("// gr\xc3\xb6\xc3\x9f\x65\nglobalThis.x = {\"\xc3\xa4\": x};") << true
        << parseError << QStringLiteral("json parse error: illegal number - at offset 7") << QByteArray() << false;

    // Array document: broken JSON is no error.
    QTest::newRow("array: saved form") << false << file
                                       << QByteArray("globalThis.topicsJs = \n[\n    1,\n    \"a\"\n]\n;") << true
                                       << QString() << QString() << QByteArray(R"([1,"a"])") << true;
    QTest::newRow("array: empty array") << false << file << QByteArray("[]") << true << QString() << QString()
                                        << QByteArray("[]") << true;
    // The mirror image of the object rows: from the first "[" to the last "]" gives [1,[2]], and
    // the braces outside are ignored.
    QTest::newRow("array: inside an object") << false << file << QByteArray(R"({"a":[1,[2]]})") << true << QString()
                                             << QString() << QByteArray("[1,[2]]") << true;
    QTest::newRow("array: object only") << false << file << QByteArray("globalThis.x = {\"a\":1};") << true << runtime
                                        << noArray << QByteArray() << false;
    // The text taken is [1]; // ] and is not valid JSON. The same slip in an object document
    // throws; here the caller gets an empty array, and only the set flag shows that something was
    // lost.
    QTest::newRow("array: closer in a trailing comment") << false << file << QByteArray("globalThis.x = [1]; // ]")
                                                         << true << QString() << QString() << QByteArray("[]") << false;
    QTest::newRow("array: broken JSON") << false << file << QByteArray("globalThis.x = [1, x];") << true << QString()
                                        << QString() << QByteArray("[]") << false;
    QTest::newRow("array: broken JSON after non-ASCII")
        << false << file << QByteArray("globalThis.x = [\"\xc3\xa4\", x];") << true << QString() << QString()
        << QByteArray("[]") << false;
}

void tst_JsParser::load()
{
    QFETCH(bool, isObject);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, mustExist);
    QFETCH(QString, thrown);
    QFETCH(QString, message);
    QFETCH(QByteArray, json);
    QFETCH(bool, set);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/document.js");
    if (kind == QLatin1String("file"))
        QVERIFY(writeFile(path, content));
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(path));

    const LogCapture quiet;
    const Outcome loaded = loadDocument(isObject, path, mustExist);
    QCOMPARE(loaded.thrown, thrown);
    // Messages without %1 pass through arg() unchanged, but Qt logs a warning about the missing
    // placeholder; the capture above is still alive and takes it.
    QCOMPARE(loaded.message, message.isEmpty() ? QString() : message.arg(path));
    QCOMPARE(loaded.json, json);
    QCOMPARE(loaded.set, set);

    // read() is construction followed by a copy of the value.
    const Outcome read = outcomeOf([&](Outcome& out) {
        if (isObject)
            out.json = compact(ObjectDocument::read(QStringLiteral("scriptsJs"), path, mustExist));
        else
            out.json = compact(ArrayDocument::read(QStringLiteral("scriptsJs"), path, mustExist));
    });
    // The set flag is not compared, because read() returns the bare Qt value, which no longer
    // carries it.
    QCOMPARE(read.thrown, loaded.thrown);
    QCOMPARE(read.message, loaded.message);
    QCOMPARE(read.json, loaded.json);

    // Loading never writes.
    if (kind == QLatin1String("file"))
        QCOMPARE(contentOf(path), content);
    // A missing file must not be created by loading it, not even when it may be missing.
    QCOMPARE(entriesOf(dir.path()),
        kind == QLatin1String("missing") ? QStringList() : QStringList{QStringLiteral("document.js")});
}

void tst_JsParser::logLines_data()
{
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<QStringList>("lines"); // %1 is the path

    const QString content = QStringLiteral("JsParser: file \"%1\" ######################## content: ");
    const QString emptyContent = content + QStringLiteral("\"\"");
    const QString object = QStringLiteral("OBJECT - m_globalThisName \"scriptsJs\" m_filePath \"%1\" m_json ");
    const QString array = QStringLiteral("ARRAY - m_globalThisName \"scriptsJs\" m_filePath \"%1\" m_json ");
    const QString sad = QStringLiteral(":(");

    // A complete load logs three lines: the raw content, the extracted text, and a summary whose
    // last number is the count of top-level elements. Here that is 2, for "a" and "b".
    QTest::newRow("object") << true << true << QByteArray("globalThis.scriptsJs = \n{\"a\":1,\"b\":\"\\\\\"};") << true
                            << QStringList{
                                   content + QStringLiteral(R"("globalThis.scriptsJs = \n{\"a\":1,\"b\":\"\\\\\"};")"),
                                   QStringLiteral(R"(jsonString "{\"a\":1,\"b\":\"\\\\\"}")"),
                                   object + QStringLiteral("2")};
    // The first line prints raw bytes, so non-ASCII characters appear as \xC3\xA4; the second
    // prints decoded text, so they appear as themselves. The expected strings depend on that
    // difference.
    QTest::newRow("object, non-ASCII") << true << true << QByteArray("x = {\"\xc3\xa4\":\"\xe2\x82\xac\"}") << true
                                       << QStringList{
                                              content + QStringLiteral(R"("x = {\"\xC3\xA4\":\"\xE2\x82\xAC\"}")"),
                                              QStringLiteral("jsonString \"{\\\"\u00e4\\\":\\\"\u20ac\\\"}\""),
                                              object + QStringLiteral("1")};
    // Without content there is no extracted text, and the line ":(" takes its place before the
    // summary.
    QTest::newRow("object, missing") << true << false << QByteArray() << false
                                     << QStringList{emptyContent, sad, object + QStringLiteral("0")};
    QTest::newRow("object, empty") << true << true << QByteArray() << false
                                   << QStringList{emptyContent, sad, object + QStringLiteral("0")};
    // An exception cuts the sequence short, and the number of lines shows where. A missing file
    // that must exist fails before anything is logged, an empty one after the content line. A file
    // without an object also stops after the content line, and broken JSON stops after the
    // extracted text.
    QTest::newRow("object, missing, must exist") << true << false << QByteArray() << true << QStringList();
    QTest::newRow("object, empty, must exist") << true << true << QByteArray() << true << QStringList{emptyContent};
    QTest::newRow("object, no object") << true << true << QByteArray("[1]") << false
                                       << QStringList{content + QStringLiteral("\"[1]\"")};
    QTest::newRow("object, broken JSON") << true << true << QByteArray("{x}") << false
                                         << QStringList{content + QStringLiteral("\"{x}\""),
                                                QStringLiteral("jsonString \"{x}\"")};
    QTest::newRow("array") << false << true << QByteArray("[1,[2]]") << true
                           << QStringList{content + QStringLiteral("\"[1,[2]]\""),
                                  QStringLiteral("jsonString \"[1,[2]]\""), array + QStringLiteral("2")};
    // A broken array does not throw, so unlike the broken object above it reaches the summary,
    // with a count of 0.
    QTest::newRow("array, broken JSON") << false << true << QByteArray("[x]") << true
                                        << QStringList{content + QStringLiteral("\"[x]\""),
                                               QStringLiteral("jsonString \"[x]\""), array + QStringLiteral("0")};
    QTest::newRow("array, missing") << false << false << QByteArray() << false
                                    << QStringList{emptyContent, sad, array + QStringLiteral("0")};
}

void tst_JsParser::logLines()
{
    QFETCH(bool, isObject);
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(bool, mustExist);
    QFETCH(QStringList, lines);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/document.js");
    if (exists)
        QVERIFY(writeFile(path, content));

    // Declared outside the block so that the first capture can end before the second run, whose
    // outcome is compared with this one.
    Outcome logged;
    {
        const LogCapture capture;
        logged = loadDocument(isObject, path, mustExist);
        QStringList expected;
        // Calling arg() on a line without %1 would make Qt log a warning of its own, and since the
        // capture is still running, that would turn up among the lines being checked.
        for (const QString& line : lines)
            expected << (line.contains(QLatin1String("%1")) ? line.arg(path) : line);
        QCOMPARE(capture.lines(), expected);
    }

    // Filtered out, nothing reaches the handler and the outcome is the same.
    const WarningsOff off;
    const LogCapture capture;
    QCOMPARE(loadDocument(isObject, path, mustExist), logged);
    QCOMPARE(capture.lines(), QStringList());
}

void tst_JsParser::saveWithoutSetTouchesNothing()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LogCapture quiet;

    // Opening a save file there would fail.
    ObjectDocument nowhere(QStringLiteral("scriptsJs"), dir.path() + QStringLiteral("/missing/scripts.js"), false);
    nowhere.save();
    ArrayDocument nowhereArray(QStringLiteral("topicsJs"), dir.path() + QStringLiteral("/missing/topics.js"), false);
    nowhereArray.save();
    QCOMPARE(entriesOf(dir.path()), QStringList());

    // Not even rewritten with its own bytes: the file keeps its inode.
    const QString path = dir.path() + QStringLiteral("/scripts.js");
    // The spacing, the head and the trailing comment all differ from the saved form, so a save
    // that did write would change the bytes as well as the inode.
    const QByteArray odd("var   other={\"a\" : 1}  // not the saved form");
    QVERIFY(writeFile(path, odd));
    const ino_t inode = inodeOf(path);
    ObjectDocument existing(QStringLiteral("scriptsJs"), path, true);
    existing.save();
    existing.save();
    QCOMPARE(contentOf(path), odd);
    QCOMPARE(inodeOf(path), inode);
}

void tst_JsParser::saveRewritesEveryTime()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/scripts.js");
    QVERIFY(writeFile(path, "var other={\"a\" : 1}"));
    const LogCapture quiet;

    ObjectDocument document(QStringLiteral("scriptsJs"), path, true);
    // The same value again still counts as a change; the head takes the
    // constructor's global name, not the file's.
    document.set(document.get());
    document.save();
    const QByteArray saved("globalThis.scriptsJs = \n{\n    \"a\": 1\n}\n;");
    QCOMPARE(contentOf(path), saved);

    // A save neither reads the file again nor compares it with the value. Once set() has been
    // called, each save() writes the whole document, so a change made by someone else in between
    // is overwritten.
    QVERIFY(writeFile(path, "changed behind the document's back"));
    document.save();
    QCOMPARE(contentOf(path), saved);

    const QJsonObject next{{QStringLiteral("b"), 2}};
    // set() replaces the whole value and merges nothing: "a" is gone from the file afterwards.
    document.set(next);
    QCOMPARE(document.get(), next);
    QCOMPARE(document.document(), QJsonDocument(next));
    document.save();
    document.save();
    QCOMPARE(contentOf(path), QByteArray("globalThis.scriptsJs = \n{\n    \"b\": 2\n}\n;"));
    // No temporary file may be left beside the target after several saves.
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("scripts.js")});
}

void tst_JsParser::failedSaveKeepsValueAndChange()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString subdir = dir.path() + QStringLiteral("/scripts");
    const QString path = subdir + QStringLiteral("/scripts.js");
    const LogCapture quiet;

    ArrayDocument document(QStringLiteral("topicsJs"), path, false);
    const QJsonArray value{1, 2};
    document.set(value);
    // The second attempt is what matters. If the first failure had cleared the note that the value
    // changed, the second save() would return without doing anything and failed.thrown would be
    // empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Outcome failed = outcomeOf([&](Outcome&) { document.save(); });
        QCOMPARE(failed.thrown, QStringLiteral("runtime_error"));
        QCOMPARE(failed.message,
            QStringLiteral("Failed to create temporary save file '%1': No such file or directory").arg(path));
        QCOMPARE(document.get(), value);
        // The missing directory is not created by the failed save; the caller has to make it.
        QCOMPARE(entriesOf(dir.path()), QStringList());
    }

    // Still changed: once the directory is there the value is written.
    QVERIFY(QDir().mkdir(subdir));
    document.save();
    QCOMPARE(contentOf(path), QByteArray("globalThis.topicsJs = \n[\n    1,\n    2\n]\n;"));
}

void tst_JsParser::saveOverFileSizeLimit_data()
{
    QTest::addColumn<int>("members");
    QTest::addColumn<rlim_t>("limit");

    // Qt buffers writes under 16 KiB and writes larger ones at once.
    QTest::newRow("buffered") << 20 << rlim_t(100);
    // Two thousand members make about 50 KB, so the limit is hit by a write that goes straight to
    // the file.
    QTest::newRow("direct") << 2000 << rlim_t(16 * 1024);
    // The head with its line feed takes 24 bytes and stays below 30, so the failure comes in the
    // second part, after something was already written successfully.
    QTest::newRow("head fits, JSON does not") << 2000 << rlim_t(30);
}

void tst_JsParser::saveOverFileSizeLimit()
{
    QFETCH(int, members);
    QFETCH(rlim_t, limit);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/scripts.js");
    const QByteArray previous("globalThis.scriptsJs = \n{\n}\n;");
    QVERIFY(writeFile(path, previous));

    const LogCapture quiet;
    ObjectDocument document(QStringLiteral("scriptsJs"), path, true);
    QJsonObject value;
    // Padding with zeros to six digits makes names like "member000007", so each name has the same
    // length and the size of the file is easy to work out.
    for (int i = 0; i < members; ++i)
        value.insert(QStringLiteral("member%1").arg(i, 6, 10, QLatin1Char('0')), i);
    document.set(value);

    // The child lowers only its soft limit, so that it can lift it again and
    // show that the failed save kept the value and the change.
    const QString report = inChild([&] {
        // The size limit holds for the whole process, so it is set in a child, where it cannot
        // disturb the other tests. The strings are built as std::string because each return of the
        // lambda must have the same type.
        if (!limitFileSize(limit, RLIM_INFINITY))
            return std::string("<setrlimit failed>");
        // Remains as the report if the save unexpectedly succeeds, so that the comparison below
        // fails with a readable text.
        std::string failure = "<saved>";
        try {
            document.save();
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        // A failed save has to leave the old file byte for byte and remove its temporary file. A
        // breach is added to the report, which then no longer equals the expected message.
        if (contentOf(path) != previous || entriesOf(dir.path()) != QStringList{QStringLiteral("scripts.js")})
            return failure + " <target changed or temporary file left>";
        if (!limitFileSize(RLIM_INFINITY, RLIM_INFINITY))
            return std::string("<setrlimit failed>");
        // There is no second set() before this call. The value can reach the file only if the
        // failed save kept both the value and the note that it changed.
        document.save();
        return failure;
    });
    // The last part is the system's text for EFBIG, the error of a write beyond the limit.
    QCOMPARE(report, QStringLiteral("Commit on temporary save file '%1' failed: File too large").arg(path));
    // Read by the parent from disk, since the child's document is out of its reach: this shows
    // that the second save wrote the complete value.
    QCOMPARE(ObjectDocument::read(QStringLiteral("scriptsJs"), path, true), value);
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("scripts.js")});
}

// write() loads the existing file before replacing it, so its rows fail just as a load would. A
// file with a broken object is therefore refused rather than overwritten, whereas a broken array
// loads as empty and is replaced.
void tst_JsParser::writeStatic_data()
{
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("mustExist");
    QTest::addColumn<QString>("error"); // %1 is the path; empty when the file is replaced

    const QByteArray saved("globalThis.scriptsJs = \n{\n    \"a\": 1\n}\n;");
    QTest::newRow("object onto missing file") << true << false << QByteArray() << false << QString();
    QTest::newRow("object onto missing file, must exist")
        << true << false << QByteArray() << true << QStringLiteral("File '%1' doesn't exist");
    QTest::newRow("object onto empty file, must exist")
        << true << true << QByteArray() << true << QStringLiteral("js-file is missing content");
    QTest::newRow("object onto empty file") << true << true << QByteArray() << false << QString();
    QTest::newRow("object onto another object")
        << true << true << QByteArray("x = {\"old\":true};") << true << QString();
    QTest::newRow("object onto broken JSON") << true << true << QByteArray("x = {\"old\": tru};") << false
                                             << QStringLiteral("json parse error: illegal value - at offset 9");
    QTest::newRow("object onto no object")
        << true << true << QByteArray("x = [];") << false << QStringLiteral("no object in js-file found");
    QTest::newRow("array onto missing file") << false << false << QByteArray() << false << QString();
    QTest::newRow("array onto broken JSON") << false << true << QByteArray("x = [tru];") << true << QString();
    QTest::newRow("array onto no array") << false << true << QByteArray("x = {};") << true
                                         << QStringLiteral("no array in js-file found");
}

void tst_JsParser::writeStatic()
{
    QFETCH(bool, isObject);
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(bool, mustExist);
    QFETCH(QString, error);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/document.js");
    if (exists)
        QVERIFY(writeFile(path, before));

    const LogCapture quiet;
    const QString name = QStringLiteral("scriptsJs");
    const Outcome written = outcomeOf([&](Outcome&) {
        if (isObject)
            ObjectDocument::write(name, QJsonObject{{QStringLiteral("a"), 1}}, path, mustExist);
        else
            ArrayDocument::write(name, QJsonArray{1}, path, mustExist);
    });
    QCOMPARE(written.message, error.isEmpty() ? QString() : error.arg(path));
    if (!error.isEmpty()) {
        // A refused write neither creates the file nor touches what was there.
        QCOMPARE(QFile::exists(path), exists);
        if (exists)
            QCOMPARE(contentOf(path), before);
        return;
    }
    QCOMPARE(contentOf(path),
        isObject ? QByteArray("globalThis.scriptsJs = \n{\n    \"a\": 1\n}\n;")
                 : QByteArray("globalThis.scriptsJs = \n[\n    1\n]\n;"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("document.js")});
}

void tst_JsParser::extractionMatchesReference_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<bool>("warningsOn");

    // The library skips decoding where it can; with warnings on it also logs
    // the decoded text. Both ways must give what the expression gives.
    const auto row = [](const char* name, const QByteArray& content) {
        // Each content is tried as object and as array, with and without logging, so one call adds
        // four rows.
        for (const bool isObject : {true, false}) {
            for (const bool warningsOn : {true, false}) {
                QTest::addRow("%s, %s, %s", name, isObject ? "object" : "array", warningsOn ? "logged" : "quiet")
                    << content << isObject << warningsOn;
            }
        }
    };
    row("saved object", "globalThis.scriptsJs = \n{\n    \"a\": 1\n}\n;");
    row("saved array", "globalThis.topicsJs = \n[\n    1\n]\n;");
    row("empty", "");
    row("no opener", "globalThis.x = 1;");
    row("closer before opener", "}] x {[");
    // As an object this gives {{"a":1}}, which is not valid JSON and throws; as an array it gives
    // [[1],[2]], which is valid.
    row("nested openers", "x = {{\"a\":1}}; y = [[1],[2]]");
    row("object in array in object", "{\"a\":[1,{\"b\":[2]}]}");
    // The extraction knows nothing of strings. For the array kind the "[" inside the string is the
    // first opener, so the text becomes ["} ] and the value is left unset.
    row("opener inside a string", "{\"a\":\"[\"} ]");
    row("non-ASCII", "// \xc3\xa4\xe2\x82\xac\xf0\x9d\x84\x9e\n{\"\xc3\xa4\":[\"\xe2\x82\xac\xf0\x9d\x84\x9e\"]}");
    row("0xFF in a string", "{\"a\":[\"\xff\"]}");
    row("0xFF in a key", "{\"\xff\":1}");
    row("0xFF outside strings", "{\"a\":1\xff}");
    row("invalid before the opener", "\xff\xfe\x80 {\"a\":[1]}");
    row("continuation bytes alone", "{\"a\":[\"\x80\xbf\"]}");
    // The sequence lacks its last byte and the "{" comes right after it. The decoder must replace
    // the incomplete bytes without swallowing the brace, or the opener would be missed.
    row("truncated 3-byte sequence before the opener", "x = \xe2\x82{\"a\":[1]}");
    row("truncated 4-byte sequence before the opener", "x = \xf0\x9f\x98[{\"a\":1}]");
    row("truncated sequence before the closer", "{\"a\":[1\xe2\x82]\xe2}");
    row("truncated sequence in a string", "{\"a\":[\"\xe2\x82\"]}");
    row("truncated sequence after the closer", "{\"a\":[1]}\xf0\x9f");
    row("truncated sequence at the end", "{\"a\":[1]} \xe2");
    row("overlong slash", "{\"a\":[\"\xc0\xaf\"]}");
    row("overlong before the opener", "\xc0{\"a\":[1]}\xe0\x80\xaf");
    row("overlong NUL", "{\"a\":[\"\xc0\x80\"]}");
    row("high surrogate in UTF-8", "{\"a\":[\"\xed\xa0\x80\"]}");
    row("low surrogate in UTF-8", "{\"a\":[\"\xed\xbf\xbf\"]}");
    row("surrogate pair in UTF-8", "{\"a\":[\"\xed\xa0\xbd\xed\xb8\x80\"]}");
    row("above U+10FFFF", "{\"a\":[\"\xf4\x90\x80\x80\"]}");
    row("five-byte sequence", "{\"a\":[\"\xf8\x88\x80\x80\x80\"]}");
    row("noncharacters", "{\"a\":[\"\xef\xbf\xbe\xef\xbf\xbf\"]}");
    row("invalid and then broken JSON", "{\"\xff\xff\": [x]}");
    // The length is given because a QByteArray made from a plain literal would end at the first
    // NUL, and the bytes after it would go untested.
    row("NUL before the opener", QByteArray("x\0 = {\"a\":[1]}", 15));
    row("NUL in a string", QByteArray("{\"a\":[\"\0\"]}", 11));
    // A NUL does not end the search: the object text runs on to the second "}" and the array text
    // to the final "]".
    row("NUL after the closer", QByteArray("{\"a\":[1]}\0}\0]", 13));
    // QString::fromUtf8 drops a byte order mark at the very start and keeps a later one as the
    // character U+FEFF. The library has to give the same result even where it does not decode the
    // whole content.
    row("BOM at the start", "\xef\xbb\xbf{\"a\":[1]}");
    row("BOM before the opener", "x = \xef\xbb\xbf{\"a\":[1]}");
    row("BOM inside the JSON", "{\xef\xbb\xbf\"a\":[\xef\xbb\xbf 1]}");
    row("BOM in a string", "{\"a\":[\"\xef\xbb\xbf\"]}");
}

void tst_JsParser::extractionMatchesReference()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, isObject);
    QFETCH(bool, warningsOn);

    const Outcome expected = referenceParse(content, isObject);
    Outcome actual;
    QStringList lines;
    {
        // Made on the heap because only half of the rows want it, yet it must last until the end
        // of the block, beyond any if statement.
        const std::unique_ptr<WarningsOff> off(warningsOn ? nullptr : new WarningsOff);
        const LogCapture capture;
        actual = isObject ? libraryParseAs<ObjectDocument>(content, isObject)
                          : libraryParseAs<ArrayDocument>(content, isObject);
        lines = capture.lines();
    }
    QCOMPARE(actual, expected);

    // _parse and parse each log the text they found.
    QStringList expectedLines;
    // A runtime_error means that no opener and closer were found, so there was no text to log.
    // Broken JSON still gives both lines, since the text is logged before it is converted.
    if (warningsOn && expected.thrown != QLatin1String("runtime_error")) {
        const QString line = QStringLiteral("jsonString ") + quoted(expected.text);
        expectedLines << line << line;
    }
    QCOMPARE(lines, expectedLines);
}

void tst_JsParser::exceptionsCaughtByTheirOwnType()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LogCapture quiet;
    // Counts the handlers that ran. Without it, a call that throws nothing would skip its handlers
    // and go unnoticed.
    int caught = 0;

    const QString broken = dir.path() + QStringLiteral("/broken.js");
    QVERIFY(writeFile(broken, "globalThis.scriptsJs = {x};"));
    try {
        ObjectDocument document(QStringLiteral("scriptsJs"), broken, true);
    } catch (const JsonParseError& e) {
        // Its own type, below JsonParseError: placed in the file.
        QCOMPARE(typeid(e), typeid(BindleManager::JsDocumentParseError));
        ++caught;
    } catch (...) {
        QFAIL("JsonParseError not caught by its type");
    }

    try {
        // The first key that is asked for is missing from an empty object.
        Topic::topicFromJson(QJsonObject());
    } catch (const JsonKeyError& e) {
        QCOMPARE(typeid(e), typeid(JsonKeyError));
        QCOMPARE(std::string(e.what()), std::string("no element with key: id"));
        ++caught;
    } catch (...) {
        QFAIL("JsonKeyError not caught by its type");
    }

    try {
        // The key is there but holds the string "1", which is not converted to a number.
        Topic::topicFromJson(QJsonObject{{QStringLiteral("id"), QStringLiteral("1")}});
    } catch (const JsonTypeError& e) {
        QCOMPARE(typeid(e), typeid(JsonTypeError));
        QCOMPARE(std::string(e.what()), std::string("JSON value not of type Int - key: id"));
        ++caught;
    } catch (...) {
        QFAIL("JsonTypeError not caught by its type");
    }

    try {
        BindleManager::readFile(dir.path() + QStringLiteral("/missing.js"), true);
    } catch (const std::runtime_error& e) {
        // Its own type, below std::runtime_error.
        QCOMPARE(typeid(e), typeid(BindleManager::FileReadError));
        ++caught;
    } catch (...) {
        QFAIL("std::runtime_error not caught by its type");
    }

    try {
        // The file does not exist and need not, so the index is empty and the lookup has to fail.
        // What it throws is a QString, which no handler for std::exception would catch.
        const ScriptsJsParser index(dir.path(), false);
        index.getExportedScriptInformation(QStringLiteral("1.1"));
    } catch (const QString& e) {
        QVERIFY(e.contains(QLatin1String("1.1")));
        ++caught;
    } catch (...) {
        QFAIL("QString not caught by its type");
    }

    QCOMPARE(caught, 5);
}

// The expected message keeps Qt's offset, in bytes from the opener, while line and column count
// from 1 within the whole file. In {x} Qt reports offset 2, but the x is at offset 1; with 23
// characters in front of the opener, that is column 25. CR LF counts as one line end.
void tst_JsParser::parseErrorPlacedInFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");

    // The place is the first character that cannot continue the JSON text,
    // wherever Qt's offset lies for the kind of error.
    QTest::newRow("first line") << QByteArray("globalThis.scriptsJs = {x};")
                                << QStringLiteral("json parse error: unterminated object - at offset 2") << 1 << 25;
    // The mark is no character an editor shows.
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBFglobalThis.scriptsJs = {x};")
                                     << QStringLiteral("json parse error: unterminated object - at offset 2") << 1
                                     << 25;
    QTest::newRow("CR LF lines before the opener")
        << QByteArray("// a\r\n// b\r\nglobalThis.scriptsJs = {\r\n    \"a\": x\r\n};")
        << QStringLiteral("json parse error: illegal number - at offset 12") << 4 << 10;
    // Columns count characters, the offset UTF-8 bytes from the "{".
    QTest::newRow("non-ASCII before and after the opener")
        << QByteArray("// gr\xc3\xb6\xc3\x9f\x65\nglobalThis.scriptsJs = {\"\xc3\xa4\": x};")
        << QStringLiteral("json parse error: illegal number - at offset 7") << 2 << 30;
    // The JSON text starts at the "{" in the comment, column 4. The blank after it is allowed, so
    // the "*" in column 6 is the first character that does not fit.
    QTest::newRow("opener in a comment before the JSON")
        << QByteArray("/* { */ globalThis.scriptsJs = {\"a\":1};")
        << QStringLiteral("json parse error: unterminated object - at offset 3") << 1 << 6;
    // After the value 1 only a comma or a closer could follow, so the place is the quotation mark
    // of "b" in column 9.
    QTest::newRow("missing comma") << QByteArray("{\"a\": 1 \"b\": 2}")
                                   << QStringLiteral("json parse error: unterminated object - at offset 9") << 1 << 9;
    // The line feed is the first character that "tru" cannot take.
    QTest::newRow("literal cut at a line's end")
        << QByteArray("{\"a\": tru\n}") << QStringLiteral("json parse error: illegal value - at offset 10") << 1
        << 10;
    QTest::newRow("literal cut before CR LF")
        << QByteArray("{\r\n  \"a\": tru\r\n}") << QStringLiteral("json parse error: illegal value - at offset 14")
        << 2 << 11;
    QTest::newRow("CR LF line ends") << QByteArray("{\r\n  \"a\": 1\r\n  \"b\": 2\r\n}")
                                     << QStringLiteral("json parse error: unterminated object - at offset 16") << 3
                                     << 3;
    // The text ends inside the string: just after the last closer.
    QTest::newRow("string left open at the end")
        << QByteArray("globalThis.scriptsJs = {\"a\": \"abc};")
        << QStringLiteral("json parse error: unterminated string - at offset 12") << 1 << 35;
    // The key holds characters of 2, 3 and 4 bytes, and each counts as one column. The quotation
    // mark before b is at byte offset 16 but in column 11. The last character of the key takes two
    // UTF-16 units, so counting those would give 12.
    QTest::newRow("non-ASCII before the fault")
        << QByteArray("{\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\": 1 \"b\": 2}")
        << QStringLiteral("json parse error: unterminated object - at offset 17") << 1 << 11;
    // The object is complete at the first "}", the blank may follow it, and the x in column 9 may
    // not.
    QTest::newRow("JSON complete before the last closer")
        << QByteArray("{\"a\":1} x }") << QStringLiteral("json parse error: garbage at the end of the document - at offset 8")
        << 1 << 9;
    // Valid JSON that Qt refuses: at the opener past its nesting limit.
    QTest::newRow("nested deeper than Qt's limit")
        << QByteArray("{\"a\":" + QByteArray(1100, '[') + QByteArray(1100, ']') + "}")
        << QStringLiteral("json parse error: too deeply nested document - at offset 1029") << 1 << 1029;
}

void tst_JsParser::parseErrorPlacedInFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QFETCH(int, line);
    QFETCH(int, column);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The place where the scripts index looks for its file, so that the loads that take only the
    // root directory read the same content as those that take a path.
    const QString path = scriptsJsLocation(dir.path());
    QVERIFY(QDir().mkpath(scriptsLocation(dir.path())));
    QVERIFY(writeFile(path, content));

    // The message is the one parse() gives for the content, which names no file.
    QCOMPARE(outcomeOf([&](Outcome&) { ObjectDocument::parse(content); }).message, message);

    // Every load of the file: caught as JsonParseError with that message,
    // and a JsDocumentParseError that places it in the file.
    const LogCapture quiet;
    // The names serve as failure messages and tell which way of loading went wrong. The write is
    // among them because it loads the old file first and must fail there.
    const std::pair<const char*, std::function<void()>> loads[] = {
        {"constructor", [&] { ObjectDocument(QStringLiteral("scriptsJs"), path, true); }},
        {"read", [&] { ObjectDocument::read(QStringLiteral("scriptsJs"), path, false); }},
        {"write", [&] { ObjectDocument::write(QStringLiteral("scriptsJs"), QJsonObject(), path, false); }},
        {"scripts index", [&] { ScriptsJsParser(dir.path(), true); }},
        {"scripts index from checked content", [&] { readScriptsJs(dir.path(), true); }},
    };
    for (const auto& [name, load] : loads) {
        // Stays false if the load throws nothing, which the check after the handler reports; the
        // comparisons in the handler alone would then never run.
        bool placed = false;
        try {
            load();
        } catch (const JsonParseError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
            // Caught by the base class and cast afterwards, so the test shows two things: existing
            // handlers for JsonParseError still work, and the place is there for those who ask for
            // it.
            const auto* located = dynamic_cast<const JsDocumentParseError*>(&e);
            QVERIFY2(located, name);
            QCOMPARE(located->filePath(), path);
            QCOMPARE(located->line(), line);
            QCOMPARE(located->column(), column);
            placed = true;
        }
        QVERIFY2(placed, name);
    }
    // Includes the refused write, which must leave the broken file for its owner to repair.
    QCOMPARE(contentOf(path), content);
}

// The offset counts bytes from 0, line and column count from 1, the column in characters. A byte
// order mark counts in the offset only: in the last row the 2 is at offset 6, three bytes of mark
// and three characters before it, but in column 4.
void tst_JsParser::jsonErrorPlaceInText_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qsizetype>("offset");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");

    // What Qt's parser takes beyond JSON does not stop the text.
    QTest::newRow("any character after a backslash")
        << QByteArray("{\"a\": \"\\x\" \"b\": 1}") << qsizetype(11) << 1 << 12;
    QTest::newRow("control character in a string") << QByteArray("{\"a\": \"x\ty\" \"b\": 1}") << qsizetype(12) << 1 << 13;
    QTest::newRow("number without fraction digits") << QByteArray("[1. 2]") << qsizetype(4) << 1 << 5;
    QTest::newRow("number without integer digits") << QByteArray("[.5 1]") << qsizetype(4) << 1 << 5;
    // A number that starts with 0 ends there, so the digit after it is what cannot follow.
    QTest::newRow("leading zero") << QByteArray("[01]") << qsizetype(2) << 1 << 3;
    QTest::newRow("exponent without digits") << QByteArray("[1e]") << qsizetype(3) << 1 << 4;
    // The digits are well formed and only the value is too large, so the place is the start of the
    // number, not its end.
    QTest::newRow("number out of range") << QByteArray("[1, 1e999]") << qsizetype(4) << 1 << 5;
    QTest::newRow("sign alone") << QByteArray("[-, 1]") << qsizetype(2) << 1 << 3;
    // The quotation mark at offset 6 stands where the third hexadecimal digit should be.
    QTest::newRow("escape with three digits") << QByteArray("[\"\\u12\"]") << qsizetype(6) << 1 << 7;
    QTest::newRow("byte that starts no UTF-8 sequence")
        << QByteArray("[\"\xc3\xa4\xff\"]") << qsizetype(4) << 1 << 4;
    // Placed at the first byte of the incomplete sequence, not at the quotation mark that cuts it
    // short.
    QTest::newRow("UTF-8 sequence cut short") << QByteArray("[\"\xe2\x82\"]") << qsizetype(2) << 1 << 3;
    // Qt accepts only an object or an array as the root of a document, so the very first character
    // is already wrong.
    QTest::newRow("scalar root") << QByteArray("12") << qsizetype(0) << 1 << 1;
    QTest::newRow("vertical tab is no white space") << QByteArray("[\v1]") << qsizetype(1) << 1 << 2;
    QTest::newRow("value after a comma at the end") << QByteArray("{\"a\": 1,}") << qsizetype(8) << 1 << 9;
    // Where the text ends first: just after its last character, on its line.
    QTest::newRow("ends in a number") << QByteArray("[1,\n 2") << qsizetype(6) << 2 << 3;
    // Four characters stand before the umlaut at offset 4, which takes two bytes but one column:
    // the end is at offset 6 and in column 6, the first from 0 and the second from 1.
    QTest::newRow("ends in a string") << QByteArray("[\"ab\xc3\xa4") << qsizetype(6) << 1 << 6;
    QTest::newRow("ends after a line feed") << QByteArray("{\n") << qsizetype(2) << 2 << 1;
    QTest::newRow("empty") << QByteArray() << qsizetype(0) << 1 << 1;
    // A leading byte order mark is read as Qt reads it, and no character.
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[1 2]") << qsizetype(6) << 1 << 4;
}

void tst_JsParser::jsonErrorPlaceInText()
{
    QFETCH(QByteArray, json);
    QFETCH(qsizetype, offset);
    QFETCH(int, line);
    QFETCH(int, column);

    QJsonParseError error;
    QJsonDocument::fromJson(json, &error);
    // Makes sure that Qt really refuses the text, so that the error passed on describes a failure
    // and the place below has a meaning.
    QVERIFY(error.error != QJsonParseError::NoError);
    const JsonErrorPlace place = jsonErrorPlace(json, error);
    QCOMPARE(place.offset, offset);
    QCOMPARE(place.line, line);
    QCOMPARE(place.column, column);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output has to be
// included after the class, because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_JsParser)
#include "tst_jsparser.moc"
