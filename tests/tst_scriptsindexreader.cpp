// The scripts index's direct reader: a quiet load (warnings off), which reads
// a sound index straight from its text, ends as a load with warnings on,
// which goes through Qt's parser: same records, same held object, same error,
// same saved bytes. Each row says whether the reader takes the text itself,
// so that the table keeps covering both roads.
#include "js_parser.h"
#include "scripts_index_reader.h"
#include "testsupport.h"
#include "tools.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>

using Bdl2Test::LogCapture;
using Bdl2Test::WarningsOff;
using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsParser;
using ObjectDocument = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;

namespace {

// One load: the index, or the type and message of what it threw.
struct Load
{
    std::optional<ScriptsJsParser> index;
    QString error;
};

// The parser is built in place, so a constructor that throws leaves the index empty and fills
// error instead. That makes a failed load a value that can be compared with another one.
Load load(const QString& root)
{
    Load result;
    try {
        result.index.emplace(root, false);
    } catch (const std::exception& e) {
        // typeid on the caught reference gives the class really thrown, not std::exception. Two
        // loads that fail with the same message but different exception classes therefore still
        // compare as different.
        result.error = QString::fromUtf8(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    }
    return result;
}

// The guard is a local, so it covers the load and nothing the caller does afterwards with the
// returned index.
Load quietLoad(const QString& root)
{
    const WarningsOff off;
    return load(root);
}

Load tracedLoad(const QString& root)
{
    const LogCapture capture;
    return load(root);
}

// The arguments are spliced in as raw JSON text, so a row can pass a malformed number such as 01,
// and a name must bring its own quotes. The extra text goes in after scriptName and has to start
// with a comma. scriptId is fixed at 7, so the default record has the id 3.7.
QByteArray record(const QByteArray& secs = "1700000000", const QByteArray& exerciseId = "3",
    const QByteArray& scriptName = R"("Halves")", const QByteArray& extra = QByteArray())
{
    return R"({"createdAt": {"iso": "2023-11-14T22:13:20Z", "secsSinceEpoch": )" + secs + R"(}, "exerciseId": )"
        + exerciseId + R"(, "exerciseName": "Fractions", "scriptId": 7, "scriptName": )" + scriptName + extra + "}";
}

} // namespace

class tst_ScriptsIndexReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loadsAsQtDoes_data();
    void loadsAsQtDoes();
    void heldObjectFollowsSetAndSave();
    void heldObjectMadeLaterLogsNothing();

private:
    QString scriptsJs() const { return BindleManager::scriptsJsLocation(m_root); }

    // Replaced by init(), which deletes the previous directory with the index in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

// In POSIX notation CET-1 lies one hour east of UTC, with summer time from the last Sunday of
// March to the last Sunday of October. The sample time 1700000000 is 22:13:20 in UTC but 23:13:20
// here.
void tst_ScriptsIndexReader::initTestCase()
{
    // Local time with an offset, so that a time read in another zone shows.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // The C library takes over the changed variable here, before a test converts any time.
    tzset();
}

// Qt Test calls this before each data row as well as before each test function, so an index saved
// by one row can't be loaded by the next.
void tst_ScriptsIndexReader::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path();
    QVERIFY(QDir(m_root).mkpath(BindleManager::scriptsLocation(m_root)));
}

// The direct column is what read() must report for the text. False does not mean that the load
// fails: the id 3.0 is left to Qt's parser and loads, while the id 0 is left to it and ends in an
// error.
void tst_ScriptsIndexReader::loadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("direct");

    // Taken straight from the text.
    QTest::newRow("empty object") << QByteArray("{}") << true;
    // The member's name is 3.7 although the custom name makes the record's id 3.7-intro. A name
    // that differs from the id does not stop the direct road.
    QTest::newRow("as saved") << QByteArray(R"({
    "3.7": {
        "createdAt": {
            "iso": "2023-11-14T22:13:20Z",
            "secsSinceEpoch": 1700000000
        },
        "exerciseId": 3,
        "exerciseName": "Fractions",
        "scriptCustomName": "intro",
        "scriptId": 7,
        "scriptName": "Halves"
    }
}
)") << true;
    QTest::newRow("compact, members in any order")
        << QByteArray(R"({"a":{"scriptName":"S","scriptId":2,"exerciseName":"E","exerciseId":1,)"
                      R"("createdAt":{"secsSinceEpoch":5,"iso":"x"}}})")
        << true;
    QTest::newRow("every kind of white space") << "{ \t\r\n\"3.7\" \n:\t" + record() + "\r\n}" << true;
    // Ids 9.7 and 8.7 stand under the ascending names a and b. It is the order of the names that
    // counts, as the row with descending names shows from the other side.
    QTest::newRow("names that are not the ids, ids descending")
        << "{\"a\": " + record("1", "9") + ", \"b\": " + record("2", "8") + "}" << true;
    // In the raw literal the backslashes reach the JSON as escapes. The last one decodes to a null
    // character, which must stay inside the string and not end it.
    QTest::newRow("escapes in strings") << "{\"x\": "
            + record("1", "3", R"("q\" b\\ s\/ \b\f\n\r\t \u00e4\u20AC \u0000")")
            + "}" << true;
    QTest::newRow("non-ASCII as UTF-8") << "{\"3.7-ä\": " + record("1", "3", "\"日本語 😀 ￾\"") + "}" << true;
    QTest::newRow("empty custom name") << "{\"x\": " + record("1", "3", "\"S\"", R"(, "scriptCustomName": "")") + "}"
                                       << true;
    QTest::newRow("no iso") << QByteArray(R"({"x": {"createdAt": {"secsSinceEpoch": -0}, "exerciseId": 1,)"
                                          R"( "exerciseName": "E", "scriptId": 1, "scriptName": "S"}})")
                            << true;
    // The first time is one second more than a day before the epoch, the second is too large for
    // 32 bits. Exercise 4 gives the second record its own id, so that no duplicate sends the text
    // to Qt.
    QTest::newRow("negative and large times")
        << "{\"a\": " + record("-86401") + ", \"b\": " + record("99999999999", "4") + "}" << true;
    QTest::newRow("largest id") << "{\"x\": " + record("1", "2147483647") + "}" << true;
    // Unlike the rows above, this one expects false: the first brace of the content belongs to the
    // leading comment, not to the object.
    QTest::newRow("text around the object") << "// head {\n" + ("{\"x\": " + record() + "}") << false;

    // Left to Qt's parser and fromJson(), which accept these.
    QTest::newRow("same id twice") << "{\"a\": " + record("1") + ", \"b\": " + record("2") + "}" << false;
    // Ids 3.7 and 4.7 differ, so the name is the only duplicate. The row before has it the other
    // way round, with two names for the id 3.7.
    QTest::newRow("same name twice") << "{\"a\": " + record("1") + ", \"a\": " + record("2", "4") + "}" << false;
    // QJsonObject keeps its keys sorted, so Qt's road meets a before b whatever their order in the
    // text.
    QTest::newRow("names descending") << "{\"b\": " + record("1") + ", \"a\": " + record("2", "4") + "}" << false;
    // The escape decodes to a plain a, so the bytes between the quotes are not yet the name.
    QTest::newRow("escape in a name") << "{\"\\u0061\": " + record() + "}" << false;
    QTest::newRow("unknown member") << "{\"x\": " + record("1", "3", "\"S\"", R"(, "note": 1)") + "}" << false;
    QTest::newRow("member twice in a record")
        << "{\"x\": " + record("1", "3", "\"S\"", R"(, "scriptId": 8)") + "}" << false;
    QTest::newRow("whole double as id") << "{\"x\": " + record("1", "3.0") + "}" << false;
    QTest::newRow("exponent as time") << "{\"x\": " + record("1e3") + "}" << false;
    QTest::newRow("string as time") << "{\"x\": " + record("\"5\"") + "}" << false;
    QTest::newRow("boolean as time") << "{\"x\": " + record("true") + "}" << false;
    QTest::newRow("fraction as time") << "{\"x\": " + record("2.5") + "}" << false;
    QTest::newRow("19 digits of time") << "{\"x\": " + record("1000000000000000000") + "}" << false;
    QTest::newRow("escaped surrogate pair") << "{\"x\": " + record("1", "3", R"("\ud83d\ude00")") + "}" << false;
    QTest::newRow("lone escaped surrogate") << "{\"x\": " + record("1", "3", R"("\udc00")") + "}" << false;
    // This is an ordinary literal, so a real tab byte lands inside the JSON string, where the
    // escapes row above has a backslash and a t.
    QTest::newRow("raw control character") << "{\"x\": " + record("1", "3", "\"a\tb\"") + "}" << false;
    QTest::newRow("invalid UTF-8 in a name") << "{\"x\": " + record("1", "3", "\"a\xff\"") + "}" << false;

    // Errors, which stay Qt's and fromJson()'s.
    QTest::newRow("no object") << QByteArray("[]") << false;
    QTest::newRow("broken JSON") << "{\"x\": " + record() << false;
    QTest::newRow("garbage after the object") << "{\"x\": " + record() + "} }" << false;
    QTest::newRow("leading zero") << "{\"x\": " + record("01") + "}" << false;
    // With 18 digits this is one digit shorter than the 19-digit row, so its length alone does not
    // rule it out. In milliseconds it would overflow 64 bits.
    QTest::newRow("time out of range") << "{\"x\": " + record("999999999999999999") + "}" << false;
    QTest::newRow("id 0") << "{\"x\": " + record("1", "0") + "}" << false;
    QTest::newRow("id beyond int") << "{\"x\": " + record("1", "2147483648") + "}" << false;
    QTest::newRow("empty name") << "{\"x\": " + record("1", "3", "\"\"") + "}" << false;
    QTest::newRow("no time") << QByteArray(R"({"x": {"exerciseId": 1, "exerciseName": "E", "scriptId": 1,)"
                                           R"( "scriptName": "S"}})")
                             << false;
    QTest::newRow("record not an object") << QByteArray(R"({"x": [1]})") << false;
}

// read() is asked first, on the same bytes that go into the file, to pin down the road. Both loads
// then come before any save, because a save rewrites the file they read.
void tst_ScriptsIndexReader::loadsAsQtDoes()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, direct);
    const QByteArray content = "globalThis.scriptsJs = \n" + json + ";";
    QVERIFY(Bdl2Test::writeFile(scriptsJs(), content));
    QCOMPARE(BindleManager::ScriptsIndexReader::read(content).has_value(), direct);

    Load quiet = quietLoad(m_root);
    Load traced = tracedLoad(m_root);
    QCOMPARE(quiet.error, traced.error);
    QCOMPARE(quiet.index.has_value(), traced.index.has_value());
    // The comparison above has shown that both loads failed or neither did, so testing one of them
    // is enough.
    if (!quiet.index)
        return;
    QCOMPARE(quiet.index->getExportedScriptInformations(), traced.index->getExportedScriptInformations());
    QCOMPARE(quiet.index->get(), traced.index->get());

    const WarningsOff off;
    quiet.index->save();
    // Kept before the other index saves, since both write to the same path.
    const QByteArray saved = Bdl2Test::contentOf(scriptsJs());
    traced.index->save();
    QCOMPARE(Bdl2Test::contentOf(scriptsJs()), saved);
    QCOMPARE(quiet.index->get(), traced.index->get());
    // Called through the base class, save() writes the held object instead of the records, so
    // equal bytes show that the object matches what was saved.
    static_cast<ObjectDocument&>(*quiet.index).save();
    QCOMPARE(Bdl2Test::contentOf(scriptsJs()), saved);
}

// The index has two states: the records, changed by add and remove, and the held object, changed
// by set() and by the index's own save(). The steps change one at a time and check that the other
// stays put.
void tst_ScriptsIndexReader::heldObjectFollowsSetAndSave()
{
    const WarningsOff off;
    // Written without the assignment in front, so that the same bytes can also go straight to
    // QJsonDocument.
    const QByteArray loaded = "{\"x\": " + record() + "}";
    QVERIFY(Bdl2Test::writeFile(scriptsJs(), loaded));
    ScriptsJsParser index(m_root, true);
    const QJsonObject asLoaded = QJsonDocument::fromJson(loaded).object();
    ObjectDocument& base = index;

    // The record is found by its id 3.7, not by the name x it had in the file. The changed copy is
    // then added as 4.7 beside it.
    ExportedScriptInformation added = index.getExportedScriptInformation(QStringLiteral("3.7"));
    added.exercise.id = 4;
    index.addExportedScriptInformation(added);
    QCOMPARE(index.get(), asLoaded);

    index.save();
    const QByteArray saved = Bdl2Test::contentOf(scriptsJs());
    const QJsonObject asSaved
        = QJsonDocument::fromJson(saved.mid(saved.indexOf('{'), saved.lastIndexOf('}') - saved.indexOf('{') + 1))
              .object();
    // Saving names the members by id, so the x from the file is gone.
    QCOMPARE(index.get().keys(), QStringList({QStringLiteral("3.7"), QStringLiteral("4.7")}));
    QCOMPARE(index.get(), asSaved);

    // Changes after the save reach the held object only with the next save.
    index.removeExportedScriptInformation(QStringLiteral("3.7"));
    QCOMPARE(index.get(), asSaved);
    base.save();
    QCOMPARE(Bdl2Test::contentOf(scriptsJs()), saved);

    const QJsonObject other{{QStringLiteral("k"), 1}};
    index.set(other);
    QCOMPARE(index.get(), other);
    base.save();
    QCOMPARE(Bdl2Test::contentOf(scriptsJs()),
        "globalThis.scriptsJs = \n" + QJsonDocument(other).toJson(QJsonDocument::Indented) + ";");
    // set() left the records alone, so this save drops the member k and writes the one record that
    // was not removed.
    index.save();
    QCOMPARE(index.get().keys(), QStringList({QStringLiteral("4.7")}));
}

void tst_ScriptsIndexReader::heldObjectMadeLaterLogsNothing()
{
    QVERIFY(Bdl2Test::writeFile(scriptsJs(), "{\"x\": " + record() + "}"));
    // Declared outside the block so that the index outlives the guard: it is loaded with warnings
    // off, and its object is first asked for with warnings on.
    std::optional<ScriptsJsParser> index;
    {
        const WarningsOff off;
        index.emplace(m_root, true);
    }
    const LogCapture capture;
    QCOMPARE(index->get().count(), 1);
    QCOMPARE(capture.lines(), QStringList());
}

QTEST_GUILESS_MAIN(tst_ScriptsIndexReader)
#include "tst_scriptsindexreader.moc"
