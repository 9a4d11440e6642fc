// The scripts index writer against Qt's own: for records with awkward
// strings, numbers and times, its text is byte for byte toJson(Indented) of
// the object of their JSON forms; and an index saved through it holds that
// object, which the base's save() writes in the same bytes.
#include "js_parser.h"
#include "scripts_index_writer.h"
#include "testsupport.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>
#include <QtTest/QTest>

#include <limits>

using Bdl2Test::WarningsOff;
using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsParser;
using ObjectDocument = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;
using Records = QMap<QString, ExportedScriptInformation>;

// Lets the map travel through a test data column and QFETCH. The alias is needed because the comma
// between the map's template arguments would split the macro's argument in two.
Q_DECLARE_METATYPE(Records)

namespace {

// The ids and the custom name decide the key: record(3, 7) is stored as "3.7", and ids 4 and 7
// with "intro" as "4.7-intro". The default time is fixed, so every run writes the same text;
// recordText() uses the same second, 2023-11-14T22:13:20Z.
ExportedScriptInformation record(int exerciseId, int scriptId, const QString& name = QStringLiteral("Name"),
    const QString& customName = QString(), const QDateTime& createdAt = QDateTime::fromSecsSinceEpoch(1700000000))
{
    ExportedScriptInformation esi;
    esi.createdAt = createdAt;
    esi.exercise = {exerciseId, name};
    esi.script = {scriptId, name, customName};
    return esi;
}

// Keys the records as the index does. QMap::insert replaces an equal key, so the records of one
// list need different ids or custom names, or the earlier one is lost.
Records recordsOf(std::initializer_list<ExportedScriptInformation> list)
{
    Records records;
    for (const ExportedScriptInformation& esi : list)
        records.insert(esi.id(), esi);
    return records;
}

// Builds a string from single UTF-16 units without checking that they pair up. That makes lone
// surrogates possible, which a conversion from UTF-8 can't deliver.
QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t unit : list)
        text.append(QChar(unit));
    return text;
}

// The reference text, made by Qt alone from each record's own toJson(). The indented form ends
// with a newline, which is why the saved file has its closing semicolon on a line of its own.
QByteArray qtText(const Records& records)
{
    QJsonObject json;
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        json.insert(it.key(), it.value().toJson());
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

// The object of the records' JSON forms as inserting them one by one gives it.
QJsonObject builtObject(const Records& records)
{
    QJsonObject json;
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        json.insert(it.key(), it.value().toJson());
    return json;
}

// The name goes in unescaped, so it must hold no quote, backslash or control character. The value
// must be finished JSON text.
QByteArray memberText(const QString& name, const QByteArray& value)
{
    return "\"" + name.toUtf8() + "\": " + value;
}

// Writes a record as JSON by hand, so that a loaded file can differ from what toJson() would give.
// The extra text follows the last member directly and must therefore begin with a comma. The names
// "E" and "S" differ from the default of record(), so replacing such a record by one from record()
// is a visible change.
QByteArray recordText(int exerciseId, int scriptId, const QByteArray& extra = QByteArray(),
    const QByteArray& createdAt = R"({"iso": "2023-11-14T22:13:20Z", "secsSinceEpoch": 1700000000})")
{
    return R"({"createdAt": )" + createdAt + R"(, "exerciseId": )" + QByteArray::number(exerciseId)
        + R"(, "exerciseName": "E", "scriptId": )" + QByteArray::number(scriptId) + R"(, "scriptName": "S")" + extra
        + "}";
}

// Cuts out the JSON between the assignment and the semicolon. The end is the last closing brace,
// because records nest further objects. Text that doesn't parse gives an empty object, not an
// error.
QJsonObject objectOf(const QByteArray& saved)
{
    const qsizetype first = saved.indexOf('{');
    return QJsonDocument::fromJson(saved.mid(first, saved.lastIndexOf('}') - first + 1)).object();
}

} // namespace

// Tests the writer at two levels: its text alone, straight from a map of records, and the object a
// ScriptsJsParser holds before and after saving to a real file. Qt Test fills the rows of a test
// from the slot with the same name plus "_data", so the two names must change together.
class tst_ScriptsIndexWriter : public QObject
{
    Q_OBJECT

private slots:
    void writesQtsText_data();
    void writesQtsText();
    void heldObjectIsTheSavedRecords();
    void heldObjectAfterChanges_data();
    void heldObjectAfterChanges();
};

void tst_ScriptsIndexWriter::writesQtsText_data()
{
    QTest::addColumn<Records>("records");

    // Holds U+0000 to U+001F, which JSON doesn't allow unescaped in a string, and U+007F just past
    // the printable ASCII range, which needs no escape. The first character is a null, so the
    // writer has to go by length and not stop at a terminator.
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls.append(QChar(c));
    controls.append(QChar(0x7f));

    QTest::newRow("empty index") << Records();
    QTest::newRow("one plain record") << recordsOf({record(3, 7)});
    // Both records have the ids 3 and 7; only the custom name keeps their keys apart, so both
    // remain in the map.
    QTest::newRow("custom name and none")
        << recordsOf({record(3, 7), record(3, 7, QStringLiteral("N"), QStringLiteral("intro"))});
    QTest::newRow("empty names") << recordsOf({record(1, 1, QString())});
    QTest::newRow("quote, backslash, slash")
        << recordsOf({record(1, 1, QStringLiteral("a\"b\\c/d"), QStringLiteral("\"\\"))});
    QTest::newRow("every control character") << recordsOf({record(1, 1, controls, controls)});
    QTest::newRow("non-ASCII kept as UTF-8") << recordsOf(
        {record(1, 1, QString::fromUtf8("Übung € 日本語 \xef\xbf\xbe\xef\xbf\xbf"), QString::fromUtf8("äöü"))});
    QTest::newRow("surrogate pair") << recordsOf(
        {record(1, 1, QString::fromUtf8("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"))});
    // None of these units has a partner: a high one before a letter, two low ones in a row, then
    // two high ones at the end. The custom name is a single high one and becomes part of the key,
    // so keys are covered as well as values.
    QTest::newRow("unpaired surrogates") << recordsOf(
        {record(1, 1, units({0xd800, 'x', 0xdc00, 0xdc00, 0xd800, 0xdbff}), units({0xd83d}))});
    // UTF-16 order and code point order disagree here: U+FF01 sorts after
    // U+1F600's high surrogate. Qt writes a built object's keys in UTF-16 order.
    QTest::newRow("keys in UTF-16 order") << recordsOf({record(1, 1, QStringLiteral("N"), units({0xff01})),
        record(1, 1, QStringLiteral("N"), QString::fromUtf8("\xf0\x9f\x98\x80")),
        record(1, 1, QStringLiteral("N"), units({0xe000}))});
    // The limits of int in both directions, with negative ids and zero, which appear in the key as
    // well as in the number members.
    QTest::newRow("extreme ids") << recordsOf({record(std::numeric_limits<int>::max(), std::numeric_limits<int>::min()),
        record(0, -1), record(-2147483647, 0)});
    QTest::newRow("invalid time") << recordsOf({record(1, 1, QStringLiteral("N"), QString(), QDateTime())});
    // The first time is one second before the year 1 and the second is the start of the year
    // 10000, so both lie just outside the years from 1 to 9999. The third is the last second of
    // 1969, a negative count with an ordinary date.
    QTest::newRow("times beyond ISO years") << recordsOf(
        {record(1, 1, QStringLiteral("N"), QString(), QDateTime::fromSecsSinceEpoch(-62135596801LL, Qt::UTC)),
            record(1, 2, QStringLiteral("N"), QString(), QDateTime::fromSecsSinceEpoch(253402300800LL, Qt::UTC)),
            record(1, 3, QStringLiteral("N"), QString(), QDateTime::fromSecsSinceEpoch(-1, Qt::UTC))});
    // The time -1500 ms lies between the seconds -2 and -1, where rounding down and rounding
    // towards zero differ. 1700000000999 ms is one millisecond short of the next second. The other
    // offsets, nine and a half hours behind UTC and Kathmandu's, are not whole hours.
    QTest::newRow("milliseconds and offsets")
        << recordsOf({record(1, 1, QStringLiteral("N"), QString(), QDateTime::fromMSecsSinceEpoch(-1500)),
               record(1, 2, QStringLiteral("N"), QString(),
                   QDateTime::fromMSecsSinceEpoch(1700000000999LL, QTimeZone(-34200))),
               record(1, 3, QStringLiteral("N"), QString(),
                   QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone(QByteArrayLiteral("Asia/Kathmandu"))))});
    // "%1 %2" would be altered if the text were put together by repeated QString::arg() calls. A
    // single blank is short but not empty, so it is still a custom name.
    QTest::newRow("percent signs and blanks in custom names")
        << recordsOf({record(1, 1, QStringLiteral("N"), QStringLiteral("%1 %2")),
               record(1, 1, QStringLiteral("N"), QStringLiteral(" "))});
}

// Compares bytes and not parsed objects, so indentation, escapes, number forms and key order all
// count. No file is involved.
void tst_ScriptsIndexWriter::writesQtsText()
{
    QFETCH(Records, records);
    QCOMPARE(BindleManager::ScriptsIndexWriter::json(records), qtText(records));
}

void tst_ScriptsIndexWriter::heldObjectIsTheSavedRecords()
{
    const WarningsOff off;
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(BindleManager::scriptsLocation(dir.path())));
    const QString scriptsJs = BindleManager::scriptsJsLocation(dir.path());
    ScriptsJsParser index(dir.path(), false);
    // Calls through this reference reach the base's save(), which writes the held object as it is.
    // Calling save() on index brings the held object up to date from the records first.
    ObjectDocument& base = index;

    index.addExportedScriptInformation(record(3, 7));
    index.addExportedScriptInformation(record(4, 7, QStringLiteral("N"), QStringLiteral("intro")));
    // Adding records leaves the held object alone; it stays empty until the save below.
    QCOMPARE(index.get(), QJsonObject());
    index.save();
    const QByteArray saved = Bdl2Test::contentOf(scriptsJs);
    QCOMPARE(saved, "globalThis.scriptsJs = \n" + qtText(index.getExportedScriptInformations()) + ";");
    QCOMPARE(index.get(), objectOf(saved));

    // Changes after the save reach the held object only with the next save,
    // and the base writes the held object.
    index.removeExportedScriptInformation(QStringLiteral("3.7"));
    // The record 3.7 is gone from the records but still in the held object, so the base's save()
    // below writes the old bytes again, 3.7 included.
    QCOMPARE(index.get(), objectOf(saved));
    base.save();
    QCOMPARE(Bdl2Test::contentOf(scriptsJs), saved);

    // An object that matches no record shows that the base writes just what was set, without
    // looking at the records.
    const QJsonObject other{{QStringLiteral("k"), 1}};
    index.set(other);
    base.save();
    QCOMPARE(Bdl2Test::contentOf(scriptsJs),
        "globalThis.scriptsJs = \n" + QJsonDocument(other).toJson(QJsonDocument::Indented) + ";");
    // Saving from the records throws the foreign object away. Only 4.7-intro is left, because 3.7
    // was removed above.
    index.save();
    QCOMPARE(index.get().keys(), QStringList({QStringLiteral("4.7-intro")}));
}

// What a row does to the records before each save. The rows carry it as an int, and the test casts
// it back.
enum class Change { None, Add, Remove, Rename, AddMany };

void tst_ScriptsIndexWriter::heldObjectAfterChanges_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<int>("change");

    // Members named by their own ids and in sorted order, as a save would hold them. The gap
    // between 1.1 and 1.3 leaves room for a record that must land in the middle.
    const QByteArray plain = memberText(QStringLiteral("1.1"), recordText(1, 1)) + ", "
        + memberText(QStringLiteral("1.3"), recordText(1, 3)) + ", " + memberText(QStringLiteral("2.1"), recordText(2, 1));
    QTest::newRow("as saved, unchanged") << plain << int(Change::None);
    QTest::newRow("as saved, a record added between") << plain << int(Change::Add);
    QTest::newRow("as saved, a record removed") << plain << int(Change::Remove);
    QTest::newRow("as saved, a record renamed") << plain << int(Change::Rename);
    QTest::newRow("as saved, many records added") << plain << int(Change::AddMany);
    // The record's id is 1.1, so the save must rename the member "a" even though no record has
    // changed.
    QTest::newRow("member named other than its id")
        << memberText(QStringLiteral("a"), recordText(1, 1)) + ", " + memberText(QStringLiteral("1.3"), recordText(1, 3))
        << int(Change::None);
    // Here "a" holds 2.1 and "b" holds 1.1, so going through members and records side by side
    // would pair the wrong ones.
    QTest::newRow("names in the reverse order of the ids")
        << memberText(QStringLiteral("a"), recordText(2, 1)) + ", " + memberText(QStringLiteral("b"), recordText(1, 1))
        << int(Change::Add);
    // The record's JSON form has no "zzz", so the save must drop it. A matching name alone is not
    // enough to keep a held member.
    QTest::newRow("a member the record does not know")
        << memberText(QStringLiteral("1.1"), recordText(1, 1, R"(, "zzz": 1)")) << int(Change::None);
    QTest::newRow("an empty custom name")
        << memberText(QStringLiteral("1.1"), recordText(1, 1, R"(, "scriptCustomName": "")")) << int(Change::None);
    QTest::newRow("a wrong iso") << memberText(QStringLiteral("1.1"),
        recordText(1, 1, QByteArray(), R"({"iso": "x", "secsSinceEpoch": 1700000000})")) << int(Change::None);
    QTest::newRow("seconds as a string") << memberText(QStringLiteral("1.1"),
        recordText(1, 1, QByteArray(), R"({"iso": "2023-11-14T22:13:20Z", "secsSinceEpoch": "1700000000"})"))
                                         << int(Change::None);
    // 1.0 is the same number as 1 but spelled differently, and the saved text has to show the
    // record's form.
    QTest::newRow("an id as a whole double") << memberText(QStringLiteral("1.1"),
        R"({"createdAt": {"iso": "2023-11-14T22:13:20Z", "secsSinceEpoch": 1700000000}, "exerciseId": 1.0, )"
        R"("exerciseName": "E", "scriptId": 1, "scriptName": "S"})") << int(Change::Add);
    // The parser sorts these names in code point order, inserting them in
    // UTF-16 order: U+FF01 sorts after U+1F600's high surrogate.
    const QString fullwidth = units({0xff01});
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    // In code points U+FF01 comes before U+1F600. In UTF-16 the emoji begins with 0xD83D, which is
    // less than 0xFF01, so a built object has the two members the other way round and the save
    // must reorder them.
    QTest::newRow("names in code point order") << memberText(QStringLiteral("1.1-") + fullwidth,
        recordText(1, 1, R"(, "scriptCustomName": ")" + fullwidth.toUtf8() + "\""))
            + ", " + memberText(QStringLiteral("1.1-") + emoji,
                recordText(1, 1, R"(, "scriptCustomName": ")" + emoji.toUtf8() + "\""))
                                               << int(Change::Add);
}

// A save keeps what the held object holds already and writes the rest; the
// held object is then always the one the records give, member for member
// and in the same order, whatever the loaded file held.
void tst_ScriptsIndexWriter::heldObjectAfterChanges()
{
    QFETCH(QByteArray, members);
    QFETCH(int, change);
    const WarningsOff off;
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(BindleManager::scriptsLocation(dir.path())));
    const QString scriptsJs = BindleManager::scriptsJsLocation(dir.path());
    // The members stand on one line here, so even the rows called "as saved" match a save in their
    // object only, not in their bytes.
    QVERIFY(Bdl2Test::writeFile(scriptsJs, "globalThis.scriptsJs = \n{" + members + "};"));

    ScriptsJsParser index(dir.path(), true);
    // The first round saves over the object parsed from the file, the second over the one the
    // first save left behind.
    for (int round = 0; round < 2; ++round) {
        switch (Change(change)) {
        case Change::None:
            break;
        case Change::Add:
            // With the plain members, round 0 adds the new record 1.2 between 1.1 and 1.3. Round 1
            // gives 1.3, which exists already, so that record is replaced by one with other names.
            index.addExportedScriptInformation(record(1, 2 + round));
            break;
        case Change::Remove:
            // lastKey() needs a map that isn't empty. The one row that removes starts with three
            // records and loses 2.1, then 1.3, so 1.1 remains.
            index.removeExportedScriptInformation(index.getExportedScriptInformations().lastKey());
            break;
        case Change::Rename: {
            ExportedScriptInformation esi = index.getExportedScriptInformations().first();
            // The name isn't part of the id, so adding the copy replaces the record under its old
            // key. The script name "S" becomes "Sx" and then "Sxx".
            esi.script.name += QLatin1Char('x');
            index.addExportedScriptInformation(esi);
            break;
        }
        case Change::AddMany:
            // Adds 3.1 to 3.40 in the first round and 4.1 to 4.40 in the second, far more than the
            // three members held at the start. As text, 3.10 sorts before 3.2, so the order of
            // adding is not the order of the keys.
            for (int i = 0; i < 40; ++i)
                index.addExportedScriptInformation(record(3 + round, 1 + i));
            break;
        }
        index.save();
        const Records& records = index.getExportedScriptInformations();
        const QJsonObject expected = builtObject(records);
        // keys() follows the object's own order, so a misplaced or missing member shows up by name
        // before the whole objects are compared.
        QCOMPARE(index.get().keys(), expected.keys());
        QCOMPARE(index.get(), expected);
        QCOMPARE(Bdl2Test::contentOf(scriptsJs), "globalThis.scriptsJs = \n" + qtText(records) + ";");
    }
}

QTEST_GUILESS_MAIN(tst_ScriptsIndexWriter)
#include "tst_scriptsindexwriter.moc"
