/*
 * Checks how an ExportedScriptInformation record turns into JSON and back, and how its id,
 * equality and setters behave. Expected values come from a sample record kept in two matching
 * shapes, object and JSON; rows of bad or odd input are made by patching the JSON one. Date-times
 * are judged against Qt's own UTC and seconds conversions rather than against a second
 * hand-written encoder. The TZ variable is shared by the whole process: it is set before the first
 * test, changed by the random-instant test alone, and put back after every test row.
 */
#include "js_parser.h"
#include "record_form.h"
#include "testsupport.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>
#include <QtTest/QTest>

#include <ctime>
#include <limits>
#include <stdexcept>

using BindleManager::ExportedScriptInformation;
using UploadState = ExportedScriptInformation::UploadState;

// Both types travel through QTest columns and QFETCH inside a QVariant, which needs them declared
// as metatypes. The declarations have to stand outside a namespace and ahead of the first use in a
// column.
Q_DECLARE_METATYPE(ExportedScriptInformation)
Q_DECLARE_METATYPE(ExportedScriptInformation::UploadState)

namespace {

// Central European rules as a POSIX TZ string: needs no time zone database,
// has DST, and is never UTC, so local time differs visibly from UTC.
constexpr char centralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2021-03-04T05:06:07Z
constexpr qint64 sampleSecs = 1614834367;

// First and last instant that Qt::ISODate renders: 0001-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999Z.
constexpr qint64 firstIsoMSecs = -62135596800000LL;
// Both limits are inclusive and count milliseconds, so the rows can step over them by one:
// lastIsoMSecs + 1 is already 10000-01-01T00:00:00Z, which has no ISO text.
constexpr qint64 lastIsoMSecs = 253402300799999LL;

// Changes the zone for the whole process. The variable has to be set first, as tzset() reads it
// then; without that call the C library may go on using the rules it read earlier.
void setTimeZone(const QByteArray& tz)
{
    qputenv("TZ", tz);
    tzset();
}

// The pair a valid time stamp is written as. The text is in UTC, whole seconds and a trailing Z:
// 1614834367 gives "2021-03-04T05:06:07Z".
QJsonObject createdAtJson(qint64 secs)
{
    return QJsonObject{{QStringLiteral("iso"), QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(Qt::ISODate)},
        {QStringLiteral("secsSinceEpoch"), secs}};
}

// An invalid QDateTime counts its seconds from local midnight of 1970-01-01,
// so the number depends on the time zone.
QJsonObject invalidCreatedAtJson()
{
    // Computed at the moment of the call, under the zone then in force, so expected and actual
    // values have to be made in the same zone. The text of an invalid QDateTime is empty.
    return QJsonObject{
        {QStringLiteral("iso"), QString()}, {QStringLiteral("secsSinceEpoch"), QDateTime().toSecsSinceEpoch()}};
}

// The JSON counterpart of sampleRecord(); a change to one needs the same change in the other. It
// has no "scriptCustomName", because an empty custom name is left out of the output.
QJsonObject sampleRecordJson()
{
    return QJsonObject{{QStringLiteral("createdAt"), createdAtJson(sampleSecs)}, {QStringLiteral("exerciseId"), 3},
        {QStringLiteral("exerciseName"), QStringLiteral("Exercise")}, {QStringLiteral("scriptId"), 7},
        {QStringLiteral("scriptName"), QStringLiteral("Script")}};
}

// The sample record with the members of the JSON object text `patch` set and
// the members `removed` taken out.
QJsonValue patchedRecord(const QByteArray& patch, const QStringList& removed = {})
{
    // A patched member replaces the old one as a whole and is not merged into it: {"createdAt":
    // {}} leaves a createdAt without "iso" and without seconds. Rows on missing parts of the time
    // stamp rely on that.
    return Bdl2Test::patched(sampleRecordJson(), patch, removed);
}

// A valid record whose state fields keep their defaults: local, upload state unknown, no server
// time. Its createdAt is in local time, so writing it already needs a conversion to UTC.
ExportedScriptInformation sampleRecord()
{
    ExportedScriptInformation esi;
    esi.createdAt = QDateTime::fromSecsSinceEpoch(sampleSecs);
    esi.exercise = {3, QStringLiteral("Exercise")};
    esi.script = {7, QStringLiteral("Script"), QString()};
    return esi;
}

// Gets the encoding of one date-time by writing a whole record. If createdAt were missing or no
// object, the result would be an empty object, which encodingMismatch() reports through its member
// count.
QJsonObject createdAtOf(const QDateTime& dt)
{
    ExportedScriptInformation esi = sampleRecord();
    esi.createdAt = dt;
    return esi.toJson().toObject().value(QStringLiteral("createdAt")).toObject();
}

// The milliseconds are included because the ISO text alone cannot tell instants apart where Qt
// renders none, as for an invalid date-time or a year beyond 9999.
QString describe(const QDateTime& dt)
{
    return QStringLiteral("%1 (timeSpec %2, msecs %3)")
        .arg(dt.toString(Qt::ISODateWithMs))
        .arg(int(dt.timeSpec()))
        .arg(dt.toMSecsSinceEpoch());
}

// Where toJson()'s date-time encoding of dt differs from the one Qt's own
// conversions give, a description of the difference; empty where they agree.
QString encodingMismatch(const QDateTime& dt)
{
    // Qt supplies both expected halves, and they are derived separately. The fallback passed to
    // toInteger() stands in when the seconds are absent or no whole number, so such output shows
    // up as a difference instead of passing for 0. The size check also refuses members beyond the
    // two.
    const QJsonObject json = createdAtOf(dt);
    const QString expectedIso = dt.toUTC().toString(Qt::ISODate);
    const qint64 expectedSecs = dt.toSecsSinceEpoch();
    const QString iso = json.value(QStringLiteral("iso")).toString();
    const qint64 secs = json.value(QStringLiteral("secsSinceEpoch")).toInteger(-424242);
    if (iso == expectedIso && secs == expectedSecs && json.size() == 2)
        return QString();
    // All five values go into one arg() call, which fills the places in a single pass; a percent
    // sign inside a value is therefore not taken for a placeholder.
    return QStringLiteral("%1: got %2 / %3, expected %4 / %5")
        .arg(describe(dt), iso, QString::number(secs), expectedIso, QString::number(expectedSecs));
}

} // namespace

// Qt Test runs the private slots as tests in the order of their declaration. A slot whose name
// ends in _data is called first and fills the table that its namesake reads row by row, so the two
// names have to stay paired, and the column names have to match the QFETCH names.
class tst_ExportedScriptInformation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void defaults();
    void id_data();
    void id();
    void toJsonMembers_data();
    void toJsonMembers();
    void toJsonLeavesOutStateFields();

    void fromJsonReads_data();
    void fromJsonReads();
    void fromJsonRejects_data();
    void fromJsonRejects();
    void fromJsonLocalAndUploadState_data();
    void fromJsonLocalAndUploadState();
    void roundTripDropsMillisecondsAndReturnsLocalTime_data();
    void roundTripDropsMillisecondsAndReturnsLocalTime();

    void encodingMatchesQt_data();
    void encodingMatchesQt();
    void encodingMatchesQtForRandomInstants_data();
    void encodingMatchesQtForRandomInstants();

    void equality_data();
    void equality();
    void localAndUploadedSetters();
};

// Runs once, ahead of every data function, so rows built with Qt::LocalTime are already made under
// the Central European rules.
void tst_ExportedScriptInformation::initTestCase()
{
    setTimeZone(centralEurope);
}

// Runs after each row, also after one that failed, so a zone set by
// encodingMatchesQtForRandomInstants() does not leak into the tests that follow it.
void tst_ExportedScriptInformation::cleanup()
{
    setTimeZone(centralEurope);
}

// A fresh record counts as local although it has no creation time, and its upload state is
// unknown, which is a different value from not uploaded. Its id "0.0" is well formed, yet
// fromJson() refuses ids of 0.
void tst_ExportedScriptInformation::defaults()
{
    const ExportedScriptInformation esi;
    QVERIFY(esi.createdAt.isNull());
    QVERIFY(esi.createdAtServer.isNull());
    QCOMPARE(esi.exercise.id, 0);
    QCOMPARE(esi.script.id, 0);
    QVERIFY(esi.exercise.name.isEmpty());
    QVERIFY(esi.script.name.isEmpty());
    QVERIFY(esi.script.customName.isEmpty());
    QCOMPARE(esi.local, true);
    QCOMPARE(esi.uploaded, UploadState::BdlUnknownUploadState);
    QCOMPARE(esi.id(), QStringLiteral("0.0"));
}

// The id is the exercise id, a dot and the script id, followed by a hyphen and the custom name
// only where that is not empty.
void tst_ExportedScriptInformation::id_data()
{
    QTest::addColumn<int>("exerciseId");
    QTest::addColumn<int>("scriptId");
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << 3 << 7 << QString() << QStringLiteral("3.7");
    QTest::newRow("custom name") << 3 << 7 << QStringLiteral("intro") << QStringLiteral("3.7-intro");
    QTest::newRow("multi-digit") << 12 << 105 << QString() << QStringLiteral("12.105");
    QTest::newRow("negative exercise") << -1 << 7 << QString() << QStringLiteral("-1.7");
    QTest::newRow("negative script") << 3 << -7 << QString() << QStringLiteral("3.-7");
    QTest::newRow("int extremes") << int(std::numeric_limits<int>::min()) << std::numeric_limits<int>::max()
                                  << QString() << QStringLiteral("-2147483648.2147483647");
    // The longest numeric part possible: each id takes 11 characters with its sign, so with the
    // dot, the hyphen and a one-letter name the id has 25.
    QTest::newRow("longest ids") << int(std::numeric_limits<int>::min()) << int(std::numeric_limits<int>::min())
                                 << QStringLiteral("x") << QStringLiteral("-2147483648.-2147483648-x");
    // Placeholders in the custom name stay as they are: it is substituted last.
    QTest::newRow("percent digit") << 3 << 7 << QStringLiteral("%1") << QStringLiteral("3.7-%1");
    QTest::newRow("percent sequence") << 3 << 7 << QStringLiteral("a%2b%3%%9") << QStringLiteral("3.7-a%2b%3%%9");
    // Nothing in the custom name is escaped, so an id can hold more hyphens and dots than its own
    // separators; here "-.x" gives "3.7--.x".
    QTest::newRow("hyphen and dot") << 3 << 7 << QStringLiteral("-.x") << QStringLiteral("3.7--.x");
    QTest::newRow("non-ASCII") << 3 << 7 << QStringLiteral("Übung 日本") << QStringLiteral("3.7-Übung 日本");
}

void tst_ExportedScriptInformation::id()
{
    QFETCH(int, exerciseId);
    QFETCH(int, scriptId);
    QFETCH(QString, customName);
    QFETCH(QString, expected);

    ExportedScriptInformation esi;
    esi.exercise.id = exerciseId;
    esi.script.id = scriptId;
    esi.script.customName = customName;
    QCOMPARE(esi.id(), expected);
}

// Whole objects are compared, so the rows also fix what must not be written: the first has no
// "scriptCustomName" member at all, rather than an empty one.
void tst_ExportedScriptInformation::toJsonMembers_data()
{
    QTest::addColumn<ExportedScriptInformation>("record");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("without custom name") << sampleRecord() << sampleRecordJson();

    ExportedScriptInformation custom = sampleRecord();
    custom.script.customName = QStringLiteral("intro");
    QJsonObject customJson = sampleRecordJson();
    customJson.insert(QStringLiteral("scriptCustomName"), QStringLiteral("intro"));
    QTest::newRow("with custom name") << custom << customJson;

    // Never validated: a record that fromJson() would refuse is written as it is.
    ExportedScriptInformation empty;
    // An invalid createdAt is still written as an object with an empty "iso", and the zero ids and
    // empty names stay in. Only the empty custom name is dropped.
    QTest::newRow("default record") << empty
                                    << QJsonObject{{QStringLiteral("createdAt"), invalidCreatedAtJson()},
                                           {QStringLiteral("exerciseId"), 0},
                                           {QStringLiteral("exerciseName"), QString()}, {QStringLiteral("scriptId"), 0},
                                           {QStringLiteral("scriptName"), QString()}};
}

void tst_ExportedScriptInformation::toJsonMembers()
{
    QFETCH(ExportedScriptInformation, record);
    QFETCH(QJsonObject, expected);

    const QJsonValue json = record.toJson();
    QVERIFY(json.isObject());
    // The keys are compared ahead of the objects so that a failure names the member that differs.
    // QJsonObject returns its keys sorted, so the order in which they were inserted does not
    // matter.
    QCOMPARE(json.toObject().keys(), expected.keys());
    QCOMPARE(json.toObject(), expected);
    QCOMPARE(json.toObject().value(QStringLiteral("createdAt")).toObject().keys(),
        BindleManager::recordTimeJsonMembers());
    // The record form's members, the custom name only where there is one.
    QStringList members = BindleManager::recordJsonMembers();
    if (record.script.customName.isEmpty())
        members.removeOne(QStringLiteral("scriptCustomName"));
    // As keys() is sorted, this comparison and the one for the time stamp's members also require
    // the library's two member lists to be in sorted order.
    QCOMPARE(json.toObject().keys(), members);
}

// Server time, local flag and upload state exist in the object only. They come back through the
// arguments of fromJson(), so changing them must not alter the JSON.
void tst_ExportedScriptInformation::toJsonLeavesOutStateFields()
{
    const QJsonValue reference = sampleRecord().toJson();

    ExportedScriptInformation esi = sampleRecord();
    esi.createdAtServer = QDateTime::fromSecsSinceEpoch(sampleSecs + 100);
    esi.local = false;
    esi.uploaded = UploadState::BdlAlreadyUploaded;
    QCOMPARE(esi.toJson(), reference);

    // A record read as not local has no createdAt, and writes it as such.
    const ExportedScriptInformation remote
        = ExportedScriptInformation::fromJson(sampleRecordJson(), false, UploadState::BdlAlreadyUploaded);
    // With local false and the state already uploaded, fromJson() puts the time into
    // createdAtServer. toJson() does not write that field, so the original stamp is absent from
    // the output.
    QCOMPARE(remote.toJson().toObject().value(QStringLiteral("createdAt")).toObject(), invalidCreatedAtJson());
}

// Input that departs from the written form and is accepted all the same. The expected seconds are
// compared after reading and once more after writing the record back.
void tst_ExportedScriptInformation::fromJsonReads_data()
{
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<QString>("expectedId");
    QTest::addColumn<QString>("expectedCustomName");
    QTest::addColumn<qint64>("expectedSecs");

    const QString sampleId = QStringLiteral("3.7");
    QTest::newRow("sample") << patchedRecord("{}") << sampleId << QString() << sampleSecs;
    QTest::newRow("custom name") << patchedRecord(R"({"scriptCustomName": "intro"})") << QStringLiteral("3.7-intro")
                                 << QStringLiteral("intro") << sampleSecs;
    QTest::newRow("empty custom name") << patchedRecord(R"({"scriptCustomName": ""})") << sampleId << QString()
                                       << sampleSecs;
    // A custom name of the wrong type counts as no custom name. The script and exercise names are
    // stricter: there a wrong type fails the whole record.
    QTest::newRow("custom name a number")
        << patchedRecord(R"({"scriptCustomName": 5})") << sampleId << QString() << sampleSecs;
    QTest::newRow("custom name null") << patchedRecord(R"({"scriptCustomName": null})") << sampleId << QString()
                                      << sampleSecs;
    // What counts is the value, not the spelling: 3.0 and 7e0 are whole numbers and pass, while
    // 5.5 is refused as an id in fromJsonRejects_data().
    QTest::newRow("ids as whole doubles")
        << patchedRecord(R"({"exerciseId": 3.0, "scriptId": 7e0})") << sampleId << QString() << sampleSecs;
    // The greatest int still passes; one more, 2147483648, is among the rejected rows.
    QTest::newRow("greatest ids") << patchedRecord(R"({"exerciseId": 2147483647, "scriptId": 2147483647})")
                                  << QStringLiteral("2147483647.2147483647") << QString() << sampleSecs;
    // Members the reader does not take are ignored and not kept: written back, the record has its
    // usual five members.
    QTest::newRow("extra members") << patchedRecord(R"({"extra": [1, 2], "createdAtServer": 5, "local": false})")
                                   << sampleId << QString() << sampleSecs;
    // Only the seconds decide the instant. The contradicting text is not compared with them, and
    // the record is written back with the text that belongs to the seconds.
    QTest::newRow("wrong iso") << patchedRecord(R"({"createdAt": {"iso": "1999-01-01T00:00:00Z",
                                                                 "secsSinceEpoch": 1614834367}})")
                               << sampleId << QString() << sampleSecs;
    QTest::newRow("iso missing") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": 1614834367}})") << sampleId
                                 << QString() << sampleSecs;
    QTest::newRow("iso not a string") << patchedRecord(R"({"createdAt": {"iso": 5, "secsSinceEpoch": 1614834367}})")
                                      << sampleId << QString() << sampleSecs;
    // Negative seconds are ordinary instants before 1970: -86401 is 1969-12-30T23:59:59Z.
    QTest::newRow("negative secs") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": -86401}})") << sampleId
                                   << QString() << qint64(-86401);
    // One second before the first instant that has an ISO text. The record is read and written
    // with its seconds intact, but with an empty "iso".
    QTest::newRow("before year 1") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": -62135596801}})") << sampleId
                                   << QString() << qint64(-62135596801);
    // Zero is a valid time, unlike a zero id, so the reader must not take 0 to mean that the
    // seconds are missing.
    QTest::newRow("epoch") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": 0}})") << sampleId << QString()
                           << qint64(0);
    // Qt's variant conversion decides what counts as a number of seconds.
    QTest::newRow("secs as digit text") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": "1614834367"}})")
                                        << sampleId << QString() << sampleSecs;
    // The fraction is rounded, not cut off: 1614834366.6 becomes 1614834367.
    QTest::newRow("secs with fraction") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": 1614834366.6}})")
                                        << sampleId << QString() << sampleSecs;
}

void tst_ExportedScriptInformation::fromJsonReads()
{
    QFETCH(QJsonValue, input);
    QFETCH(QString, expectedId);
    QFETCH(QString, expectedCustomName);
    QFETCH(qint64, expectedSecs);

    // Read as local, so that the time lands in createdAt, where the checks below look for it.
    const ExportedScriptInformation esi
        = ExportedScriptInformation::fromJson(input, true, UploadState::BdlUnknownUploadState);
    QCOMPARE(esi.id(), expectedId);
    QCOMPARE(esi.script.customName, expectedCustomName);
    QCOMPARE(esi.script.name, QStringLiteral("Script"));
    QCOMPARE(esi.exercise.name, QStringLiteral("Exercise"));
    QCOMPARE(esi.createdAt.toSecsSinceEpoch(), expectedSecs);

    // Written back in the canonical form: the right "iso", no extra members,
    // the custom name only where there is one.
    const QJsonObject written = esi.toJson().toObject();
    QCOMPARE(written.value(QStringLiteral("createdAt")).toObject(), createdAtJson(expectedSecs));
    QCOMPARE(written.contains(QStringLiteral("scriptCustomName")), !expectedCustomName.isEmpty());
    // Five members are always there; the custom name is the sixth.
    QCOMPARE(written.size(), expectedCustomName.isEmpty() ? 5 : 6);
    // What the reader reads, the record form finds no fault in.
    QCOMPARE(BindleManager::recordJsonFault(input), QString());
}

// Three messages cover all the rows: no usable number of seconds, a number that QDateTime cannot
// hold, and an id or name that is absent or unfit. The last one does not say which of the four is
// at fault.
void tst_ExportedScriptInformation::fromJsonRejects_data()
{
    QTest::addColumn<QJsonValue>("input");
    QTest::addColumn<QString>("message");

    const QString noK = QStringLiteral("jsonToDateTime: !k");
    const QString invalid = QStringLiteral("jsonToDateTime: !ret.isValid()");
    const QString missing = QStringLiteral("one or more of (script id / script name / exc id / exc name) missing");

    // A value that is no object fails with the message of a missing time stamp, just as an empty
    // object does; there is no separate message for the wrong type.
    QTest::newRow("array") << QJsonValue(QJsonArray{sampleRecordJson()}) << noK;
    QTest::newRow("string") << QJsonValue(QStringLiteral("3.7")) << noK;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << noK;
    QTest::newRow("empty object") << QJsonValue(QJsonObject()) << noK;
    QTest::newRow("createdAt missing") << patchedRecord("{}", {QStringLiteral("createdAt")}) << noK;
    QTest::newRow("createdAt a number") << patchedRecord(R"({"createdAt": 1614834367})") << noK;
    QTest::newRow("createdAt an array") << patchedRecord(R"({"createdAt": [1614834367]})") << noK;
    QTest::newRow("createdAt empty") << patchedRecord(R"({"createdAt": {}})") << noK;
    QTest::newRow("createdAt iso only") << patchedRecord(R"({"createdAt": {"iso": "2021-03-04T05:06:07Z"}})") << noK;
    QTest::newRow("secs null") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": null}})") << noK;
    QTest::newRow("secs text") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": "soon"}})") << noK;
    // As text a negative number is refused, although the plain number -86401 is read.
    QTest::newRow("secs negative text") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": "-5"}})") << noK;
    QTest::newRow("secs an object") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": {}}})") << noK;
    // 1e17 seconds fit into 64 bits, but as milliseconds they are 1e20, above the limit of about
    // 9.2e18. The conversion to a number succeeds and the date-time made from it is invalid.
    QTest::newRow("secs beyond QDateTime") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": 1e17}})") << invalid;
    // 1e20 is too large for a 64-bit integer even as seconds, and still gets the message for an
    // invalid date-time rather than the one for a missing number.
    QTest::newRow("secs beyond 64 bits") << patchedRecord(R"({"createdAt": {"secsSinceEpoch": 1e20}})") << invalid;

    QTest::newRow("scriptId missing") << patchedRecord("{}", {QStringLiteral("scriptId")}) << missing;
    // An id has to be at least 1; 0 and negative numbers are reported as missing.
    QTest::newRow("scriptId 0") << patchedRecord(R"({"scriptId": 0})") << missing;
    QTest::newRow("scriptId negative") << patchedRecord(R"({"scriptId": -7})") << missing;
    // Ids are not converted from text, unlike the seconds, where a string of digits is accepted.
    QTest::newRow("scriptId text") << patchedRecord(R"({"scriptId": "5"})") << missing;
    QTest::newRow("scriptId fraction") << patchedRecord(R"({"scriptId": 5.5})") << missing;
    QTest::newRow("scriptId beyond int") << patchedRecord(R"({"scriptId": 2147483648})") << missing;
    QTest::newRow("scriptId true") << patchedRecord(R"({"scriptId": true})") << missing;
    QTest::newRow("scriptName missing") << patchedRecord("{}", {QStringLiteral("scriptName")}) << missing;
    QTest::newRow("scriptName empty") << patchedRecord(R"({"scriptName": ""})") << missing;
    QTest::newRow("scriptName a number") << patchedRecord(R"({"scriptName": 7})") << missing;
    QTest::newRow("exerciseId 0") << patchedRecord(R"({"exerciseId": 0})") << missing;
    QTest::newRow("exerciseId text") << patchedRecord(R"({"exerciseId": "3"})") << missing;
    QTest::newRow("exerciseName empty") << patchedRecord(R"({"exerciseName": ""})") << missing;
    QTest::newRow("exerciseName null") << patchedRecord(R"({"exerciseName": null})") << missing;

    // The time stamp is checked before anything else.
    const QStringList allButCreatedAt{QStringLiteral("exerciseId"), QStringLiteral("exerciseName"),
        QStringLiteral("scriptId"), QStringLiteral("scriptName")};
    QTest::newRow("only ids missing") << patchedRecord("{}", allButCreatedAt) << missing;
    // Both faults are present here, and the message of the time stamp wins.
    QTest::newRow("ids and createdAt missing")
        << patchedRecord("{}", allButCreatedAt + QStringList{QStringLiteral("createdAt")}) << noK;
    QTest::newRow("ids missing, secs beyond QDateTime")
        << patchedRecord(R"({"createdAt": {"secsSinceEpoch": 1e17}})", allButCreatedAt) << invalid;
}

// Puts each bad value to three users of the same rules: fromJson(), recordJsonFault() and the
// loading of a whole index. All of them have to refuse it, and the first and last with the same
// text.
void tst_ExportedScriptInformation::fromJsonRejects()
{
    QFETCH(QJsonValue, input);
    QFETCH(QString, message);

    QCOMPARE(Bdl2Test::thrown([&] {
        ExportedScriptInformation::fromJson(input, true, UploadState::BdlUnknownUploadState);
    }).message,
        message);
    // What the reader refuses, the record form names a fault of.
    QVERIFY(!BindleManager::recordJsonFault(input).isEmpty());

    // In a scripts index the same value fails the load with the same message,
    // as a ScriptsJsRecordError that names its member, sound members around it.
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(BindleManager::scriptsLocation(dir.path())));
    // The member's name differs from the id inside the record and is not plain ASCII, so the test
    // shows that the error carries the key as it stands in the file.
    const QString member = QStringLiteral("3.7 Übung");
    // QJsonObject sorts its keys, so the faulty member is written between "1.1" and "9.9": the
    // loader has read a sound record before it and has another one after it.
    const QJsonObject index{
        {QStringLiteral("1.1"), sampleRecordJson()}, {member, input}, {QStringLiteral("9.9"), sampleRecordJson()}};
    QVERIFY(Bdl2Test::writeFile(BindleManager::scriptsJsLocation(dir.path()),
        "globalThis.scriptsJs = \n" + QJsonDocument(index).toJson() + ";"));
    const Bdl2Test::LogCapture quiet;
    try {
        const BindleManager::ScriptsJsParser loaded(dir.path(), true);
        QFAIL("the index loaded");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), message);
        // The exception is caught by its base class and then cast. A plain runtime_error with the
        // right message thus fails the check below instead of passing unnoticed, and member() is
        // not called on a null pointer.
        const auto* recordError = dynamic_cast<const BindleManager::ScriptsJsRecordError*>(&e);
        QVERIFY(recordError);
        QCOMPARE(recordError->member(), member);
    }
}

// Two flags times three states give six rows. The two arguments are independent of each other, and
// no combination is refused.
void tst_ExportedScriptInformation::fromJsonLocalAndUploadState_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<UploadState>("uploadState");

    for (const bool local : {true, false}) {
        for (const UploadState state :
            {UploadState::BdlUnknownUploadState, UploadState::BdlNotUploaded, UploadState::BdlAlreadyUploaded}) {
            QTest::addRow("local %d, state %d", int(local), int(state)) << local << state;
        }
    }
}

void tst_ExportedScriptInformation::fromJsonLocalAndUploadState()
{
    QFETCH(bool, local);
    QFETCH(UploadState, uploadState);

    const ExportedScriptInformation esi = ExportedScriptInformation::fromJson(sampleRecordJson(), local, uploadState);
    QCOMPARE(esi.local, local);
    QCOMPARE(esi.uploaded, uploadState);
    const QDateTime expected = QDateTime::fromSecsSinceEpoch(sampleSecs);
    // The one time stamp in the JSON goes to createdAt if the record is local and to
    // createdAtServer if it is already uploaded. With both, the two fields are equal; with
    // neither, the record keeps no time at all.
    QCOMPARE(esi.createdAt, local ? expected : QDateTime());
    QCOMPARE(esi.createdAtServer, uploadState == UploadState::BdlAlreadyUploaded ? expected : QDateTime());

    // Whatever the arguments, the time stamp is required and must convert.
    QJsonValue broken = patchedRecord(R"({"createdAt": {"secsSinceEpoch": null}})");
    QCOMPARE(Bdl2Test::thrown([&] { ExportedScriptInformation::fromJson(broken, local, uploadState); }).message,
        QStringLiteral("jsonToDateTime: !k"));
}

void tst_ExportedScriptInformation::roundTripDropsMillisecondsAndReturnsLocalTime_data()
{
    QTest::addColumn<QDateTime>("createdAt");
    QTest::addColumn<qint64>("expectedMSecs");
    QTest::addColumn<int>("expectedOffset");

    // Central European summer time is UTC+2, winter time UTC+1.
    QTest::newRow("UTC, summer") << QDateTime(QDate(2021, 7, 1), QTime(12, 34, 56, 789), Qt::UTC)
                                 << qint64(1625142896000) << 7200;
    // 05:00:01.999 at five hours behind UTC is 10:00:01.999Z, or 1609495201 in whole seconds. It
    // comes back as 11:00:01 local winter time; the original offset is not kept.
    QTest::newRow("offset, winter") << QDateTime(QDate(2021, 1, 1), QTime(5, 0, 1, 999), Qt::OffsetFromUTC, -18000)
                                    << qint64(1609495201000) << 3600;
    // The same instant as the first row apart from its milliseconds: 14:34:56 in summer time is
    // 12:34:56Z.
    QTest::newRow("local, summer") << QDateTime(QDate(2021, 7, 1), QTime(14, 34, 56, 1), Qt::LocalTime)
                                   << qint64(1625142896000) << 7200;
    // Whole seconds as Qt counts them: towards zero, also before the epoch.
    QTest::newRow("before epoch") << QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC) << qint64(-1000) << 3600;
    // -999 ms divided by 1000 gives 0, so the time moves forward to the epoch. Rounding down would
    // give -1000 ms.
    QTest::newRow("just before epoch") << QDateTime::fromMSecsSinceEpoch(-999, Qt::UTC) << qint64(0) << 3600;
}

void tst_ExportedScriptInformation::roundTripDropsMillisecondsAndReturnsLocalTime()
{
    QFETCH(QDateTime, createdAt);
    QFETCH(qint64, expectedMSecs);
    QFETCH(int, expectedOffset);

    ExportedScriptInformation esi = sampleRecord();
    esi.createdAt = createdAt;
    const ExportedScriptInformation back
        = ExportedScriptInformation::fromJson(esi.toJson(), true, UploadState::BdlUnknownUploadState);
    QCOMPARE(back.createdAt.toMSecsSinceEpoch(), expectedMSecs);
    QCOMPARE(back.createdAt.time().msec(), 0);
    // Where the time was given in UTC or with a fixed offset, it still returns as local time, with
    // the offset the zone's rules give for that instant.
    QCOMPARE(back.createdAt.timeSpec(), Qt::LocalTime);
    QCOMPARE(back.createdAt.offsetFromUtc(), expectedOffset);
}

void tst_ExportedScriptInformation::encodingMatchesQt_data()
{
    QTest::addColumn<QDateTime>("dt");

    QTest::newRow("invalid") << QDateTime();
    QTest::newRow("epoch") << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    // Before the epoch the two halves of a stamp can name different seconds. At -999 ms the text
    // drops the milliseconds of 23:59:59.001 and reads 1969-12-31T23:59:59Z, while the seconds are
    // cut towards zero and give 0. At -1000 ms both agree on -1.
    for (const qint64 ms : {-1LL, -500LL, -999LL, -1000LL, -1001LL, -86399999LL, -86400001LL, 1LL, 999LL})
        QTest::addRow("epoch %+lld ms", ms) << QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);

    QTest::newRow("year 1 first") << QDateTime::fromMSecsSinceEpoch(firstIsoMSecs, Qt::UTC);
    QTest::newRow("year 1 first + 1 ms") << QDateTime::fromMSecsSinceEpoch(firstIsoMSecs + 1, Qt::UTC);
    QTest::newRow("year 0 last") << QDateTime::fromMSecsSinceEpoch(firstIsoMSecs - 1, Qt::UTC);
    QTest::newRow("year 0 last second") << QDateTime::fromMSecsSinceEpoch(firstIsoMSecs - 1000, Qt::UTC);
    // QDate has no year 0: the year before 1 is numbered -1. That is the ISO year 0 the row is
    // named after, and it has no ISO text.
    QTest::newRow("year 0 first") << QDateTime(QDate(-1, 1, 1), QTime(0, 0), Qt::UTC);
    QTest::newRow("year 9999 last") << QDateTime::fromMSecsSinceEpoch(lastIsoMSecs, Qt::UTC);
    QTest::newRow("year 9999 last second") << QDateTime::fromMSecsSinceEpoch(lastIsoMSecs - 999, Qt::UTC);
    QTest::newRow("year 10000 first") << QDateTime::fromMSecsSinceEpoch(lastIsoMSecs + 1, Qt::UTC);
    QTest::newRow("far past") << QDateTime(QDate(-4713, 1, 1), QTime(12, 0), Qt::UTC);
    // Far outside the ISO range the text is empty, but the seconds still have to be exact.
    QTest::newRow("far future") << QDateTime(QDate(2000000, 6, 1), QTime(12, 0), Qt::UTC);

    // The UTC date decides, not the date the QDateTime shows.
    QTest::newRow("offset: shows year 1, UTC year 0")
        << QDateTime(QDate(1, 1, 1), QTime(0, 30), Qt::OffsetFromUTC, 3600);
    // 23:30 at one hour behind UTC is 00:30Z on the next day, 0001-01-01, so this one has a text
    // although its own date lies outside the range.
    QTest::newRow("offset: shows year 0, UTC year 1")
        << QDateTime(QDate(-1, 12, 31), QTime(23, 30), Qt::OffsetFromUTC, -3600);
    QTest::newRow("offset: shows year 9999, UTC year 10000")
        << QDateTime(QDate(9999, 12, 31), QTime(23, 30), Qt::OffsetFromUTC, -3600);
    // Half past midnight at one hour ahead of UTC is still 9999-12-31T23:30:00Z, inside the range.
    QTest::newRow("offset: shows year 10000, UTC year 9999")
        << QDateTime(QDate(10000, 1, 1), QTime(0, 30), Qt::OffsetFromUTC, 3600);
    // Large offsets move the UTC date: this is 2020-12-31T10:00:00Z, and the next row ends up on
    // 2021-01-01.
    QTest::newRow("offset +14h") << QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::OffsetFromUTC, 14 * 3600);
    QTest::newRow("offset -12h, ms") << QDateTime(
        QDate(2020, 12, 31), QTime(23, 59, 59, 999), Qt::OffsetFromUTC, -12 * 3600);
    // An offset need not be whole minutes: with 3601 seconds the UTC time is 22:59:59 on the last
    // day of 1899.
    QTest::newRow("offset odd seconds") << QDateTime(QDate(1900, 1, 1), QTime(0, 0), Qt::OffsetFromUTC, 3601);
    QTest::newRow("local: year 1, UTC year 0") << QDateTime(QDate(1, 1, 1), QTime(0, 30), Qt::LocalTime);
    QTest::newRow("local: year 9999 last") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime);

    // Years divisible by 100 are leap years only if 400 divides them too. 1600 and 2000 have a 29
    // February, 1900 and 2100 do not, and these rows lie on the days where a wrong rule would
    // show.
    QTest::newRow("leap day 2000") << QDateTime(QDate(2000, 2, 29), QTime(23, 59, 59), Qt::UTC);
    QTest::newRow("1900 not leap") << QDateTime(QDate(1900, 3, 1), QTime(0, 0), Qt::UTC);
    QTest::newRow("leap day 1600") << QDateTime(QDate(1600, 2, 29), QTime(12, 0), Qt::UTC);
    QTest::newRow("2100 not leap") << QDateTime(QDate(2100, 2, 28), QTime(23, 59, 59, 999), Qt::UTC);
    // One more than the greatest signed 32-bit number: 2038-01-19T03:14:08Z.
    QTest::newRow("time_t 32-bit overflow") << QDateTime::fromSecsSinceEpoch(2147483648LL, Qt::UTC);

    // Central European DST changes of 2021: 28 March 01:00Z, 31 October 01:00Z.
    for (const qint64 change : {1616893200000LL, 1635642000000LL}) {
        // In autumn the repeated hour runs from one hour before the change to one hour after it.
        // The outer steps are the last millisecond before it, -3600001, its own last millisecond,
        // 3599999, and the first one after it, 3600000. Rows made from instants are unambiguous
        // even where the clock shows the same time twice.
        for (const qint64 delta : {-3600001LL, -1LL, 0LL, 1LL, 3599999LL, 3600000LL}) {
            QTest::addRow("DST change %lld %+lld ms, local", change, delta)
                << QDateTime::fromMSecsSinceEpoch(change + delta, Qt::LocalTime);
        }
    }
    // Wall-clock times in the spring gap and in the doubled autumn hour.
    QTest::newRow("local: spring gap") << QDateTime(QDate(2021, 3, 28), QTime(2, 30), Qt::LocalTime);
    QTest::newRow("local: before gap") << QDateTime(QDate(2021, 3, 28), QTime(1, 59, 59, 999), Qt::LocalTime);
    // One millisecond after the row before it, although the clock jumps from 01:59:59.999 to
    // 03:00: both lie at 01:00Z.
    QTest::newRow("local: after gap") << QDateTime(QDate(2021, 3, 28), QTime(3, 0), Qt::LocalTime);
    // 02:30 occurs twice on this day. The expected text and seconds come from the same QDateTime,
    // so the row holds whichever of the two Qt chooses.
    QTest::newRow("local: doubled hour") << QDateTime(QDate(2021, 10, 31), QTime(2, 30), Qt::LocalTime);
    QTest::newRow("local: end of doubled hour") << QDateTime(QDate(2021, 10, 31), QTime(2, 59, 59, 999), Qt::LocalTime);
    // 22:59:59.500Z, or -3600500 ms: the text says 22:59:59 while the seconds, cut towards zero,
    // are -3600.
    QTest::newRow("local: before epoch, winter")
        << QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 500), Qt::LocalTime);
}

void tst_ExportedScriptInformation::encodingMatchesQt()
{
    QFETCH(QDateTime, dt);

    const QString mismatch = encodingMismatch(dt);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// The rows hold only the rules; the zone itself is switched in the test. In POSIX notation the
// sign is reversed, so -12 means twelve hours ahead of UTC.
void tst_ExportedScriptInformation::encodingMatchesQtForRandomInstants_data()
{
    QTest::addColumn<QByteArray>("tz");

    QTest::newRow("UTC") << QByteArray("UTC0");
    QTest::newRow("Central Europe") << QByteArray(centralEurope);
    // Southern summer time starts in September and ends in April, so it spans the turn of the
    // year.
    QTest::newRow("New Zealand") << QByteArray("NZST-12NZDT,M9.5.0,M4.1.0/3");
    // Three and a half hours behind UTC, which covers a negative offset that is not a whole number
    // of hours.
    QTest::newRow("Newfoundland") << QByteArray("NST3:30NDT,M3.2.0,M11.1.0");
}

void tst_ExportedScriptInformation::encodingMatchesQtForRandomInstants()
{
    QFETCH(QByteArray, tz);
    setTimeZone(tz);

    // The seed is fixed, so each run draws the same instants and a mismatch can be reproduced.
    // Adding or reordering draws in the loop changes all the later ones.
    QRandomGenerator random(20261220);
    // Held in 64 bits because the products are large: 36525 days, a hundred years of 365.25 days,
    // are about 3.2e12 ms, far beyond an int.
    constexpr qint64 day = 86400000;
    QStringList mismatches;
    // Collects differences instead of stopping at the first, so the final message can tell a
    // single odd instant from a general fault.
    auto check = [&mismatches](const QDateTime& dt) {
        const QString mismatch = encodingMismatch(dt);
        if (!mismatch.isEmpty())
            mismatches << mismatch;
    };
    for (int i = 0; i < 3000; ++i) {
        // Half over the whole range Qt::ISODate renders (and a little beyond),
        // half within a century of the epoch, where real time stamps lie.
        const qint64 msecs = i % 2 == 0 ? random.bounded(firstIsoMSecs - 2 * day, lastIsoMSecs + 2 * day)
                                        : random.bounded(-36525 * day, 36525 * day);
        // The upper limit of bounded() is exclusive; the added 1 lets the full +14 hours occur.
        const int offset = random.bounded(-14 * 3600, 14 * 3600 + 1);
        check(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
        check(QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime));
        check(QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, offset));
        // Wall-clock times, some of them inside a DST gap or doubled hour.
        const QDateTime wall = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        // Takes the digits of the UTC date and time and reads them as local time, which is how a
        // time that the zone skips or repeats can come up.
        check(QDateTime(wall.date(), wall.time(), Qt::LocalTime));
    }
    // value(0) gives an empty string when the list is empty, so the message can be built without a
    // check. The mismatch text goes in last, after the count, so percent signs in it are left
    // alone.
    QVERIFY2(mismatches.isEmpty(),
        qPrintable(QStringLiteral("%1 mismatches, first: %2").arg(mismatches.size()).arg(mismatches.value(0))));
}

void tst_ExportedScriptInformation::equality_data()
{
    QTest::addColumn<ExportedScriptInformation>("other");
    QTest::addColumn<bool>("equal");

    // Has to be the same record that equality() builds, since each row is compared with that one.
    // Custom name and server time are set so that rows can clear them.
    ExportedScriptInformation base = sampleRecord();
    base.script.customName = QStringLiteral("intro");
    base.createdAtServer = QDateTime::fromSecsSinceEpoch(sampleSecs + 60);

    QTest::newRow("copy") << base << true;
    ExportedScriptInformation sameInstant = base;
    // Equality goes by the instant: the same moment held in UTC instead of local time still counts
    // as equal.
    sameInstant.createdAt = base.createdAt.toUTC();
    QTest::newRow("same instant in UTC") << sameInstant << true;

    // Makes a copy of the base with a single change, so a failing row points at the one field that
    // the comparison misses.
    auto changed = [&base](auto change) {
        ExportedScriptInformation esi = base;
        change(esi);
        return esi;
    };
    QTest::newRow("createdAt") << changed([](auto& e) { e.createdAt = e.createdAt.addSecs(1); }) << false;
    QTest::newRow("exercise id") << changed([](auto& e) { e.exercise.id = 4; }) << false;
    // The names differ only in the case of their first letter, so the comparison has to be
    // case-sensitive.
    QTest::newRow("exercise name") << changed([](auto& e) { e.exercise.name = QStringLiteral("exercise"); }) << false;
    QTest::newRow("script id") << changed([](auto& e) { e.script.id = 8; }) << false;
    QTest::newRow("script name") << changed([](auto& e) { e.script.name = QStringLiteral("script"); }) << false;
    QTest::newRow("custom name") << changed([](auto& e) { e.script.customName.clear(); }) << false;
    QTest::newRow("createdAtServer") << changed([](auto& e) { e.createdAtServer = QDateTime(); }) << false;
    QTest::newRow("local") << changed([](auto& e) { e.local = false; }) << false;
    // The base has the unknown state, and not uploaded must not be treated as equal to it.
    QTest::newRow("uploaded") << changed([](auto& e) { e.uploaded = UploadState::BdlNotUploaded; }) << false;
}

void tst_ExportedScriptInformation::equality()
{
    QFETCH(ExportedScriptInformation, other);
    QFETCH(bool, equal);

    ExportedScriptInformation base = sampleRecord();
    base.script.customName = QStringLiteral("intro");
    base.createdAtServer = QDateTime::fromSecsSinceEpoch(sampleSecs + 60);

    // Checked in both directions, and with the inequality as the exact opposite, so the operators
    // cannot drift apart.
    QCOMPARE(base == other, equal);
    QCOMPARE(other == base, equal);
    QCOMPARE(base != other, !equal);
}

// Flag and time stamp have to move together: unsetting clears the time, setting stores it, and
// neither pair touches the other.
void tst_ExportedScriptInformation::localAndUploadedSetters()
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(sampleSecs);
    const QDateTime server = QDateTime::fromSecsSinceEpoch(sampleSecs + 3600);

    ExportedScriptInformation esi = sampleRecord();
    esi.unsetLocal();
    QCOMPARE(esi.local, false);
    QVERIFY(esi.createdAt.isNull());
    esi.setLocal(local);
    QCOMPARE(esi.local, true);
    QCOMPARE(esi.createdAt, local);

    // The record still has the unknown state here, which does not count as uploaded.
    QVERIFY(!esi.isUploaded());
    esi.setUploaded(server);
    QVERIFY(esi.isUploaded());
    QCOMPARE(esi.uploaded, UploadState::BdlAlreadyUploaded);
    QCOMPARE(esi.createdAtServer, server);
    QCOMPARE(esi.createdAt, local);
    // Leads to the state not uploaded, not back to unknown, where the record started.
    esi.unsetUploaded();
    QVERIFY(!esi.isUploaded());
    QCOMPARE(esi.uploaded, UploadState::BdlNotUploaded);
    QVERIFY(esi.createdAtServer.isNull());
    QCOMPARE(esi.local, true);

    // Only the already-uploaded state counts as uploaded, whatever the time stamp says.
    esi.createdAtServer = server;
    QVERIFY(!esi.isUploaded());
    // The fields can also be written directly and then disagree; isUploaded() looks at the state
    // alone, even if the server time is null.
    esi.uploaded = UploadState::BdlAlreadyUploaded;
    esi.createdAtServer = QDateTime();
    QVERIFY(esi.isUploaded());
}

// Runs the tests without a GUI. The moc output is included below because the class with Q_OBJECT
// is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ExportedScriptInformation)
#include "tst_exportedscriptinformation.moc"
