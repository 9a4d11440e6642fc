// What bdl2 writes: init, add and import, what every writer reports, and how
// a writer waits for the lock or fails without it.
#include <js_parser.h>
#include <scripts_js_lock.h>

#include "bdl2fixture.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QSysInfo>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace Bdl2Test::Tool;

// Runs the bdl2 program on throwaway bindles and compares its exit code, its output and the files
// it leaves. Most tests take rows from their _data slot, let the row's mutation spoil or extend
// the example bindle, run a command and then read the index back, at times through the library's
// own ScriptsJsParser. Later tests bring in a second party: a held or abandoned lock, a
// pseudo-terminal as stderr, or a thread that renames the bindle away and back. Bytes, inodes and
// directory entries that must not change are taken after the mutation and before the command.
class tst_Bdl2Writing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot ahead of the tests and runs none of them if it fails, so a broken
    // example bindle is reported in one place.
    void initTestCase();

    // A _data slot fills the table for the slot named like it without the suffix, which then runs
    // once a row. importCopiesAnIndex has no table and runs once.
    void initCommand_data();
    void initCommand();
    void add_data();
    void add();
    void import_data();
    void import();
    void importCopiesAnIndex();
    void importOfShellDescriptors_data();
    void importOfShellDescriptors();
    void dryRun_data();
    void dryRun();
    void writerJson_data();
    void writerJson();
    void writersKeepInvalidUtf8_data();
    void writersKeepInvalidUtf8();
    void writersDropNothingUnasked_data();
    void writersDropNothingUnasked();
    void noChangeWritesNothing_data();
    void noChangeWritesNothing();
    void writersReport_data();
    void writersReport();
    void unwritableScriptsDirectory_data();
    void unwritableScriptsDirectory();
    void lockHeld_data();
    void lockHeld();
    void waitIsAnnounced_data();
    void waitIsAnnounced();
    void movedRootNamesTheRealCause_data();
    void movedRootNamesTheRealCause();
};

void tst_Bdl2Writing::initTestCase()
{
    verifyExample();
}

// The root is a column apart from the mutation, because one row runs init on a path below the
// fixture's root and not on the root itself.
void tst_Bdl2Writing::initCommand_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedErr");

    // The root directory stays and its scripts directory goes, so init has to make that directory
    // before it can write the index.
    QTest::newRow("empty root") << removing(QStringLiteral("scripts")) << rootMark << 0 << QString();
    // Neither "new" nor "bindle" exists below the root, so init must make the missing parents as
    // well.
    QTest::newRow("root to be made") << unchanged() << rootMark + QStringLiteral("/new/bindle") << 0 << QString();
    // The order matters: the example's directory is removed with all it holds, then made again
    // empty. An empty scripts directory is no index and does not stop init.
    QTest::newRow("empty scripts directory")
        << both(removing(QStringLiteral("scripts")), makingDirectory(QStringLiteral("scripts"))) << rootMark << 0
        << QString();
    QTest::newRow("existing index") << unchanged() << rootMark << 1
                                    << QStringLiteral("bdl2: '<root>/scripts/scripts.js' already exists\n");
    // An index of no bytes still counts as one that exists. The message is the same as for a sound
    // index, so init judges by the file's presence and not by its content.
    QTest::newRow("empty index file") << writing(QStringLiteral("scripts/scripts.js"), QByteArray()) << rootMark << 1
                                      << QStringLiteral("bdl2: '<root>/scripts/scripts.js' already exists\n");
    // The text ends inside the object, yet the answer is "already exists" and no syntax error:
    // init has no need to parse the file, and leaves it for its owner to mend.
    QTest::newRow("broken index") << writing(QStringLiteral("scripts/scripts.js"), "globalThis.scriptsJs = {")
                                  << rootMark << 1
                                  << QStringLiteral("bdl2: '<root>/scripts/scripts.js' already exists\n");
}

void tst_Bdl2Writing::initCommand()
{
    QFETCH(Mutation, mutation);
    QFETCH(QString, root);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    mutation(fixture.root());
    // QFETCH makes a local copy, so the mark can be replaced in place. The row "<root>/new/bindle"
    // thereby becomes a path inside this fixture, removed with it.
    root.replace(rootMark, fixture.root());
    const QString index = scriptsJsLocation(root);
    // Taken before the run, so that a refused init can be shown to have left the old bytes alone,
    // broken ones included.
    const QByteArray before = contentOf(index);

    const Run run = fixture.run({QStringLiteral("--root"), root, QStringLiteral("init")});
    QCOMPARE(run.exitCode, exitCode);
    compareError(run.err, expectedErr, fixture.root());
    if (exitCode == 0) {
        // The one line on standard output is the path of the index made, so a script can pick it
        // up.
        QCOMPARE(run.out, index + QLatin1Char('\n'));
        // The bytes are compared first; then the index is read back, to show that it also loads
        // and holds no records.
        QCOMPARE(contentOf(index), emptyIndex);
        QCOMPARE(indexIds(root), QStringList());
    } else {
        // A refusal leaves standard output empty, so a caller that reads the path there gets
        // nothing to mistake for one.
        QCOMPARE(run.out, QString());
        QCOMPARE(contentOf(index), before);
    }
}

void tst_Bdl2Writing::add_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");

    // The record 3.7, exercise 3 and script 7, is not in the example. The creation time is given,
    // so that add() can compare it with a fixed value.
    const QStringList add = {QStringLiteral("--root"), rootMark, QStringLiteral("add"), QStringLiteral("--exercise-id"),
        QStringLiteral("3"), QStringLiteral("--exercise-name"), QStringLiteral("Percentages"),
        QStringLiteral("--script-id"), QStringLiteral("7"), QStringLiteral("--script-name"),
        QStringLiteral("Discounts"), QStringLiteral("--created-at"), QStringLiteral("2026-04-01T12:30:00Z")};
    // Exercise 1 and script 1 make the id 1.1, which the example holds. The script name differs
    // from the one there, so a replacement is a real change.
    const QStringList again
        = {QStringLiteral("--root"), rootMark, QStringLiteral("add"), QStringLiteral("--exercise-id"),
            QStringLiteral("1"), QStringLiteral("--exercise-name"), QStringLiteral("Fractions"),
            QStringLiteral("--script-id"), QStringLiteral("1"), QStringLiteral("--script-name"),
            QStringLiteral("Adding, again"), QStringLiteral("--created-at"), QStringLiteral("2026-04-01T12:30:00Z")};
    // Relative to the bindle's root, as the mutations take their paths.
    const QString index = QStringLiteral("scripts/scripts.js");

    QTest::newRow("new record") << unchanged() << add << 0 << QStringLiteral("3.7\n") << QString()
                                << exampleIds + QStringList{QStringLiteral("3.7")};
    // A custom name joins the id after a dash, so 3.7 and 3.7-sale are two different scripts.
    QTest::newRow("custom name") << unchanged()
                                 << add + QStringList{QStringLiteral("--custom-name"), QStringLiteral("sale")} << 0
                                 << QStringLiteral("3.7-sale\n") << QString()
                                 << exampleIds + QStringList{QStringLiteral("3.7-sale")};
    // Only the index is gone and the scripts directory stays, which still counts as a bindle: add
    // starts a new index that holds the one record. The next row takes the directory away too and
    // is refused.
    QTest::newRow("missing index") << removing(index) << add << 0 << QStringLiteral("3.7\n") << QString()
                                   << QStringList{QStringLiteral("3.7")};
    // A mistyped root makes no new bindle: that is init's work.
    QTest::newRow("no bindle") << removing(QStringLiteral("scripts")) << add << 1 << QString()
                               << QStringLiteral("bdl2: no bindle at <root>; create one with bdl2 --root <root> init\n")
                               << QStringList();
    // Without --replace a record already there is kept, and the message names the option that
    // would overwrite it.
    QTest::newRow("duplicate") << unchanged() << again << 1 << QString()
                               << QStringLiteral("bdl2: script 1.1 is already in the index (--replace replaces it)\n")
                               << exampleIds;
    // The ids are the same before and after, so it is the script name, compared in add(), that
    // shows the record was replaced.
    QTest::newRow("duplicate, replaced") << unchanged() << again + QStringList{QStringLiteral("--replace")} << 0
                                         << QStringLiteral("1.1\n") << QString() << exampleIds;
    // The bindle is removed here, yet the error is about the id and not about a missing bindle:
    // the id is judged before the root is looked at. With the slashes let through, the script's
    // directory would lie outside the scripts directory.
    QTest::newRow("custom name with a slash")
        << removing(QStringLiteral("scripts"))
        << add + QStringList{QStringLiteral("--custom-name"), QStringLiteral("../../x")} << 1 << QString()
        << QStringLiteral("bdl2: script id '3.7-../../x' is not a single path component\n") << QStringList();
    // replaceInStrings() works in place, hence the copy. It changes each 3 in the words: the
    // exercise id becomes 0, and the minutes in the creation time go from 30 to 00, which is still
    // a valid time. The exercise id is thus the one bad value.
    QTest::newRow("exercise id 0") << unchanged()
                                   << QStringList(add).replaceInStrings(QStringLiteral("3"), QStringLiteral("0")) << 2
                                   << QString() << QStringLiteral("bdl2: *") << exampleIds;
    // Columns count from the start of the line, assignment included: "globalThis.scriptsJs = "
    // takes 23, the brace is 24, the key 25 to 29, the colon 30 and the space 31, so the closing
    // brace, where a value should be, is column 32.
    QTest::newRow("broken index") << writing(index, "globalThis.scriptsJs = {\"1.1\": };") << add << 1 << QString()
                                  << QStringLiteral(
                                         "bdl2: <root>/scripts/scripts.js:1:32: object is missing after a comma\n")
                                  << QStringList();
    // The file is a bare object without the assignment, and the complaint is about the member's
    // missing field: the bare form is read as well. The JSON is valid here, so this error comes
    // from the record check and not from the parser.
    QTest::newRow("bad record in index")
        << writing(index, "{\"1.1\": {}}") << add << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1: member '1.1': no \"createdAt\" (the "
                          "creation time)\n")
        << QStringList();

    // The archive name, script id and ".tar.bz2", must fit the file system's name limit.
    const long nameMax = ::pathconf(QFile::encodeName(QDir::tempPath()).constData(), _PC_NAME_MAX);
    // The fixed parts take 12 bytes: "3.7-" is 4 and ".tar.bz2" is 8. With a limit of 255 that
    // leaves 243 letters, and 4 + 243 + 8 is again 255. The limit is asked of the system, as it
    // differs between file systems, and the filler is ASCII so that characters and bytes are the
    // same count.
    const QString longest(nameMax - qsizetype(strlen("3.7-.tar.bz2")), QLatin1Char('n'));
    // Exactly at the limit is allowed. The id itself is 8 bytes shorter than the archive name, so
    // a check of the id alone would draw the line in the wrong place.
    QTest::newRow("custom name at the name limit")
        << unchanged() << add + QStringList{QStringLiteral("--custom-name"), longest} << 0
        << QStringLiteral("3.7-%1\n").arg(longest) << QString()
        << exampleIds + QStringList{QStringLiteral("3.7-") + longest};
    // One letter more makes the archive name one byte too long. Here too the bindle is removed, to
    // show that the id is judged before the root.
    QTest::newRow("custom name over the name limit")
        << removing(QStringLiteral("scripts"))
        << add + QStringList{QStringLiteral("--custom-name"), longest + QLatin1Char('n')} << 1 << QString()
        << QStringLiteral("bdl2: script id '3.7-%1n' is too long: its archive name would be %2 bytes, over the file "
                          "name limit of %3 bytes in the scripts directory\n")
               .arg(longest, QString::number(nameMax + 1), QString::number(nameMax))
        << QStringList();
    // Its script directory would be the archive of 3.7-a.
    QTest::newRow("custom name that names an archive")
        << unchanged() << add + QStringList{QStringLiteral("--custom-name"), QStringLiteral("a.tar.bz2")} << 2
        << QString()
        << QStringLiteral("bdl2: script id '3.7-a.tar.bz2' ends in .tar.bz2: its script directory would be the "
                          "archive of script '3.7-a'\n")
        << exampleIds;
}

void tst_Bdl2Writing::add()
{
    // Runs the row on a fixture that does not outlast the call. Its rows cover refusals as well as
    // successes, while the rest of this test is for successes.
    runRow();

    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    QFETCH(QStringList, expectedIds);
    // A refused add has no record to look at. Each row that succeeds lists at least one id, so no
    // success is skipped here.
    if (exitCode != 0 || expectedIds.isEmpty())
        return;
    // runRow's fixture is gone; the record's fields are checked on a run of its own.
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    const Fixture fixture;
    mutation(fixture.root());
    QCOMPARE(fixture.run(arguments).exitCode, 0);
    QCOMPARE(indexIds(fixture.root()), expectedIds);

    // The index is read with the library's parser and not through bdl2, so an error that bdl2 made
    // both in writing and in reading would still show.
    const ScriptsJsParser index(fixture.root(), true);
    // The printed id is also the key of the record; trimmed() takes off the newline, so "3.7\n"
    // becomes 3.7.
    const ExportedScriptInformation& esi = index.getExportedScriptInformation(expectedOut.trimmed());
    // Both sides are brought to UTC, so the comparison does not hang on the time zone of the
    // machine.
    QCOMPARE(esi.createdAt.toUTC(), QDateTime(QDate(2026, 4, 1), QTime(12, 30), Qt::UTC));
    // The name expected is the word after --script-name in the row's own arguments: "Discounts"
    // for 3.7 and "Adding, again" for the replaced 1.1.
    QCOMPARE(esi.script.name, arguments.at(arguments.indexOf(QStringLiteral("--script-name")) + 1));

    // The file is what the library itself writes for that index.
    QTemporaryDir other;
    // The scripts directory is made by hand first, as the copy is to be saved into a bindle that
    // has none yet.
    QVERIFY(QDir().mkpath(scriptsLocation(other.path())));
    // A second index, filled with the records of the first and saved by the library. Equal bytes
    // below mean that bdl2 adds no formatting of its own and that the order of records is the
    // library's.
    ScriptsJsParser copy(other.path(), false);
    copy.setExportedScriptInformations(index.getExportedScriptInformations().values());
    copy.save();
    QCOMPARE(contentOf(fixture.index()), contentOf(scriptsJsLocation(other.path())));
}

void tst_Bdl2Writing::import_data()
{
    addRunColumns();
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expectedIds");

    const QStringList import = {QStringLiteral("--root"), rootMark, QStringLiteral("import")};
    // Two records whose ids are 1.8 and 1.9-x: recordText() takes the script number, under
    // exercise 1, and text to put in as further members.
    const QByteArray two = "[" + recordText(8) + ",\n" + recordText(9, R"(, "scriptCustomName": "x")") + "]";
    const QString exists = QStringLiteral("bdl2: script 1.1 is already in the index (--replace replaces it)\n");
    // The imported ids stand between those of the example, in the order in which the index is read
    // back.
    const QStringList withImported = {QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.8"),
        QStringLiteral("1.9-x"), QStringLiteral("2.1-recap")};
    // Rows for a refused import differ in their input and message. The rest is fixed here: exit
    // code 1, nothing on standard output, and an index that holds the ids it had.
    const auto refused = [&](const char* name, const QByteArray& input, const char* err) {
        QTest::newRow(name) << unchanged() << import << 1 << QString() << QString::fromUtf8(err) << input << exampleIds;
    };

    // With no file named, import reads standard input.
    QTest::newRow("from stdin") << unchanged() << import << 0 << QStringLiteral("1.8\n1.9-x\n") << QString() << two
                                << withImported;
    // Standard input is empty in this row, so the records can have come from the named file alone.
    QTest::newRow("from a file") << writing(QStringLiteral("records.json"), two)
                                 << import + QStringList{rootMark + QStringLiteral("/records.json")} << 0
                                 << QStringLiteral("1.8\n1.9-x\n") << QString() << QByteArray() << withImported;
    // QProcess gives bdl2 a pipe as its standard input.
    QTest::newRow("from /dev/stdin, a pipe") << unchanged() << import + QStringList{QStringLiteral("/dev/stdin")} << 0
                                             << QStringLiteral("1.8\n1.9-x\n") << QString() << two << withImported;
    // The path names bdl2's own descriptor 0 by way of /proc. It must lead to the same pipe that
    // /dev/stdin leads to in the row above.
    QTest::newRow("from /proc/self/fd/0, a pipe")
        << unchanged() << import + QStringList{QStringLiteral("/proc/self/fd/0")} << 0 << QStringLiteral("1.8\n1.9-x\n")
        << QString() << two << withImported;
    // The input is sound, so the missing bindle is the one cause. import() then checks that no
    // scripts directory was made on the way.
    QTest::newRow("no bindle") << removing(QStringLiteral("scripts")) << import << 1 << QString()
                               << QStringLiteral("bdl2: no bindle at <root>; create one with bdl2 --root <root> init\n")
                               << two << QStringList();
    // An empty array is a valid import of nothing: it succeeds and prints no id.
    QTest::newRow("nothing") << unchanged() << import << 0 << QString() << QString() << QByteArray("[]") << exampleIds;
    // Record 1 of the helper has the id 1.1 but not the example's names, so --replace has
    // something to write.
    QTest::newRow("already in the index, replaced")
        << unchanged() << import + QStringList{QStringLiteral("--replace")} << 0 << QStringLiteral("1.1\n") << QString()
        << "[" + recordText(1) + "]" << exampleIds;
    // 1.8 is new and comes first, and 1.1 is taken. The whole import is refused, so 1.8 must not
    // be found in the index afterwards.
    refused("already in the index", "[" + recordText(8) + ", " + recordText(1) + "]", qPrintable(exists));
    refused("bad record, one of many", "[\n" + recordText(8) + ",\n{\"createdAt\": {}}\n]",
        "bdl2: <stdin>:3: record 2: \"createdAt\" has no \"secsSinceEpoch\"\n");
    refused("broken JSON", "[\n" + recordText(8) + "\n" + recordText(9) + "]",
        "bdl2: <stdin>:3:1: missing value separator\n");
    // An object is valid JSON but no list of records. The message points to the command that
    // prints the right form.
    refused("not an array", "{}", "bdl2: <stdin>: not a JSON array of records, as 'bdl2 --json list' prints\n");
    // The index has no place for "notes", so accepting the record would lose the member without a
    // word.
    refused("member the record does not carry", "[" + recordText(8, R"(, "notes": 1)") + "]",
        "bdl2: <stdin>:1: record 1: 'notes' is not part of the record form; the index cannot keep it\n");
    // "secsSinceEpoch" is still there and sound, yet the bad text is not passed over in its
    // favour.
    refused("iso that is no time", "[" + recordText(8).replace("1970-01-01T00:00:05Z", "garbage") + "]",
        "bdl2: <stdin>:1: record 1: \"createdAt.iso\" is not an ISO 8601 time\n");
    // Second 5 of the epoch is 00:00:05 UTC, and the text says 02:00:05 UTC, two hours later.
    // Import does not choose between them, as someone may have edited one and forgotten the other.
    refused("iso that is not the time of secsSinceEpoch",
        "[" + recordText(8).replace("1970-01-01T00:00:05Z", "1970-01-01T02:00:05Z") + "]",
        "bdl2: <stdin>:1: record 1: \"createdAt.iso\" is '1970-01-01T02:00:05Z', but \"secsSinceEpoch\" 5 is "
        "1970-01-01T00:00:05Z; change both, or leave out one\n");
    // With the seconds left out, the text alone is enough, and it may carry an offset: 00:00:07 at
    // +02:00 is 7 - 7200 = -7193 seconds, a time before the epoch.
    QTest::newRow("iso alone gives the time")
        << unchanged() << import << 0 << QStringLiteral("1.8\n") << QString()
        << "[" + recordText(8).replace(R"(, "secsSinceEpoch": 5)", "").replace("00:00:05Z", "00:00:07+02:00") + "]"
        << QStringList{
               QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.8"), QStringLiteral("2.1-recap")};
    // The exercise and script ids make 1.8. An "id" member adds nothing to them, so one that says
    // 1.9 is a contradiction and is refused.
    refused("id that is not the script id", "[" + recordText(8, R"(, "id": "1.9")") + "]",
        "bdl2: <stdin>:1: record 1: its \"id\" is not its script id 1.8\n");
    refused("one script twice", "[" + recordText(8) + ",\n" + recordText(8) + "]",
        "bdl2: <stdin>:2: record 2: script 1.8 is record 1 already\n");
    // The id rule that add keeps holds for imported records too: the custom name becomes part of a
    // directory name.
    refused("custom name with a slash", "[" + recordText(8, R"(, "scriptCustomName": "a/b")") + "]",
        "bdl2: <stdin>:1: record 1: script id '1.8-a/b' is not a single path component\n");
    // The raw string keeps the escape as JSON text, so bdl2 itself decodes it to a NUL character.
    // A system call would end the path there and reach the files of 1.8-a.
    refused("custom name with a NUL, which would name record 1.8-a's files",
        "[" + recordText(8, R"(, "scriptCustomName": "a\u0000b")") + "]",
        "bdl2: <stdin>:1: record 1: script id holds a NUL character after '1.8-a', at which every path ends: it is "
        "not a single path component\n");
    // The root exists and the file does not, so the error is about the input file and the index
    // keeps its ids.
    QTest::newRow("missing file") << unchanged() << import + QStringList{rootMark + QStringLiteral("/none.json")} << 1
                                  << QString() << QStringLiteral("bdl2: file '<root>/none.json' doesn't exist\n")
                                  << QByteArray() << exampleIds;
}

// Every record is checked before anything is written: a refused import
// leaves the index as it was.
void tst_Bdl2Writing::import()
{
    QFETCH(QByteArray, input);
    // The input goes by way of the options, since the shared columns have no place for it. Both
    // runs, the one in runRow() and the one below, get the same bytes.
    RunOptions options;
    options.input = input;
    runRow(options);

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedIds);
    const Fixture fixture;
    mutation(fixture.root());
    fixture.run(arguments, options);
    // A failure with no ids expected is the "no bindle" row. There is no index to read there, so
    // the test is that import has not made the scripts directory.
    if (exitCode != 0 && expectedIds.isEmpty()) {
        QVERIFY(!QFileInfo::exists(scriptsLocation(fixture.root())));
        return;
    }
    QCOMPARE(indexIds(fixture.root()), expectedIds);
}

// bdl2 --json list | bdl2 --root OTHER import - copies the index byte for byte.
void tst_Bdl2Writing::importCopiesAnIndex()
{
    const Fixture fixture;
    // Text that a copy could damage: a tab, written as a JSON escape, and letters beyond ASCII.
    // The key 9.9-x also stands over a record of exercise 1 and script 3, so the key and the
    // record's own id differ.
    QVERIFY(writeFile(fixture.index(),
        indexText({{"1.1", recordText(1, R"(, "scriptCustomName": "a\tc")")}, {"1.2", recordText(2)},
            {"9.9-x", recordText(3, R"(, "scriptCustomName": "é½")")}})));
    const QString copy = fixture.dir() + QStringLiteral("/copy");
    // The target needs an index first, as import refuses a root that has no bindle.
    QCOMPARE(fixture.run({QStringLiteral("--root"), copy, QStringLiteral("init")}).exitCode, 0);
    // The file as the library writes it: the copy is compared with that.
    {
        // The parser is a temporary, gone at the end of the statement, so it is not alive any more
        // when bdl2 opens the same bindle.
        ScriptsJsParser(fixture.root(), true).save();
    }

    QProcess list;
    QProcess import;
    // Connects the two programs with a real pipe, as a shell does. QProcess needs this set before
    // either of them is started.
    list.setStandardOutputProcess(&import);
    list.start(QStringLiteral(BDL2_EXECUTABLE),
        {QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("list")});
    import.start(QStringLiteral(BDL2_EXECUTABLE),
        {QStringLiteral("--root"), copy, QStringLiteral("import"), QStringLiteral("-")});
    // The writer of the pipe is waited for first: import sees the end of its input only once list
    // has closed its side.
    QVERIFY(list.waitForFinished(Timeouts::command()));
    QVERIFY(import.waitForFinished(Timeouts::command()));
    QCOMPARE(list.exitCode(), 0);
    // Standard error is compared before the exit code, so that a failed import shows its message
    // and not just a number.
    QCOMPARE(import.readAllStandardError(), QByteArray());
    QCOMPARE(import.exitCode(), 0);
    QCOMPARE(contentOf(scriptsJsLocation(copy)), contentOf(fixture.index()));
}

namespace {

// script run by bash in the fixture's directory, for what a shell sets up:
// process substitution, descriptors opened by redirection. It finds bdl2 as
// $BDL2 and the bindle as $ROOT.
Run runInBash(const Fixture& fixture, const QString& script)
{
    // The shell inherits the environment of the test, with the entries below put over it.
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A fixed time zone and a home directory inside the fixture keep the settings of the user who
    // runs the tests out of the result.
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    environment.insert(QStringLiteral("HOME"), fixture.home());
    environment.insert(QStringLiteral("BDL2"), QStringLiteral(BDL2_EXECUTABLE));
    environment.insert(QStringLiteral("ROOT"), fixture.root());
    bash.setProcessEnvironment(environment);
    bash.setWorkingDirectory(fixture.dir());
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    // Nothing is fed to the script, so its standard input ends at once. A command that reads it by
    // mistake gets the end of the file and does not hang until the timeout.
    bash.closeWriteChannel();
    const Finished finished = finish(bash, Timeouts::command());
    // A shell that did not start or finish is reported as exit code -1, which no row expects, with
    // the reason in place of its error output, where the comparison shows it.
    if (!finished.failure.isEmpty())
        return {-1, QString(), finished.failure};
    return {finished.exitCode, QString::fromUtf8(finished.output), QString::fromUtf8(finished.errorOutput)};
}

} // namespace

void tst_Bdl2Writing::importOfShellDescriptors_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");
    QTest::addColumn<QStringList>("expectedIds");

    // The example's ids with 1.8 between them, the one record that importOfShellDescriptors()
    // writes to records.json.
    const QStringList withImported
        = {QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.8"), QStringLiteral("2.1-recap")};
    // Bash hands bdl2 a /dev/fd path that names a pipe from cat. With exec, bdl2 takes the place
    // of the shell, so the exit code is its own.
    QTest::newRow("process substitution") << QStringLiteral(R"(exec "$BDL2" --root "$ROOT" import <(cat records.json))")
                                          << 0 << QStringLiteral("1.8\n") << QString() << withImported;
    // What the descriptor is, not the name it was opened by, which is gone.
    QTest::newRow("regular file as /dev/fd/3")
        << QStringLiteral(R"(exec 3<records.json; rm records.json; exec "$BDL2" --root "$ROOT" import /dev/fd/3)") << 0
        << QStringLiteral("1.8\n") << QString() << withImported;
    // A bindle's own file is never taken as a descriptor: the index as a
    // link to the descriptor of a pipe is the dangling link it is.
    QTest::newRow("index as a link to /proc/self/fd/0")
        << QStringLiteral(
               R"(cp "$ROOT/scripts/scripts.js" index.js && ln -sf /proc/self/fd/0 "$ROOT/scripts/scripts.js" )"
               R"(&& cat index.js | exec "$BDL2" --root "$ROOT" list)")
        << 1 << QString()
        << QStringLiteral("bdl2: unable to read file at <root>/scripts/scripts.js: No such file or directory\n")
        << QStringList();
}

// A file named by a descriptor of bdl2's own, as a shell hands it over,
// is read as the open file it is.
void tst_Bdl2Writing::importOfShellDescriptors()
{
    QFETCH(QString, script);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);
    QFETCH(QStringList, expectedIds);

    const Fixture fixture;
    // Written to the fixture's directory, where runInBash() starts the shell, so the scripts can
    // name the file without a path.
    QVERIFY(writeFile(fixture.dir() + QStringLiteral("/records.json"), "[" + recordText(8) + "]"));
    const Run run = runInBash(fixture, script);
    compareError(run.err, expectedErr, fixture.root());
    QCOMPARE(run.exitCode, exitCode);
    // A null expectation means that output is not compared, which is so for the row that fails. An
    // empty string that is not null would be compared.
    if (!expectedOut.isNull())
        QCOMPARE(run.out, expectedOut);
    // No ids are given for the row that turns the index into a dangling link, as there is nothing
    // left to read back.
    if (!expectedIds.isEmpty())
        QCOMPARE(indexIds(fixture.root()), expectedIds);
}

void tst_Bdl2Writing::unwritableScriptsDirectory_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    // Empty for a writer, which must fail over the lock. Text here marks a command that reads, and
    // unwritableScriptsDirectory() chooses its checks by that.
    QTest::addColumn<QString>("expectedOut");

    // Only the index goes and its directory stays, so init gets as far as the lock and fails
    // there.
    QTest::newRow("init") << removing(QStringLiteral("scripts/scripts.js")) << QStringList{QStringLiteral("init")}
                          << QString();

    QTest::newRow("add") << unchanged()
                         << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
                                QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
                                QStringLiteral("7"), QStringLiteral("--script-name"), QStringLiteral("S")}
                         << QString();
    // The record to replace is there and could be overwritten in place by its owner. The lock file
    // is still needed, and that is a new entry in the directory.
    QTest::newRow("add --replace") << unchanged()
                                   << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"),
                                          QStringLiteral("1"), QStringLiteral("--exercise-name"), QStringLiteral("E"),
                                          QStringLiteral("--script-id"), QStringLiteral("1"),
                                          QStringLiteral("--script-name"), QStringLiteral("S"),
                                          QStringLiteral("--replace")}
                                   << QString();
    QTest::newRow("remove") << unchanged() << QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << QString();
    // The records lie in the root and not in the scripts directory, and can be read; what fails is
    // the lock and not the input.
    QTest::newRow("import") << writing(QStringLiteral("records.json"), "[" + recordText(9) + "]")
                            << QStringList{QStringLiteral("import"), rootMark + QStringLiteral("/records.json")}
                            << QString();
    // A reader that cannot take the lock looks without it; with no writer
    // holding it, a temporary file is a leftover.
    QTest::newRow("check") << writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{")
                           << QStringList{QStringLiteral("check")}
                           << QStringLiteral("<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an "
                                             "interrupted save\n");
}

// Root ignores permission bits; as root, bdl2 runs as an unprivileged user,
// who can read the bindle but not create files in its scripts directory.
// A writer fails for want of the lock; a reader still reads.
void tst_Bdl2Writing::unwritableScriptsDirectory()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);

    const Fixture fixture;
    mutation(fixture.root());
    const QString scriptsDir = scriptsLocation(fixture.root());
    // Content, presence and directory entries are noted after the mutation and before the
    // permissions change, to be compared when the command has failed.
    const QByteArray indexBefore = contentOf(fixture.index());
    const bool indexExisted = QFileInfo::exists(fixture.index());
    const QStringList entriesBefore = entriesOf(scriptsDir);

    // Filled only when the tests run as root. It stands outside the block because the options keep
    // a pointer to it until the run is over.
    std::optional<UnprivilegedPrograms> unprivileged;
    if (geteuid() == 0) {
        // The other user has to pass through every directory on this part of the way, so each gets
        // read and search permission for others. Write permission is left out, which is what makes
        // the scripts directory unwritable for that user.
        for (const QString& dir : {fixture.dir(), fixture.root(), scriptsDir})
            QVERIFY(QFile::setPermissions(dir,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                    | QFileDevice::ExeOther));
        unprivileged.emplace(QStringList{QStringLiteral(BDL2_EXECUTABLE)});
        if (!unprivileged->failure().isEmpty())
            QSKIP(qPrintable(unprivileged->failure()));
    } else {
        // For an ordinary user it is enough to take the owner's write permission away. Reading and
        // searching stay, so the index can still be opened.
        QVERIFY(QFile::setPermissions(scriptsDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }

    RunOptions options;
    // A null pointer runs bdl2 as the current user.
    options.unprivileged = unprivileged ? &*unprivileged : nullptr;
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments, options);
    // Write permission comes back before the first comparison: a QCOMPARE that fails returns at
    // once, and the fixture could then not delete the files in this directory.
    QFile::setPermissions(scriptsDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The same code for two reasons: a writer could not get its lock, and check found something to
    // report.
    QCOMPARE(run.exitCode, 1);
    if (expectedOut.isEmpty()) {
        QCOMPARE(run.out, QString());
        // The star leaves the rest of the line open, as the system's reason follows the path
        // there.
        compareError(run.err, QStringLiteral("bdl2: unable to create lock file '<root>/scripts/scripts.js.lock'*"),
            fixture.root());
    } else {
        // The leftover is reported on standard output as a finding, and the lock that could not be
        // taken is not mentioned on standard error.
        QCOMPARE(run.out, expectedOut.replace(rootMark, fixture.root()));
        QCOMPARE(run.err, QString());
    }
    // Presence is compared apart from content, so that an index which init left behind empty would
    // not pass for one that is still missing.
    QCOMPARE(QFileInfo::exists(fixture.index()), indexExisted);
    QCOMPARE(contentOf(fixture.index()), indexBefore);
    // The same entries as before: no lock file and no temporary file stays behind.
    QCOMPARE(entriesOf(scriptsDir), entriesBefore);
}

void tst_Bdl2Writing::lockHeld_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    // The index is removed, so init has real work to do and gets to the lock, where otherwise it
    // could end with "already exists".
    QTest::newRow("init") << removing(QStringLiteral("scripts/scripts.js")) << QStringList{QStringLiteral("init")} << 1;
    QTest::newRow("add") << unchanged() << add << 1;
    QTest::newRow("import") << writing(QStringLiteral("records.json"), "[" + recordText(9) + "]")
                            << QStringList{QStringLiteral("import"), rootMark + QStringLiteral("/records.json")} << 1;
    QTest::newRow("remove") << unchanged() << QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << 1;
    // The example is listed while the lock is held: reading must not be stopped by a writer at
    // work.
    QTest::newRow("list, which takes no lock") << unchanged() << QStringList{QStringLiteral("list")} << 0;
}

// While another writer holds the lock, a command that needs it waits --wait
// seconds and then fails, naming the lock file and its holder.
void tst_Bdl2Writing::lockHeld()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    const Fixture fixture;
    mutation(fixture.root());
    const QByteArray indexBefore = contentOf(fixture.index());
    // Held by the test process until this function returns, so the command cannot get it however
    // long it waits. It is taken after the mutation, which changes files in the same bindle.
    const ScriptsJsLock lock(fixture.root());

    QElapsedTimer timer;
    // Started before the program, so the time measured is at least the time it waited.
    timer.start();
    const Run run = fixture.run(
        QStringList{QStringLiteral("--root"), fixture.root(), QStringLiteral("--wait"), QStringLiteral("0.3")}
        + arguments);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(contentOf(fixture.index()), indexBefore);
    // The command that takes no lock has run as usual, with nothing to say about the lock.
    if (exitCode == 0) {
        QCOMPARE(run.err, QString());
        return;
    }
    // 0.3 s is 300 ms, and giving up earlier would break the promise of --wait. There is no upper
    // bound, as a busy machine may add to it.
    QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: timed out after ")), qPrintable(run.err));
    // The holder is this test itself, so its process id has to be in the message, next to the path
    // of the lock file.
    for (const QString& part : {lock.fileName(), QString::number(QCoreApplication::applicationPid())})
        QVERIFY2(run.err.contains(part), qPrintable(run.err));
    // A single line: the notice that it waits goes to a terminal, and standard error is none here.
    QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
}

void tst_Bdl2Writing::waitIsAnnounced_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("holderAlive");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedLines");

    // The holder is the test process, so the id, the program and the host in the notice are those
    // of this test.
    const QString waiting
        = QStringLiteral("bdl2: waiting for the lock held by process %1 (%2) on host '%3' \u2026")
              .arg(QString::number(QCoreApplication::applicationPid()), ownProgram(), QSysInfo::machineHostName());
    // The time out names the whole wait that was given, not what was left of it after the first try.
    const QString timedOut = QStringLiteral("bdl2: timed out after 0.2 s waiting for lock file ");
    // Without --created-at, as this test does not look at the record.
    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    // Two lines in this order: the notice when the waiting begins, and the error when the time is
    // up. waitIsAnnounced() compares beginnings, so the error need not be given with its full
    // path.
    QTest::newRow("add") << add << true << 1 << QStringList{waiting, timedOut};
    QTest::newRow("remove") << QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << true << 1
                            << QStringList{waiting, timedOut};
    // check alone is content without the lock, but --fix changes files and waits as a writer does.
    QTest::newRow("check --fix") << QStringList{QStringLiteral("check"), QStringLiteral("--fix")} << true << 1
                                 << QStringList{waiting, timedOut};
    // --quiet takes away the notice and not the error, which is the reason for the exit code.
    QTest::newRow("--quiet add") << QStringList{QStringLiteral("--quiet")} + add << true << 1 << QStringList{timedOut};
    // A lock whose holder is gone is taken over at once: nobody is waited for.
    QTest::newRow("add, lock left behind") << add << false << 0 << QStringList();
}

// A writer that has to wait for the lock says once on a terminal whose lock
// it waits for; stderr is a real pseudo-terminal here.
void tst_Bdl2Writing::waitIsAnnounced()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, holderAlive);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedLines);

    int master = -1;
    int slave = -1;
    // Some build environments offer no pseudo-terminals. The test is skipped there, as without one
    // the notice cannot be brought about.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        QSKIP("no pseudo-terminal here");
    // The name has to be asked for while the slave side is open. bdl2 is given the name and opens
    // the terminal itself; the master side stays open here to read from.
    const QString terminal = QFile::decodeName(::ttyname(slave));
    ::close(slave);
    const Fixture fixture;
    const QString root = fixture.root();
    // An optional, so the lock can be left out in one row and otherwise lasts until the function
    // returns, well past the run.
    std::optional<ScriptsJsLock> lock;
    if (holderAlive) {
        lock.emplace(root);
    } else {
        // The lock is taken in a child process that ends by _exit(), which runs no destructors.
        // The lock file stays on disk, naming a process that is gone.
        const QString took = inChild([&] {
            // Never destroyed: the child ends holding the lock, as a killed writer does.
            new ScriptsJsLock(root);
            ::_exit(0);
            return std::string();
        });
        // The string brought back from the child is empty when nothing went wrong.
        QVERIFY2(took.isEmpty(), qPrintable(took));
    }
    RunOptions options;
    // Standard error goes to the terminal, so run.err is no use here and the text is read from the
    // master side below.
    options.stderrFile = terminal;
    const Run run = fixture.run(
        QStringList{QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("0.2")} + arguments,
        options);
    QCOMPARE(run.exitCode, exitCode);
    // The run has ended; the terminal passes on what it wrote with a delay.
    // Once the lines expected are there, a short look for more.
    QByteArray written;
    // Set up once; poll() writes the result of each call to revents.
    pollfd ready{master, POLLIN, 0};
    char buffer[4096];
    // The wait is 5000 ms while lines are missing and 200 ms once they are all there. With no line
    // expected, the first wait is the short one already. The loop also ends when the terminal
    // reports a hangup with nothing left to read.
    while (::poll(&ready, 1, written.count('\n') < expectedLines.size() ? 5000 : 200) == 1
        && (ready.revents & POLLIN) != 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails once no process has the slave side open. That is the
        // usual end here and not an error of the test.
        if (n <= 0)
            break;
        written.append(buffer, n);
    }
    ::close(master);
    // The terminal turns each newline into a carriage return and a newline, so the text is split
    // at the pair.
    const QStringList lines = QString::fromUtf8(written).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The counts are compared before the loop, which then uses one index for both lists. It also
    // catches a notice that is given twice.
    QCOMPARE(lines.size(), expectedLines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(expectedLines.at(i)), qPrintable(lines.at(i)));
}

void tst_Bdl2Writing::dryRun_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedOut");
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // Puts the root before the words and --dry-run after them. Rows that fail give an empty
    // output, which dryRun() does not compare.
    const auto row = [&](const char* name, const Mutation& mutation, const QStringList& words, int exitCode,
                         const QString& out) {
        QTest::newRow(name) << mutation << root + words + QStringList{QStringLiteral("--dry-run")} << exitCode << out;
    };
    const QStringList addWords = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("1"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")};

    row("init", removing(QStringLiteral("scripts")), {QStringLiteral("init")}, 0,
        QStringLiteral("would create '<root>/scripts/scripts.js'\n"));
    // A dry run has to find the same obstacle as the real run, so it fails as well and does not
    // announce a file it could not create.
    row("init where an index is", unchanged(), {QStringLiteral("init")}, 1, QString());
    row("add", unchanged(), addWords + QStringList{QStringLiteral("--custom-name"), QStringLiteral("n")}, 0,
        QStringLiteral("would add 1.1-n\n"));
    row("add --replace", unchanged(), addWords + QStringList{QStringLiteral("--replace")}, 0,
        QStringLiteral("would replace 1.1\n"));
    row("add an id there already", unchanged(), addWords, 1, QString());
    row("edit", unchanged(),
        {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N")}, 0,
        QStringLiteral("would change script name of 1.1 from 'Adding fractions' to 'N'\n"));
    // The name given is the one the record has. The text "would leave" also tells dryRun() that
    // the real run will change nothing.
    row("edit to the same", unchanged(),
        {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--exercise-name"), QStringLiteral("Fractions")},
        0, QStringLiteral("would leave 1.1 as it is\n"));
    // One line for the index and one for each thing moved. Directory and archive are two steps, as
    // both names are made from the script id.
    row("rename with files", unchanged(),
        {QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("x"),
            QStringLiteral("--move-files")},
        0,
        QStringLiteral("would rename 1.1 to 1.1-x\nwould move '<root>/scripts/1.1' to '<root>/scripts/1.1-x'\n"
                       "would move '<root>/scripts/1.1.tar.bz2' to '<root>/scripts/1.1-x.tar.bz2'\n"));
    // The target directory is there already. The dry run must look at the files and not just at
    // the index, where 1.1-x is free.
    row("rename onto a directory", makingDirectory(QStringLiteral("scripts/1.1-x")),
        {QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("x"),
            QStringLiteral("--move-files")},
        1, QString());
    // Files follow the id they belong to, ids in the order given, so the output reads as the
    // sequence of steps.
    row("remove with files", unchanged(),
        {QStringLiteral("remove"), QStringLiteral("1.2"), QStringLiteral("2.1-recap"), QStringLiteral("--with-files")},
        0,
        QStringLiteral(
            "would remove 1.2\nwould delete '<root>/scripts/1.2'\nwould delete '<root>/scripts/1.2.tar.bz2'\n"
            "would remove 2.1-recap\nwould delete '<root>/scripts/2.1-recap'\n"
            "would delete '<root>/scripts/2.1-recap.tar.bz2'\n"));
    // 1.2 exists and 9.9 does not. The command fails as a whole, and dryRun() checks that 1.2 is
    // still there afterwards.
    row("remove an unknown id", unchanged(), {QStringLiteral("remove"), QStringLiteral("1.2"), QStringLiteral("9.9")},
        1, QString());
    row("topics add", unchanged(),
        {QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"),
            QStringLiteral("9"), QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"),
            QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"),
            QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("d")},
        0, QStringLiteral("would add topic 9 in '<root>/scripts/1.1/topics/topics.js'\n"));
    row("topics add through the caller's own linked script directory", linkingScriptDirectory(),
        {QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"),
            QStringLiteral("9"), QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"),
            QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"),
            QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("d")},
        0, QStringLiteral("would add topic 9 in '<root>/scripts/1.1/topics/topics.js'\n"));
    // Each field changed has a line of its own. A filter not set is shown as null, and a number
    // without the quotes that text gets.
    row("topics set", unchanged(),
        {QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("3"),
            QStringLiteral("--description"), QStringLiteral("Quiz"), QStringLiteral("--filter"), QStringLiteral("4")},
        0,
        QStringLiteral("would change description of topic 3 from 'Quick quiz' to 'Quiz' in "
                       "'<root>/scripts/1.1/topics/topics.js'\n"
                       "would change filter of topic 3 from null to 4 in '<root>/scripts/1.1/topics/topics.js'\n"));
    row("topics remove", unchanged(),
        {QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("2")}, 0,
        QStringLiteral("would remove topic 2 in '<root>/scripts/1.1/topics/topics.js'\n"));
    // The words stand in another order here, with --dry-run before the dash. The two records come
    // from the input that dryRun() gives to each command: 1.1 is in the example and 3.3 is new.
    QTest::newRow("import") << unchanged()
                            << root
            + QStringList{QStringLiteral("import"), QStringLiteral("--dry-run"), QStringLiteral("--replace"),
                QStringLiteral("-")}
                            << 0 << QStringLiteral("would replace 1.1\nwould add 3.3\n");
}

// A dry run writes nothing at all, and ends as the real run ends.
void tst_Bdl2Writing::dryRun()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    RunOptions options;
    // Record 1.1, which the example holds, and a new record 3.3. Only the import row reads them.
    options.input = "[" + recordText(1)
        + R"(, {"createdAt": {"secsSinceEpoch": 5}, "exerciseId": 3, "exerciseName": "E", "scriptId": 3, "scriptName": "S"}])";

    const Fixture dry;
    mutation(dry.root());
    // The whole fixture directory and not just the bindle, so a file left next to the root would
    // be noticed too.
    const QMap<QString, QByteArray> before = treeOf(dry.dir());
    const Run run = dry.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(run.err, QString());
        QCOMPARE(run.out, QString(expectedOut).replace(rootMark, dry.root()));
    }
    QCOMPARE(treeOf(dry.dir()), before);

    // A second fixture with the same mutation, so the real run starts where the dry run started,
    // and the first tree stays as it was for the comparison at the end.
    const Fixture real;
    mutation(real.root());
    QStringList realArguments = arguments;
    // Removes the option wherever it stands, as the import row has it in the middle.
    realArguments.removeAll(QStringLiteral("--dry-run"));
    const Run realRun = real.run(realArguments, options);
    // The same exit code as the row expects of the dry run: an announcement must not succeed where
    // the command itself would fail.
    QCOMPARE(realRun.exitCode, exitCode);
    // A real run that leaves everything as it is says so on stderr.
    if (!expectedOut.startsWith(QLatin1String("would leave")))
        QCOMPARE(QString(realRun.err).replace(real.root(), rootMark), QString(run.err).replace(dry.root(), rootMark));
    // The real run changes what the dry run said it would.
    if (exitCode == 0 && !expectedOut.startsWith(QLatin1String("would leave")))
        QVERIFY(treeOf(real.dir()) != treeOf(dry.dir()));
}

void tst_Bdl2Writing::writerJson_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The members of the document printed, and of the dry run's.
    QTest::addColumn<QStringList>("expectedKeys");
    // One member is picked out and compared by value; for the others it is enough that their names
    // are there.
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("expectedValue");

    // Brings its own --root, a path relative to the working directory, so writerJson() adds none.
    // The path printed is relative in the same way.
    QTest::newRow("init") << QStringList{QStringLiteral("init"), QStringLiteral("--root"), QStringLiteral("new")}
                          << QStringList{QStringLiteral("index")} << QStringLiteral("index")
                          << QJsonValue(QStringLiteral("new/scripts/scripts.js"));
    // The keys are in alphabetical order, as QJsonObject::keys() gives them. The record has no
    // custom name, and the document leaves that member out.
    QTest::newRow("edit") << QStringList{QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"),
        QStringLiteral("N")}
                          << QStringList{QStringLiteral("createdAt"), QStringLiteral("exerciseId"),
                                 QStringLiteral("exerciseName"), QStringLiteral("id"), QStringLiteral("scriptId"),
                                 QStringLiteral("scriptName")}
                          << QStringLiteral("scriptName") << QJsonValue(QStringLiteral("N"));
    // With --keep-files nothing is moved, but "moved" is there all the same, so a reader of the
    // document need not ask whether it exists.
    QTest::newRow("rename") << QStringList{QStringLiteral("rename"), QStringLiteral("1.1"),
        QStringLiteral("--custom-name"), QStringLiteral("x"), QStringLiteral("--keep-files")}
                            << QStringList{QStringLiteral("from"), QStringLiteral("moved"), QStringLiteral("record"),
                                   QStringLiteral("to")}
                            << QStringLiteral("to") << QJsonValue(QStringLiteral("1.1-x"));
    // Both scripts have a directory and an archive, which makes four paths. They begin with
    // "bindle" because the root was given as that relative path.
    QTest::newRow("remove") << QStringList{QStringLiteral("remove"), QStringLiteral("1.1"), QStringLiteral("1.2"),
        QStringLiteral("--with-files")}
                            << QStringList{QStringLiteral("deletedFiles"), QStringLiteral("removed")}
                            << QStringLiteral("deletedFiles")
                            << QJsonValue(QJsonArray{QStringLiteral("bindle/scripts/1.1"),
                                   QStringLiteral("bindle/scripts/1.1.tar.bz2"), QStringLiteral("bindle/scripts/1.2"),
                                   QStringLiteral("bindle/scripts/1.2.tar.bz2")});
    // The removed topic is printed whole, so it could be added again from this output. It has no
    // filter, which is null, and no file, which is an empty string.
    QTest::newRow("topics remove")
        << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("3")}
        << QStringList{QStringLiteral("path"), QStringLiteral("removed"), QStringLiteral("scriptId")}
        << QStringLiteral("removed")
        << QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("id"), 3}, {QStringLiteral("channel"), 2},
               {QStringLiteral("type"), 3}, {QStringLiteral("start"), 135}, {QStringLiteral("duration"), 30},
               {QStringLiteral("filter"), QJsonValue()}, {QStringLiteral("filename"), QString()},
               {QStringLiteral("description"), QStringLiteral("Quick quiz")}}});
}

// Every writer says in JSON what it did; a dry run prints the same document.
void tst_Bdl2Writing::writerJson()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedKeys);
    QFETCH(QString, member);
    QFETCH(QJsonValue, expectedValue);
    const Fixture fixture;
    QStringList words = QStringList{QStringLiteral("--json")} + arguments;
    // The root is relative, so the paths printed do not hold the name of the temporary directory
    // and can be written into the table as they are.
    if (!words.contains(QStringLiteral("--root")))
        words += QStringList{QStringLiteral("--root"), QStringLiteral("bindle")};
    // Both runs use one fixture, so the dry run goes first. After the real one, a rename or a
    // removal would not find its script any more.
    const Run dry = fixture.run(words + QStringList{QStringLiteral("--dry-run")});
    const Run run = fixture.run(words);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    // Parsed from the bytes of standard output, so any other line printed there would make the
    // document invalid and the keys empty.
    const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(object.keys(), expectedKeys);
    QCOMPARE(object.value(member), expectedValue);
    // Compared as text, which covers the values that the table leaves out, and the layout.
    QCOMPARE(dry.out, run.out);
}

void tst_Bdl2Writing::writersKeepInvalidUtf8_data()
{
    addRunColumns();
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // One byte takes the place of the letter i. The escape ends before the m, which is no hex
    // digit. 0xe9 begins a sequence of three bytes in UTF-8, and the m cannot continue it.
    const Mutation invalid = editing(QStringLiteral("scripts/scripts.js"), "\"Decimals\"", "\"Dec\xe9mals\"");
    // The byte lies in the record 2.1-recap, while the commands below name other records. They are
    // refused all the same, because a save writes the whole index anew.
    const QString err = QStringLiteral("bdl2: <root>/scripts/scripts.js:29:29: byte 0xe9 is not valid UTF-8, and "
                                       "saving would replace it; bdl2 leaves the file as it is\n");
    // Rows differ in their command alone: file, exit code and message are the same, so the check
    // cannot be missing from one writer without a row that fails.
    const auto row = [&](const char* name, const QStringList& words) {
        QTest::newRow(name) << invalid << root + words << 1 << QString() << err;
    };
    row("add",
        {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("5"), QStringLiteral("--exercise-name"),
            QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"), QStringLiteral("--script-name"),
            QStringLiteral("S")});
    row("edit", {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N")});
    // A dry run must end as the real run would, so it reports the bad byte and does not announce
    // the change.
    row("edit, dry run",
        {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N"),
            QStringLiteral("--dry-run")});
    row("rename",
        {QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("x"),
            QStringLiteral("--move-files")});
    row("remove", {QStringLiteral("remove"), QStringLiteral("1.1")});
    // The input is an empty array, so there is no record to add; the index is refused even so.
    row("import", {QStringLiteral("import"), QStringLiteral("-")});
}

// A writer refuses an index it cannot save without replacing bytes, and
// names the first of them.
void tst_Bdl2Writing::writersKeepInvalidUtf8()
{
    RunOptions options;
    // For the import row, which reads standard input. An empty array keeps its records out of the
    // matter.
    options.input = "[]";
    runRow(options);
}

void tst_Bdl2Writing::writersDropNothingUnasked_data()
{
    addRunColumns();
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // Puts a member that the record form does not have into the record 2.1-recap. The JSON stays
    // valid, so the refusal is for the member and not for the syntax.
    const Mutation notes = editing(QStringLiteral("scripts/scripts.js"), "\"exerciseName\": \"Decimals\",",
        "\"exerciseName\": \"Decimals\", \"notes\": \"ask Frau K.\",");
    // The message names the record and the member that would be lost, and the option that allows
    // it.
    const QString refused
        = QStringLiteral("bdl2: <root>/scripts/scripts.js: member '2.1-recap': 'notes' is not part "
                         "of the record form, and this save would drop it; --drop-unknown drops it\n");
    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("5"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    const QStringList edit
        = {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N")};
    const QStringList dryRun = {QStringLiteral("--dry-run")};
    const QStringList dropUnknown = {QStringLiteral("--drop-unknown")};
    QTest::newRow("add") << notes << root + add << 1 << QString() << refused;
    // The edit is of 1.1 and the extra member is in 2.1-recap: it would go because all records are
    // written again from their known fields.
    QTest::newRow("edit of another record") << notes << root + edit << 1 << QString() << refused;
    QTest::newRow("edit, dry run") << notes << root + edit + dryRun << 1 << QString() << refused;
    QTest::newRow("rename of the record") << notes
                                          << root
            + QStringList{QStringLiteral("rename"), QStringLiteral("2.1-recap"), QStringLiteral("--custom-name"),
                QStringLiteral("x"), QStringLiteral("--keep-files")}
                                          << 1 << QString() << refused;
    // With --move-files there would be moves to announce. The refusal comes before them, so
    // standard output is empty.
    QTest::newRow("rename, dry run") << notes
                                     << root
            + QStringList{QStringLiteral("rename"), QStringLiteral("2.1-recap"), QStringLiteral("--custom-name"),
                QStringLiteral("x"), QStringLiteral("--move-files"), QStringLiteral("--dry-run")}
                                     << 1 << QString() << refused;
    QTest::newRow("remove of another record")
        << notes << root + QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << 1 << QString() << refused;
    // The one extra member belongs to the record that is to go, so nothing is lost beyond what was
    // asked for and --drop-unknown is not needed. --quiet keeps the id off standard output.
    QTest::newRow("remove of the record drops it whole")
        << notes << root + QStringList{QStringLiteral("--quiet"), QStringLiteral("remove"), QStringLiteral("2.1-recap")}
        << 0 << QString() << QString();
    // Needs both changes: the extra member in the index, and a file of sound records to import.
    QTest::newRow("import") << both(notes, writing(QStringLiteral("records.json"), "[" + recordText(8) + "]"))
                            << root + QStringList{QStringLiteral("import"), rootMark + QStringLiteral("/records.json")}
                            << 1 << QString() << refused;
    // The id goes to standard output as for any edit, and what was dropped is told on standard
    // error, where it does not disturb a script that reads the ids.
    QTest::newRow("edit --drop-unknown") << notes << root + edit + dropUnknown << 0 << QStringLiteral("1.1\n")
                                         << QStringLiteral("bdl2: dropped 'notes' of script 2.1-recap\n");
    // In a dry run the loss is part of the announcement, so it is on standard output, ahead of the
    // change that was asked for.
    QTest::newRow("edit --drop-unknown, dry run")
        << notes << root + edit + dropUnknown + dryRun << 0
        << QStringLiteral("would drop 'notes' of script 2.1-recap\n"
                          "would change script name of 1.1 from 'Adding fractions' to 'N'\n")
        << QString();
}

// A save that would drop what the record form does not carry is refused,
// and names it, unless --drop-unknown allows it.
void tst_Bdl2Writing::writersDropNothingUnasked()
{
    RunOptions options;
    options.input = "[]";
    runRow(options);
}

void tst_Bdl2Writing::noChangeWritesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The file that must stay, inode and time too.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");
    const QString index = QStringLiteral("scripts/scripts.js");
    // The same values as the example's record 1.1, creation time included. --replace is needed
    // even so, as the id is taken.
    const QStringList addSame = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("1"),
        QStringLiteral("--exercise-name"), QStringLiteral("Fractions"), QStringLiteral("--script-id"),
        QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("Adding fractions"),
        QStringLiteral("--created-at"), QStringLiteral("2026-03-02T09:15:00Z"), QStringLiteral("--replace")};
    // Reads from standard input what noChangeWritesNothing() has listed from the same bindle.
    const QStringList importSame = {QStringLiteral("import"), QStringLiteral("--replace"), QStringLiteral("-")};
    QTest::newRow("edit") << QStringList{QStringLiteral("edit"), QStringLiteral("1.1"),
        QStringLiteral("--exercise-name"), QStringLiteral("Fractions")}
                          << index << QStringLiteral("1.1\n")
                          << QStringLiteral("bdl2: script 1.1 is as given already; nothing was written\n");
    // The id is printed although nothing was written, so a caller gets the same standard output
    // whether or not there was a change.
    QTest::newRow("add --replace") << addSame << index << QStringLiteral("1.1\n")
                                   << QStringLiteral("bdl2: script 1.1 is in the index as given already; nothing "
                                                     "was written\n");
    // The dry run says on standard output that the record stays, and standard error is empty; the
    // real run says it on standard error.
    QTest::newRow("add --replace, dry run") << addSame + QStringList{QStringLiteral("--dry-run")} << index
                                            << QStringLiteral("would leave 1.1 as it is\n") << QString();
    QTest::newRow("import --replace")
        << importSame << index << QStringLiteral("1.1\n1.2\n2.1-recap\n")
        << QStringLiteral("bdl2: the index holds these records as given already; nothing was written\n");
    QTest::newRow("import --replace, dry run")
        << importSame + QStringList{QStringLiteral("--dry-run")} << index
        << QStringLiteral("would leave 1.1 as it is\nwould leave 1.2 as it is\nwould leave 2.1-recap as it is\n")
        << QString();
    // The rule holds for the topics file too, so this row watches that file and not the index.
    QTest::newRow("topics set") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("set"),
        QStringLiteral("3"), QStringLiteral("--description"), QStringLiteral("Quick quiz")}
                                << QStringLiteral("scripts/1.1/topics/topics.js") << QStringLiteral("3\n")
                                << QStringLiteral("bdl2: topic 3 is as given already; nothing was written\n");
}

// A change that changes nothing writes nothing: the file keeps its inode
// and its time, and the command says so.
void tst_Bdl2Writing::noChangeWritesNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);
    const Fixture fixture;
    RunOptions options;
    // The bindle's own records as bdl2 prints them, taken before the file's time is set. Imported
    // again, they are equal to what the index holds.
    options.input
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("list")})
              .out.toUtf8();
    const QString target = path(fixture.root(), file);
    {
        // ReadWrite does not truncate, so the content stays. The time is set far back, because a
        // file written again within the same second would have the same st_mtime, which counts
        // whole seconds.
        QFile old(target);
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
    }
    // The keyword struct is needed, as the function stat() hides the type of that name. The braces
    // set all its fields to zero.
    struct stat before
    {
    };
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &before), 0);
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments, options);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expectedOut);
    QCOMPARE(run.err, expectedErr);
    struct stat after
    {
    };
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &after), 0);
    // A save that writes a new file and renames it over the old one gives another inode, so this
    // finds a replacement even where the bytes are equal.
    QCOMPARE(after.st_ino, before.st_ino);
    // The old time shows that the file was not written in place either.
    QCOMPARE(after.st_mtime, before.st_mtime);
}

void tst_Bdl2Writing::writersReport_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedOut");
    const QStringList topicFields = {QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"),
        QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"),
        QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("d")};
    // The ids come back in the order given and not in that of the index, and 1.1, given twice, is
    // reported once.
    QTest::newRow("remove") << QStringList{QStringLiteral("remove"), QStringLiteral("2.1-recap"), QStringLiteral("1.1"),
        QStringLiteral("1.1")}
                            << QStringLiteral("2.1-recap\n1.1\n");
    QTest::newRow("topics add") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"),
                                       QStringLiteral("--id"), QStringLiteral("9")}
            + topicFields << QStringLiteral("9\n");
    // Here too the order is that of the arguments: 3 before 1.
    QTest::newRow("topics remove") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"),
        QStringLiteral("remove"), QStringLiteral("3"), QStringLiteral("1")}
                                   << QStringLiteral("3\n1\n");
    // The id printed is the new one, by which the topic has to be named from now on.
    QTest::newRow("topics set, a new id") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"),
        QStringLiteral("set"), QStringLiteral("3"), QStringLiteral("--id"), QStringLiteral("7")}
                                          << QStringLiteral("7\n");
}

// Every writer says what it did, one id a line, and --quiet silences it.
void tst_Bdl2Writing::writersReport()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);
    const QStringList root = {QStringLiteral("--root"), rootMark};
    const Fixture fixture;
    const Run run = fixture.run(root + arguments);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expectedOut);
    // A fresh bindle, since the first run has already changed the other: removing the same topic
    // again would fail.
    const Fixture quiet;
    const Run quietRun = quiet.run(root + QStringList{QStringLiteral("--quiet")} + arguments);
    QCOMPARE(quietRun.exitCode, 0);
    QCOMPARE(quietRun.out, QString());
    // Equal trees mean that --quiet changes what is said and not what is done.
    QCOMPARE(treeOf(quiet.dir()), treeOf(fixture.dir()));
}

namespace {

// Renames the directory at root away and back while it runs.
class RootMover
{
public:
    // The paths are encoded here, once, since rename() takes bytes. The thread begins to run
    // inside this constructor.
    explicit RootMover(const QString& root)
        : m_root(QFile::encodeName(root))
        , m_away(QFile::encodeName(root + QStringLiteral(".away")))
        , m_thread([this] { run(); })
    {
    }
    // The loop looks at the flag between two full rounds, so once join() returns, the directory is
    // back under its own name. Without the join, destroying a running std::thread would end the
    // program.
    ~RootMover()
    {
        m_stop = true;
        m_thread.join();
    }
    // The thread holds a pointer to this object, which a copy or a move would leave pointing at
    // the wrong one.
    RootMover(const RootMover&) = delete;
    RootMover& operator=(const RootMover&) = delete;

private:
    void run()
    {
        using namespace std::chrono_literals;
        while (!m_stop) {
            // The root is away for about half a millisecond and then back for as long, so a
            // command that runs longer meets both states, perhaps between two of its own file
            // accesses.
            QVERIFY(::rename(m_root.constData(), m_away.constData()) == 0);
            std::this_thread::sleep_for(500us);
            QVERIFY(::rename(m_away.constData(), m_root.constData()) == 0);
            std::this_thread::sleep_for(500us);
        }
    }

    const QByteArray m_root;
    const QByteArray m_away;
    // Atomic, as it is written by the test's thread and read by the mover's.
    std::atomic<bool> m_stop{false};
    // Has to stay the last member: members are initialized in the order of declaration, and the
    // thread uses the paths and the flag as soon as it starts.
    std::thread m_thread;
};

// The commands of one round; %1 is the round's number.
QList<QStringList> roundCommands(const QString& kind, int round)
{
    // A new number each round, from 100 on: round 0 adds script 3.100 or topic 100. It stays clear
    // of the example's ids, and an add that succeeded does not make the next one a duplicate.
    const QString n = QString::number(100 + round);
    const QStringList root = {QStringLiteral("--root"), rootMark};
    if (kind == QLatin1String("add") || kind == QLatin1String("remove --with-files")) {
        QList<QStringList> commands{root
            + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
                QStringLiteral("--exercise-name"), QStringLiteral("Percentages"), QStringLiteral("--script-id"), n,
                QStringLiteral("--script-name"), QStringLiteral("Discounts")}};
        // Removes what the same round has added. If the add failed, this fails too, which the test
        // allows.
        if (kind != QLatin1String("add"))
            commands.append(root + QStringList{QStringLiteral("remove"), QStringLiteral("3.") + n,
                QStringLiteral("--with-files")});
        return commands;
    }
    if (kind == QLatin1String("topics add")) {
        return {root
            + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"),
                n, QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"), QStringLiteral("1"),
                QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"), QStringLiteral("1"),
                QStringLiteral("--description"), QStringLiteral("d")}};
    }
    // There and back: in round 0, 1.2 becomes 1.2-c100 and then 1.2 again. When both succeed, the
    // next round finds the bindle as this one did.
    return {root
            + QStringList{QStringLiteral("rename"), QStringLiteral("1.2"), QStringLiteral("--custom-name"),
                QStringLiteral("c") + n, QStringLiteral("--move-files")},
        root
            + QStringList{QStringLiteral("rename"), QStringLiteral("1.2-c") + n, QStringLiteral("--no-custom-name"),
                QStringLiteral("--move-files")}};
}

} // namespace

// A bindle renamed away and back while a command runs makes the command
// fail, or not; where it fails, it names the real cause (no bindle, a
// missing directory or index), never a file as empty or missing that the
// command found there: every judgment of a file is made on the bytes that
// the one read of it gave.
void tst_Bdl2Writing::movedRootNamesTheRealCause_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("forbidden");
    // Texts that blame the content of the index or the topics file. The example's files do hold
    // JSON, so a message with one of these would be wrong at any moment of the move.
    const QStringList noValue = {QStringLiteral(": is empty"), QStringLiteral(": holds only white space"),
        QStringLiteral(": holds no JSON")};
    QTest::newRow("add") << QStringLiteral("add") << noValue;
    QTest::newRow("remove --with-files") << QStringLiteral("remove --with-files") << noValue;
    // Add reads the topics file once, and takes a missing one as no topics.
    QTest::newRow("topics add") << QStringLiteral("topics add")
                                << noValue + QStringList{QStringLiteral("topics.js' doesn't exist")};
    QTest::newRow("rename") << QStringLiteral("rename") << noValue;
}

void tst_Bdl2Writing::movedRootNamesTheRealCause()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, forbidden);
    Fixture fixture;
    // Collected and judged at the end, so one run shows all the wrong messages and not just the
    // first.
    QStringList wrong;
    int succeeded = 0;
    // A command that fails is no error in itself, as the root may have been away. What counts is
    // whether its message holds one of the forbidden texts.
    const auto runRound = [&](int round) {
        for (const QStringList& command : roundCommands(kind, round)) {
            const Run run = fixture.run(command);
            if (run.exitCode == 0)
                ++succeeded;
            for (const QString& text : forbidden) {
                if (run.err.contains(text))
                    wrong.append(run.err);
            }
        }
    };
    int round = 0;
    {
        // The block ends the mover before the last round, which needs a root that stays in place.
        RootMover mover(fixture.root());
        QElapsedTimer timer;
        timer.start();
        // Goes by time and not by a number of rounds, so a slow machine runs fewer of them. A
        // round once begun is finished, which may take it a little past the 3 s.
        while (timer.elapsed() < 3000)
            runRound(round++);
    }
    // A slow build may lose every race: the commands succeed once the root
    // stays, so that the rounds above ran what they were meant to.
    runRound(round);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QString())));
    // Guards against a test that proves nothing: if no command had ever worked, the absence of
    // wrong messages would mean little.
    QVERIFY(succeeded > 0);
}

// Makes this file a program of its own with a QCoreApplication, which the tests use to ask for
// their process id. The moc file has to be included, as the Q_OBJECT class is declared here and
// not in a header.
QTEST_GUILESS_MAIN(tst_Bdl2Writing)
#include "tst_bdl2writing.moc"
