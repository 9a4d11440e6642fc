// Files that arrive broken from other tools: every case of a JSON test suite
// as an object and as an array document, a very large index, deep nesting,
// bytes that are not UTF-8, NUL bytes, and things that are not files where
// "scripts.js" should be. Nothing may crash or hang; each gives the
// documented result or a clear error.
#include "indexfixture.h"
#include "testsupport.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using ObjectDocument = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;
using ArrayDocument = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;

using Bdl2Test::writeFile;

namespace {

// The macro has to expand to a string literal, because it is joined to the rest of the path at
// compile time.
const QString testSuiteDir = QStringLiteral(BDL2_TEST_DATA_DIR "/JSONTestSuite/test_parsing");

// The prefix is 16 bytes and ends in a newline, so the JSON starts on a line of its own. A
// QByteArray carries its length, so NUL bytes inside the JSON survive the concatenation.
QByteArray wrapped(const QByteArray& json)
{
    return "globalThis.x = \n" + json + ";";
}

// Outcome of loading a document: the value, or the exception's kind and text.
struct Outcome
{
    // Empty when the call threw nothing; the tests compare it with an empty string to tell success
    // from failure.
    QString errorKind;
    QString message;
    QJsonDocument value;
    // Set only by load(), from the parser's isValid(). Outcomes filled by other calls, as in
    // hostileDocuments(), leave it false, so it says nothing there.
    bool valid = false;
};

// What call put into the outcome, or what it threw.
template<typename Call>
Outcome outcomeOf(Call call)
{
    Outcome outcome;
    const Bdl2Test::Thrown error
        = Bdl2Test::thrown<TarnUtils::JsonParseError, TarnUtils::JsonTypeError, std::runtime_error>(
            [&] { call(outcome); });
    // Whatever the call stored before it threw stays in the outcome, so read the error kind before
    // relying on the value.
    outcome.errorKind = error.type;
    outcome.message = error.message;
    return outcome;
}

// Parses from memory, without a file. An exception from parsing leaves the lambda and is turned
// into errorKind and message by outcomeOf().
template<typename Document>
Outcome load(const QByteArray& content)
{
    return outcomeOf([&](Outcome& outcome) {
        const auto json = Document::parse(content);
        outcome.valid = json.isValid();
        // The branch has to be chosen at compile time: the two document types hand out their value
        // through different members, and the branch not taken is discarded, so it need not compile
        // for the other type.
        if constexpr (std::is_same_v<Document, ObjectDocument>)
            outcome.value = QJsonDocument(json.object());
        else
            outcome.value = QJsonDocument(json());
    });
}

} // namespace

// Qt Test runs the private slots in order of declaration, initTestCase() once before the tests. A
// slot ending in _data fills the table for the slot of the same name, which then runs once for
// each row.
class tst_HostileInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void jsonTestSuite_data();
    void jsonTestSuite();
    void hostileDocuments_data();
    void hostileDocuments();
    void notAFile_data();
    void notAFile();
    void hundredMegabyteIndex();
};

void tst_HostileInput::initTestCase()
{
    // Silences plain qWarning() output for the whole run. Informational messages still appear,
    // which the timing line of hundredMegabyteIndex() depends on.
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

void tst_HostileInput::jsonTestSuite_data()
{
    QTest::addColumn<QString>("path");
    QStringList files;
    // Without the flag for subdirectories only the files directly in this directory are listed, in
    // no defined order; sorting them keeps the order of the rows stable between machines.
    QDirIterator it(testSuiteDir, {QStringLiteral("*.json")}, QDir::Files);
    while (it.hasNext())
        files << it.next();
    files.sort();
    for (const QString& file : std::as_const(files))
        QTest::newRow(qPrintable(QFileInfo(file).fileName())) << file;
    // The one row with an empty path gives jsonTestSuite() something to run on, so that an absent
    // suite shows up as a skip with its reason.
    if (files.isEmpty())
        QTest::newRow("test suite absent") << QString();
}

// Qt's own parser decides what each file should give. Where it accepts the text with the matching
// root type, the library must load the same value; otherwise only the form of the result or of the
// error is checked, because the suite also holds cases on which parsers may differ.
void tst_HostileInput::jsonTestSuite()
{
    QFETCH(QString, path);
    if (path.isEmpty())
        QSKIP(qPrintable(
            QStringLiteral("JSON test suite not found at %1 (CMake's BDL2_TEST_DATA_DIR)").arg(testSuiteDir)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray json = file.readAll();
    // The library decodes a document as UTF-8 before it parses the JSON, so
    // a bad sequence reaches Qt's parser as U+FFFD. (Qt's parser itself is
    // lenient with some bad bytes: it reads "\u" and a stray byte as a letter.)
    QJsonParseError error;
    const QJsonDocument qt
        = QJsonDocument::fromJson(json.isValidUtf8() ? json : QString::fromUtf8(json).toUtf8(), &error);
    const bool qtAccepts = error.error == QJsonParseError::NoError;

    const Outcome object = load<ObjectDocument>(wrapped(json));
    // A valid document with another root, such as an array or a number, goes on to the branches
    // below and is not compared with Qt's value.
    if (qtAccepts && qt.isObject()) {
        QCOMPARE(object.errorKind, QString());
        QCOMPARE(object.value, qt);
    } else if (object.errorKind == QLatin1String("JsonTypeError")) {
        QCOMPARE(object.message, QStringLiteral("JSON root is not an object"));
    } else if (object.errorKind == QLatin1String("runtime_error")) {
        QCOMPARE(object.message, QStringLiteral("no object in js-file found"));
    } else if (object.errorKind == QLatin1String("JsonParseError")) {
        // Only the start is fixed, since the rest depends on what Qt's parser found and where.
        QVERIFY2(object.message.startsWith(QLatin1String("json parse error: ")), qPrintable(object.message));
    }

    // Broken JSON in an array document loads as an empty array; only a
    // document without brackets is an error.
    const Outcome array = load<ArrayDocument>(wrapped(json));
    if (qtAccepts && qt.isArray()) {
        QCOMPARE(array.errorKind, QString());
        QCOMPARE(array.value, qt);
        QVERIFY(array.valid);
    } else if (!array.errorKind.isEmpty()) {
        // Unlike the object document, an array document has just this one kind of error; a
        // JsonParseError or JsonTypeError here fails the test.
        QCOMPARE(array.errorKind, QStringLiteral("runtime_error"));
        QCOMPARE(array.message, QStringLiteral("no array in js-file found"));
    } else if (!array.valid) {
        // A document that could not be parsed must still give an array that is empty, not a null
        // document.
        QCOMPARE(array.value, QJsonDocument(QJsonArray()));
    }
}

void tst_HostileInput::hostileDocuments_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("objectDocument");
    QTest::addColumn<QString>("errorKind");
    QTest::addColumn<QString>("message");     // the whole message, or its start for a parse error
    QTest::addColumn<QByteArray>("expected"); // JSON of the loaded value

    // Far deeper than Qt's parser accepts. Each object level opens with 5 bytes and closes with 1,
    // so the first row holds 600,001 bytes of JSON with the innermost number.
    const int depth = 100000;
    QTest::newRow("objects nested 100,000 deep")
        << wrapped(QByteArray("{\"a\":").repeated(depth) + "1" + QByteArray("}").repeated(depth)) << true
        << QStringLiteral("JsonParseError")
        << QStringLiteral("json parse error: too deeply nested document - at offset ") << QByteArray();
    // The same excess depth that is an error for an object gives an empty array here, with no
    // exception.
    QTest::newRow("arrays nested 100,000 deep")
        << wrapped(QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth)) << false << QString() << QString()
        << QByteArray("[]");
    QTest::newRow("unclosed objects 100,000 deep")
        << wrapped(QByteArray("{\"a\":").repeated(depth) + "}") << true << QStringLiteral("JsonParseError")
        << QStringLiteral("json parse error: ") << QByteArray();
    // The text is decoded as UTF-8 before parsing: a bad sequence becomes U+FFFD.
    QTest::newRow("invalid UTF-8 in a string, object")
        << wrapped("{\"a\":\"x\xff\xfey\"}") << true << QString() << QString()
        << QByteArray("{\"a\":\"x\xef\xbf\xbd\xef\xbf\xbdy\"}");
    // The byte C3 announces a second byte, but a quote follows. Only C3 is replaced; the quote
    // still closes the string.
    QTest::newRow("invalid UTF-8 in a string, array")
        << wrapped("[\"\xc3\"]") << false << QString() << QString() << QByteArray("[\"\xef\xbf\xbd\"]");
    QTest::newRow("invalid UTF-8 in a key")
        << wrapped("{\"\x80\":1}") << true << QString() << QString() << QByteArray("{\"\xef\xbf\xbd\":1}");
    // The bad bytes lie outside the braces and do not affect the value. FE FF is also the UTF-16
    // byte order mark, yet the text must still be read as UTF-8.
    QTest::newRow("invalid UTF-8 around the JSON") << QByteArray("\xfe\xff globalThis.x = \n{\"a\":1};\x80") << true
                                                   << QString() << QString() << QByteArray("{\"a\":1}");
    // C1 BD would decode to 7D, a closing brace, if overlong forms were allowed. Each byte must
    // become U+FFFD instead, so that no brace appears inside the string.
    QTest::newRow("overlong encoding of a brace") << wrapped("{\"a\":\"\xc1\xbd\"}") << true << QString() << QString()
                                                  << QByteArray("{\"a\":\"\xef\xbf\xbd\xef\xbf\xbd\"}");
    // The offset counts from the opening brace, not from the start of the file: the NUL is at
    // offset 7, and the parser reports the position after it.
    QTest::newRow("NUL between members") << wrapped(QByteArray("{\"a\":1,\0\"b\":2}", 15)) << true
                                         << QStringLiteral("JsonParseError")
                                         << QStringLiteral("json parse error: unterminated object - at offset 8")
                                         << QByteArray();
    // The explicit length is needed because a QByteArray made from a plain literal ends at the
    // first NUL. Here it counts 7 bytes: bracket, 1, comma, NUL, space, 2, bracket.
    QTest::newRow("NUL between elements")
        << wrapped(QByteArray("[1,\0 2]", 7)) << false << QString() << QString() << QByteArray("[]");
    // Qt's parser takes a raw NUL inside a string as a character and writes it back escaped, so
    // the expected text differs from the input.
    QTest::newRow("NUL inside a string") << wrapped(QByteArray("{\"a\":\"x\0y\"}", 11)) << true << QString()
                                         << QString() << QByteArray("{\"a\":\"x\\u0000y\"}");
    QTest::newRow("NUL before the JSON") << QByteArray("globalThis.x\0 = \n{\"a\":1};", 25) << true << QString()
                                         << QString() << QByteArray("{\"a\":1}");
    QTest::newRow("only NUL bytes") << QByteArray(64, '\0') << true << QStringLiteral("runtime_error")
                                    << QStringLiteral("no object in js-file found") << QByteArray();
}

void tst_HostileInput::hostileDocuments()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, objectDocument);
    QFETCH(QString, errorKind);
    QFETCH(QString, message);
    QFETCH(QByteArray, expected);

    // Through a file, as a host reads it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("document.js"));
    QVERIFY(writeFile(path, content));
    const Outcome outcome = outcomeOf([&](Outcome& out) {
        if (objectDocument)
            out.value = QJsonDocument(ObjectDocument::read(QStringLiteral("x"), path, true));
        else
            out.value = QJsonDocument(ArrayDocument::read(QStringLiteral("x"), path, true));
    });

    QCOMPARE(outcome.errorKind, errorKind);
    // Other messages are compared in full; for rows without an error both sides are empty.
    if (errorKind == QLatin1String("JsonParseError"))
        QVERIFY2(outcome.message.startsWith(message), qPrintable(outcome.message));
    else
        QCOMPARE(outcome.message, message);
    if (errorKind.isEmpty())
        QCOMPARE(outcome.value.toJson(QJsonDocument::Compact), expected);
}

void tst_HostileInput::notAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("loadError");
    QTest::addColumn<QString>("saveError");
    // %1 is the path of "scripts.js".
    QTest::newRow("directory") << QStringLiteral("directory")
                               << QStringLiteral("Unable to read file at %1: file to open is a directory")
                               << QStringLiteral(
                                      "Failed to create temporary save file '%1': Filename refers to a directory");
    // Qt sees a symlink that leads nowhere as an existing file, so it is not taken for a missing index.
    QTest::newRow("dangling symlink") << QStringLiteral("dangling symlink")
                                      << QStringLiteral("Unable to read file at %1: No such file or directory")
                                      << QStringLiteral(
                                             "Failed to create temporary save file '%1': No such file or directory");
}

void tst_HostileInput::notAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, loadError);
    QFETCH(QString, saveError);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = BindleManager::scriptsJsLocation(dir.path());
    QVERIFY(QDir().mkpath(BindleManager::scriptsLocation(dir.path())));
    // The link points into a directory that does not exist, so the target can be neither read nor
    // written through it.
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(target));
    else
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone/scripts.js")), target));

    // Even an index that is allowed to be absent must report the error, rather than start out
    // empty and hide what occupies the path.
    for (const bool mustExist : {false, true}) {
        QCOMPARE(Bdl2Test::thrown([&] { BindleManager::ScriptsJsParser index(dir.path(), mustExist); }).message,
            loadError.arg(target));
    }
    QCOMPARE(
        Bdl2Test::thrown([&] { BindleManager::writeSaveFile(target, "globalThis.scriptsJs = \n{\n}\n;"); }).message,
        saveError.arg(target));
    // The failed save must leave things as they were: the directory or link is still in place, and
    // the link's destination has not been created.
    const QFileInfo after(target);
    QCOMPARE(after.isDir(), kind == QLatin1String("directory"));
    QCOMPARE(after.isSymLink(), kind == QLatin1String("dangling symlink"));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("gone"))));
}

void tst_HostileInput::hundredMegabyteIndex()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir().mkpath(BindleManager::scriptsLocation(root)));
    const QString target = BindleManager::scriptsJsLocation(root);

    // Written as text: building it through the library would only test the library with itself.
    const QByteArray longName(1000, 'n');
    // 10,000 exercises with 10 scripts each make 100,000 records. Their 1,000-byte names alone
    // come to 100,000,000 bytes, and the other members push the file over the size checked below.
    const int exercises = 10000;
    const int scriptsPerExercise = 10;
    {
        // The enclosing block closes the file, which flushes it, before its size is taken and the
        // index is loaded.
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("globalThis.scriptsJs = \n{");
        QByteArray member;
        for (int e = 1; e <= exercises; ++e) {
            for (int s = 1; s <= scriptsPerExercise; ++s) {
                // The separating comma goes before each member except the first, so none is left
                // before the closing brace. The key is exercise and script number, for example
                // 9999.7.
                member = (e == 1 && s == 1 ? "\n\"" : ",\n\"") + QByteArray::number(e) + '.' + QByteArray::number(s)
                    + "\":{\"createdAt\":{\"iso\":\"2023-11-14T22:13:20Z\",\"secsSinceEpoch\":1700000000},"
                      "\"exerciseId\":"
                    + QByteArray::number(e) + ",\"exerciseName\":\"Exercise " + longName
                    + "\",\"scriptId\":" + QByteArray::number(s) + ",\"scriptName\":\"Script\"}";
                QCOMPARE(file.write(member), member.size());
            }
        }
        file.write("\n};");
    }
    const qint64 size = QFileInfo(target).size();
    QVERIFY(size > 100 * 1000 * 1000);

    QElapsedTimer timer;
    timer.start();
    BindleManager::ScriptsJsParser index(root, true);
    // restart() returns the time so far and begins again, so the later figure covers the lookups
    // and the added record as well as the save.
    const qint64 loaded = timer.restart();
    QCOMPARE(index.getExportedScriptInformations().size(), qsizetype(exercises * scriptsPerExercise));
    QCOMPARE(index.getExportedScriptInformation(QStringLiteral("9999.7")).exercise.name,
        QStringLiteral("Exercise ") + QString::fromLatin1(longName));
    // The count of 100,001 expected after reloading holds only while the sample record's id is not
    // among those written above.
    index.addExportedScriptInformation(Bdl2Test::sampleRecords(1, 1).first());
    index.save();
    const qint64 saved = timer.restart();
    const BindleManager::ScriptsJsParser again(root, true);
    QCOMPARE(again.getExportedScriptInformations().size(), qsizetype(exercises * scriptsPerExercise + 1));
    QVERIFY(again.getExportedScriptInformations() == index.getExportedScriptInformations());
    // The times are only reported. No limit is set on them, so a slow machine does not fail the
    // test here.
    qInfo("%lld bytes: loaded in %lld ms, saved in %lld ms", static_cast<long long>(size),
        static_cast<long long>(loaded), static_cast<long long>(saved));
}

QTEST_GUILESS_MAIN(tst_HostileInput)
#include "tst_hostileinput.moc"
