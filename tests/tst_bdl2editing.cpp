// How bdl2 changes records: edit, rename and remove, with the files each moves
// or removes.
#include <js_parser.h>
#include <scripts_js_lock.h>

#include "bdl2fixture.h"

using namespace BindleManager;
using namespace Bdl2Test;
using namespace Bdl2Test::Tool;

// Runs the bdl2 tool on throwaway copies of an example bindle and checks what its editing commands
// leave behind, in the index and on disk. Qt Test pairs each test with the function of the same
// name plus _data and runs it once per row. A row holds a change made to the fixture beforehand,
// the command line, the expected exit code and output, and then the columns its test adds. The
// remove and edit tests run the command a second time on a fresh fixture to read the index
// afterwards, while rename and removeSeveral hand their rows to one shared helper. The test with
// the held lock has no rows and builds its own case.
class tst_Bdl2Editing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void remove_data();
    void remove();
    void edit_data();
    void edit();
    void rename_data();
    void rename();
    void renameMovesFilesBackWhenTheSaveFails();
    void removeSeveral_data();
    void removeSeveral();
};

void tst_Bdl2Editing::initTestCase()
{
    // Qt Test calls this slot before the others, and a failure in here keeps the remaining tests
    // from running. The expected ids and file names below are written out by hand, so they hold
    // only for the example as it stands.
    verifyExample();
}

void tst_Bdl2Editing::remove_data()
{
    // This has to come first: the values streamed into a row fill the columns in the order they
    // were added. The shared ones are the mutation, the arguments, the exit code, the standard
    // output and the error output; columns added afterwards take the values at the end of a row.
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");
    // Rows are built before a fixture exists, so its root is not known yet and rootMark takes its
    // place in the arguments. Expected messages write <root> for the same reason.
    const QStringList remove = {QStringLiteral("--root"), rootMark, QStringLiteral("remove")};

    // A successful removal prints nothing, so the index is the only place where this row can see
    // the effect.
    QTest::newRow("existing") << unchanged() << remove + QStringList{QStringLiteral("1.2")} << 0 << QString()
                              << QString() << QStringList{QStringLiteral("1.1"), QStringLiteral("2.1-recap")};
    // The index holds 2.1-recap, not 2.1. An id has to match whole: exercise number, dot, script
    // number and, where there is one, a dash and the custom name. A match on the first part would
    // remove the wrong record here.
    QTest::newRow("custom name is part of the id")
        << unchanged() << remove + QStringList{QStringLiteral("2.1")} << 1 << QString()
        << QStringLiteral("bdl2: script 2.1 is not in the index; nothing was removed\n") << exampleIds;
    // The index is keyed by text; an id that names no place on disk is removed all the same.
    QTest::newRow("custom name with a slash") << writing(QStringLiteral("scripts/scripts.js"),
        indexText({{"1.1", recordText(1)}, {"1.2-a/b", recordText(2, R"(, "scriptCustomName": "a/b")")}}))
                                              << remove + QStringList{QStringLiteral("1.2-a/b")} << 0 << QString()
                                              << QString() << QStringList{QStringLiteral("1.1")};
    // The id is looked up as text, not resolved as a path, so ../1.1 does not reach script 1.1 and
    // is reported like any other unknown id.
    QTest::newRow("traversal id") << unchanged() << remove + QStringList{QStringLiteral("../1.1")} << 1 << QString()
                                  << QStringLiteral("bdl2: script ../1.1 is not in the index; nothing was removed\n")
                                  << exampleIds;
    // The empty list of ids tells remove() to stop after the run, as there is no index left to
    // read ids from.
    QTest::newRow("missing index") << removing(QStringLiteral("scripts/scripts.js"))
                                   << remove + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                   << QStringLiteral("bdl2: file '<root>/scripts/scripts.js' doesn't exist\n")
                                   << QStringList();
    QTest::newRow("broken index") << writing(QStringLiteral("scripts/scripts.js"), "{\"1.1\": [}")
                                  << remove + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                  << QStringLiteral(
                                         "bdl2: <root>/scripts/scripts.js:1:10: object is missing after a comma\n")
                                  << QStringList();
}

void tst_Bdl2Editing::remove()
{
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedIds);
    // Rows without expected ids have a missing or broken index, which the lines below could not
    // read. A new row that leaves an empty but readable index would skip these checks too.
    if (expectedIds.isEmpty())
        return;
    // The index has to be read after the command has run, so the row is played again on a fixture
    // this function holds itself. The mutation must come before the run, as in the row's
    // description.
    const Fixture fixture;
    mutation(fixture.root());
    fixture.run(arguments);
    QCOMPARE(indexIds(fixture.root()), expectedIds);
    // Removing touches the index only; the script's files stay for check to report.
    QVERIFY(QFileInfo(scriptLocation(fixture.root(), QStringLiteral("1.2"))).isDir());
    // Both directories are checked whichever id the row removes. A row whose mutation takes one of
    // them away would fail here unless it expects no ids.
    QVERIFY(QFileInfo(scriptLocation(fixture.root(), QStringLiteral("1.1"))).isDir());
}

void tst_Bdl2Editing::edit_data()
{
    addRunColumns();
    // The id as the record really has it, used to look the record up after the run. It can differ
    // from the argument: a row may pass 5.1-a\tb with a backslash and a t, while the id here has a
    // real tab.
    QTest::addColumn<QString>("scriptId");
    // Exercise name, script name and creation time the record has after the run.
    QTest::addColumn<QStringList>("expectedFields");
    const QStringList edit = {QStringLiteral("--root"), rootMark, QStringLiteral("edit")};
    // What script 1.1 holds before any edit. Rows in which edit refuses the command expect these
    // values, which shows that nothing was written before the refusal.
    const QStringList exampleFields
        = {QStringLiteral("Fractions"), QStringLiteral("Adding fractions"), QStringLiteral("1772442900")};
    // Puts the words of a row after the common start of the command line. They are decoded as
    // UTF-8 because some hold letters outside ASCII, such as Brüche.
    const auto args = [&](std::initializer_list<const char*> words) {
        QStringList list = edit;
        for (const char* word : words)
            list.append(QString::fromUtf8(word));
        return list;
    };

    QTest::newRow("script name, creation time kept")
        << unchanged() << args({"1.1", "--script-name", "New name"}) << 0 << QStringLiteral("1.1\n") << QString()
        << QStringLiteral("1.1")
        << QStringList{QStringLiteral("Fractions"), QStringLiteral("New name"), QStringLiteral("1772442900")};
    // Two fields change in one run and the script name, which is not given, stays. The expected
    // time is in seconds since the epoch: 18262 days of 86400 seconds make 1577836800.
    QTest::newRow("creation time") << unchanged()
                                   << args({"1.1", "--created-at", "2020-01-01T00:00:00Z", "--exercise-name", "Brüche"})
                                   << 0 << QStringLiteral("1.1\n") << QString() << QStringLiteral("1.1")
                                   << QStringList{QStringLiteral("Brüche"), QStringLiteral("Adding fractions"),
                                          QStringLiteral("1577836800")};
    // Giving the exercise number the record already has leaves the id at 1.1, so edit accepts it
    // and changes the name. The rename command refuses the same option, since there a new id is
    // the whole point.
    QTest::newRow("the same exercise id")
        << unchanged() << args({"1.1", "--exercise-id", "1", "--script-name", "N"}) << 0 << QStringLiteral("1.1\n")
        << QString() << QStringLiteral("1.1")
        << QStringList{QStringLiteral("Fractions"), QStringLiteral("N"), QStringLiteral("1772442900")};
    // The custom name is written into the index as a backslash and a t, which reads back as a tab.
    // The command takes the id in its escaped form and prints it that way too, so the output stays
    // one line per id and can be given back as an argument.
    QTest::newRow("id with a tab, given escaped")
        << withCustomName("a\\tb") << args({"5.1-a\\tb", "--script-name", "N"}) << 0 << QStringLiteral("5.1-a\\tb\n")
        << QString() << QStringLiteral("5.1-a\tb")
        << QStringList{QStringLiteral("E"), QStringLiteral("N"), QStringLiteral("5")};
    // A single backslash in the id is doubled both in the argument and in the output. Without
    // that, a backslash followed by a t could not be told from a tab.
    QTest::newRow("id with a backslash, given escaped")
        << withCustomName("a\\\\b") << args({"5.1-a\\\\b", "--script-name", "N"}) << 0 << QStringLiteral("5.1-a\\\\b\n")
        << QString() << QStringLiteral("5.1-a\\b")
        << QStringList{QStringLiteral("E"), QStringLiteral("N"), QStringLiteral("5")};
    // The name is spelled out as UTF-8 bytes. The literal is split before the e because a hex
    // escape takes every hex digit that follows: \x9fe would be read as one value too large for a
    // char.
    QTest::newRow("id with a space and non-ASCII")
        << withCustomName("gr\xc3\xbc\xc3\x9f"
                          "e mich")
        << args({"5.1-grüße mich", "--exercise-name", "Ä"}) << 0 << QStringLiteral("5.1-grüße mich\n") << QString()
        << QStringLiteral("5.1-grüße mich")
        << QStringList{QStringLiteral("Ä"), QStringLiteral("S"), QStringLiteral("5")};
    // Exercise 4 would turn 1.1 into 4.1. The id also names the script's files, so edit leaves
    // such a change to rename, which has options for them.
    QTest::newRow("a new exercise id is a rename")
        << unchanged() << args({"1.1", "--exercise-id", "4"}) << 2 << QString()
        << QStringLiteral("bdl2: edit keeps the script id, and this would change 1.1 to 4.1; 'bdl2 rename 1.1' "
                          "changes it (--move-files moves its files along)\n")
        << QStringLiteral("1.1") << exampleFields;
    QTest::newRow("a new exercise id for an escaped id")
        << withCustomName("a\\tb") << args({"5.1-a\\tb", "--exercise-id", "6"}) << 2 << QString()
        << QStringLiteral("bdl2: edit keeps the script id, and this would change 5.1-a\\tb to 6.1-a\\tb; 'bdl2 "
                          "rename 5.1-a\\tb' changes it (--move-files moves its files along)\n")
        << QStringLiteral("5.1-a\tb") << QStringList{QStringLiteral("E"), QStringLiteral("S"), QStringLiteral("5")};
    // In these rows exit code 2 goes with a command line that edit will not carry out, and 1 with
    // an index that cannot serve it, because the id is unknown or the file does not parse.
    QTest::newRow("nothing named") << unchanged() << args({"1.1"}) << 2 << QString()
                                   << QStringLiteral("bdl2: edit: nothing to change; name a field, such as "
                                                     "--script-name TEXT\n")
                                   << QStringLiteral("1.1") << exampleFields;
    QTest::newRow("empty name") << unchanged() << args({"1.1", "--script-name", ""}) << 2 << QString()
                                << QStringLiteral("bdl2: --script-name is empty; a record needs one\n")
                                << QStringLiteral("1.1") << exampleFields;
    // There is no record to look up afterwards, so the id and the fields are empty and edit()
    // stops after the run.
    QTest::newRow("unknown id") << unchanged() << args({"9.9", "--script-name", "N"}) << 1 << QString()
                                << QStringLiteral("bdl2: script 9.9 is not in the index\n") << QString()
                                << QStringList();
    QTest::newRow("index does not load")
        << writing(QStringLiteral("scripts/scripts.js"), "{\"1.1\": [}") << args({"1.1", "--script-name", "N"}) << 1
        << QString() << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:10: object is missing after a comma\n")
        << QString() << QStringList();
    // The fixture's home directory is beside the root; the upload directory there is a link to the root.
    QTest::newRow("--server") << Mutation([](const QString& root) {
        // The first argument is what the link points to, the second is the link itself. This row
        // passes no --root, yet edit() can still read the result under the fixture's root, because
        // the link leads to the same files.
        QVERIFY(QFile::link(root, QFileInfo(root).path() + QStringLiteral("/home/BDL2-Uploads")));
    })
                              << QStringList{QStringLiteral("edit"), QStringLiteral("--server"), QStringLiteral("1.1"),
                                     QStringLiteral("--script-name"), QStringLiteral("N")}
                              << 0 << QStringLiteral("1.1\n") << QString() << QStringLiteral("1.1")
                              << QStringList{
                                     QStringLiteral("Fractions"), QStringLiteral("N"), QStringLiteral("1772442900")};
    QTest::newRow("--local with --root") << unchanged() << args({"1.1", "--script-name", "N", "--local"}) << 2
                                         << QString()
                                         << QStringLiteral("bdl2: --local and --root name two bindles; give one\n")
                                         << QStringLiteral("1.1") << exampleFields;
}

void tst_Bdl2Editing::edit()
{
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QString, scriptId);
    QFETCH(QStringList, expectedFields);
    if (expectedFields.isEmpty())
        return;
    const Fixture fixture;
    mutation(fixture.root());
    // Read before the run, since edit must leave every id as it was, whether it succeeds or
    // refuses.
    const QStringList idsBefore = indexIds(fixture.root());
    fixture.run(arguments);
    QCOMPARE(indexIds(fixture.root()), idsBefore);
    // Built after the run, so that it sees the index as the command left it.
    const ExportedScriptInformation esi = ScriptsJsParser(fixture.root(), true).getExportedScriptInformation(scriptId);
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // between its own arguments. The time is turned into text so that all three values fit one
    // list.
    QCOMPARE((QStringList{esi.exercise.name, esi.script.name, QString::number(esi.createdAt.toSecsSinceEpoch())}),
        expectedFields);
}

void tst_Bdl2Editing::rename_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");
    // Entries of the scripts directory there after the run, and gone.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QStringList rename = {QStringLiteral("--root"), rootMark, QStringLiteral("rename")};
    // A script's files are a directory named after its id and an archive with .tar.bz2 added. The
    // two lists are the names before and after the custom name intro is set, so a move swaps them
    // between present and absent.
    const QStringList files11 = {QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
    const QStringList filesIntro = {QStringLiteral("1.1-intro"), QStringLiteral("1.1-intro.tar.bz2")};

    // With --keep-files the record and its files part ways: the index says 1.1-intro while the
    // files are still called 1.1.
    QTest::newRow("custom name, files stay")
        << unchanged()
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--keep-files")}
        << 0 << QStringLiteral("1.1-intro\n") << QString()
        << QStringList{QStringLiteral("1.1-intro"), QStringLiteral("1.2"), QStringLiteral("2.1-recap")} << files11
        << filesIntro;
    // Rename does not pick a default when there are files: it names them, changes nothing and asks
    // for one of the two options.
    QTest::newRow("files on disk, neither moved nor kept")
        << unchanged()
        << rename + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro")} << 1
        << QString()
        << QStringLiteral("bdl2: script 1.1 has files on disk ('<root>/scripts/1.1', '<root>/scripts/1.1.tar.bz2'); "
                          "--move-files moves them along, --keep-files leaves them where they are\n")
        << exampleIds << files11 << filesIntro;
    // Without files there is nothing to decide, so the command line refused in the row above
    // succeeds here.
    QTest::newRow("no files on disk, none to move")
        << both(removing(QStringLiteral("scripts/1.1")), removing(QStringLiteral("scripts/1.1.tar.bz2")))
        << rename + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro")} << 0
        << QStringLiteral("1.1-intro\n") << QString()
        << QStringList{QStringLiteral("1.1-intro"), QStringLiteral("1.2"), QStringLiteral("2.1-recap")} << QStringList()
        << files11 + filesIntro;
    QTest::newRow("custom name, files move")
        << unchanged()
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 0 << QStringLiteral("1.1-intro\n") << QString()
        << QStringList{QStringLiteral("1.1-intro"), QStringLiteral("1.2"), QStringLiteral("2.1-recap")} << filesIntro
        << files11;
    // The third path lies inside the script directory and shows that its contents came along, not
    // just a directory of the new name.
    QTest::newRow("no custom name, files move")
        << unchanged()
        << rename
            + QStringList{QStringLiteral("2.1-recap"), QStringLiteral("--no-custom-name"),
                QStringLiteral("--move-files")}
        << 0 << QStringLiteral("2.1\n") << QString()
        << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("2.1")}
        << QStringList{QStringLiteral("2.1"), QStringLiteral("2.1.tar.bz2"), QStringLiteral("2.1/topics/topics.js")}
        << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2")};
    // The id argument is escaped, but the new custom name is taken as it is, with a real tab. Only
    // the tab is escaped in the output; the spaces and the ä are printed unchanged.
    QTest::newRow("space, tab and non-ASCII, from an escaped id")
        << withCustomName("a\\tb")
        << rename
            + QStringList{QStringLiteral("5.1-a\\tb"), QStringLiteral("--custom-name"), QStringLiteral("x y\tz ä"),
                QStringLiteral("--move-files")}
        << 0 << QStringLiteral("5.1-x y\\tz ä\n") << QString() << exampleIdsAnd(QStringLiteral("5.1-x y\tz ä"))
        << QStringList() << QStringList{QStringLiteral("5.1-a\tb")};
    QTest::newRow("exercise id") << unchanged()
                                 << rename
            + QStringList{QStringLiteral("1.2"), QStringLiteral("--exercise-id"), QStringLiteral("7"),
                QStringLiteral("--move-files")}
                                 << 0 << QStringLiteral("7.2\n") << QString()
                                 << QStringList{QStringLiteral("1.1"), QStringLiteral("2.1-recap"),
                                        QStringLiteral("7.2")}
                                 << QStringList{QStringLiteral("7.2"), QStringLiteral("7.2.tar.bz2")}
                                 << QStringList{QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2")};
    // Script number 1 would turn 1.2 into 1.1, which another record has. The rename is refused and
    // the files of 1.2 keep their names.
    QTest::newRow("new id in the index") << unchanged()
                                         << rename
            + QStringList{QStringLiteral("1.2"), QStringLiteral("--script-id"), QStringLiteral("1"),
                QStringLiteral("--move-files")}
                                         << 1 << QString()
                                         << QStringLiteral("bdl2: script 1.1 is in the index already\n") << exampleIds
                                         << QStringList{QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2")}
                                         << QStringList();
    // The row makes the 1.1-intro directory itself, so only the archive can be listed as absent.
    // Its absence shows that the archive was not moved on its own when the directory was in the
    // way.
    QTest::newRow("target directory exists")
        << makingDirectory(QStringLiteral("scripts/1.1-intro"))
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 1 << QString() << QStringLiteral("bdl2: '<root>/scripts/1.1-intro' exists already; nothing was changed\n")
        << exampleIds << files11 << QStringList{QStringLiteral("1.1-intro.tar.bz2")};
    // The reverse case: the directory could move but the archive could not. In the end neither has
    // moved, so a script is not left with its files under two ids.
    QTest::newRow("target archive exists")
        << writing(QStringLiteral("scripts/1.1-intro.tar.bz2"), "x")
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 1 << QString()
        << QStringLiteral("bdl2: '<root>/scripts/1.1-intro.tar.bz2' exists already; nothing was changed\n")
        << exampleIds << files11 << QStringList{QStringLiteral("1.1-intro")};
    // Script 1.1 has no archive here, so nothing would be overwritten. The rename is still
    // refused, because the archive already there would pass for the renamed script's own.
    QTest::newRow("target archive exists, none to move")
        << both(removing(QStringLiteral("scripts/1.1.tar.bz2")),
               writing(QStringLiteral("scripts/1.1-intro.tar.bz2"), "x"))
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 1 << QString()
        << QStringLiteral("bdl2: '<root>/scripts/1.1-intro.tar.bz2' exists already; nothing was changed\n")
        << exampleIds << QStringList{QStringLiteral("1.1")} << QStringList{QStringLiteral("1.1-intro")};
    // Files are on disk and neither option for them is given, yet the message is about the id, so
    // the id is judged first. Remove accepts such an id, as it only has to find the record.
    QTest::newRow("new id names no place")
        << unchanged()
        << rename + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("a/b")} << 1
        << QString() << QStringLiteral("bdl2: script id '1.1-a/b' is not a single path component\n") << exampleIds
        << files11 << QStringList();
    QTest::newRow("the same id") << unchanged()
                                 << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--exercise-id"), QStringLiteral("1")}
                                 << 2 << QString() << QStringLiteral("bdl2: script 1.1 has that script id already\n")
                                 << exampleIds << files11 << QStringList();
    QTest::newRow("no new id") << unchanged() << rename + QStringList{QStringLiteral("1.1")} << 2 << QString()
                               << QStringLiteral("bdl2: rename: no new script id; give --custom-name TEXT, "
                                                 "--no-custom-name, --exercise-id N or --script-id N\n")
                               << exampleIds << files11 << QStringList();
    QTest::newRow("unknown id") << unchanged()
                                << rename
            + QStringList{QStringLiteral("9.9"), QStringLiteral("--custom-name"), QStringLiteral("x")}
                                << 1 << QString() << QStringLiteral("bdl2: script 9.9 is not in the index\n")
                                << exampleIds << files11 << QStringList();
}

void tst_Bdl2Editing::rename()
{
    // The rows of removeSeveral() go through the same helper, so both data functions have to add
    // the same three columns.
    runEntriesRow();
}

// The files move before the index is saved; where the save fails, they go
// back, so that the index names them where they are.
void tst_Bdl2Editing::renameMovesFilesBackWhenTheSaveFails()
{
    const Fixture fixture;
    const QMap<QString, QByteArray> before = treeOf(fixture.root());
    const QString scriptDirectory = scriptLocation(fixture.root(), QStringLiteral("1.1"));
    // A directory moved away and back would have the same name and contents as before, but on
    // common Unix file systems each rename updates this time. It therefore shows whether the
    // directory moved at all, which the comparison of the trees cannot.
    const QDateTime changedBefore = QFileInfo(scriptDirectory).metadataChangeTime();
    // Held until the function returns, so the command cannot get the lock. It is taken after the
    // first snapshot, which therefore has no lock file in it.
    const ScriptsJsLock lock(fixture.root());
    // The --wait 0 makes the command give up on the held lock at once instead of stalling the
    // test. The fixture exists already, so its real root is passed here.
    const Run run = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--wait"),
        QStringLiteral("0"), QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"),
        QStringLiteral("intro"), QStringLiteral("--move-files")});
    QCOMPARE(run.exitCode, 1);
    // Files move only under the lock: another writer's rename of the record
    // cannot move them meanwhile, nor find them gone.
    QCOMPARE(QFileInfo(scriptDirectory).metadataChangeTime(), changedBefore);
    QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: ")), qPrintable(run.err));
    // In the loop below, erase() returns the next valid entry. Incrementing an iterator after its
    // entry was erased would be undefined.
    QMap<QString, QByteArray> after = treeOf(fixture.root());
    // The lock file is the test's own.
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith(QLatin1String("scripts/scripts.js.lock")) ? after.erase(it) : std::next(it);
    // Compares paths and contents of the whole tree, so a changed index or a stray file left by
    // the failed run would show as well.
    QCOMPARE(after, before);
}

void tst_Bdl2Editing::removeSeveral_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QStringList remove = {QStringLiteral("--root"), rootMark, QStringLiteral("remove")};
    // Covers the two scripts of exercise 1 only; the files of 2.1-recap are not in it.
    const QStringList allFiles
        = {QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2"), QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2")};

    QTest::newRow("two, files stay") << unchanged()
                                     << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")} << 0
                                     << QString() << QString() << QStringList{QStringLiteral("2.1-recap")} << allFiles
                                     << QStringList();
    // The option stands between the two ids, so it applies to the one before it as well as the one
    // after. The files of 2.1-recap have to survive.
    QTest::newRow("two with files") << unchanged()
                                    << remove
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--with-files"), QStringLiteral("1.2")}
                                    << 0 << QString() << QString() << QStringList{QStringLiteral("2.1-recap")}
                                    << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2")}
                                    << allFiles;
    // The second 1.1 must not be reported as unknown just because the first one has already been
    // dealt with.
    QTest::newRow("one given twice") << unchanged()
                                     << remove
            + QStringList{QStringLiteral("1.1"), QStringLiteral("1.1"), QStringLiteral("--with-files")}
                                     << 0 << QString() << QString()
                                     << QStringList{QStringLiteral("1.2"), QStringLiteral("2.1-recap")}
                                     << QStringList{QStringLiteral("1.2")}
                                     << QStringList{QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
    // All ids are checked before anything goes: 9.9 is unknown, so 1.1 keeps both its record and
    // its files although it was named first.
    QTest::newRow("one unknown among them")
        << unchanged()
        << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("9.9"), QStringLiteral("--with-files")} << 1
        << QString() << QStringLiteral("bdl2: script 9.9 is not in the index; nothing was removed\n") << exampleIds
        << allFiles << QStringList();
    // The message lists each unknown id in the order given and leaves out 1.1, which is known.
    QTest::newRow("two unknown") << unchanged()
                                 << remove
            + QStringList{QStringLiteral("8.8"), QStringLiteral("1.1"), QStringLiteral("9.9")}
                                 << 1 << QString()
                                 << QStringLiteral("bdl2: scripts 8.8, 9.9 are not in the index; nothing was removed\n")
                                 << exampleIds << allFiles << QStringList();
    // The directory on disk has a real tab in its name, while the argument has the escape. The
    // subdirectory makes sure that a directory with something in it is removed too.
    QTest::newRow("escaped id with files")
        << both(withCustomName("a\\tb"), makingDirectory(QStringLiteral("scripts/5.1-a\tb/topics")))
        << remove + QStringList{QStringLiteral("5.1-a\\tb"), QStringLiteral("--with-files")} << 0 << QString()
        << QString() << exampleIds << allFiles << QStringList{QStringLiteral("5.1-a\tb")};
    // The text 5.1-a\tb is one record's id as written and the other's as
    // printed: it names neither.
    QTest::newRow("ambiguous id")
        << Mutation([](const QString& root) {
               // Read from the index, this name is a, backslash, t, b. The one added last is a,
               // tab, b, and printing it escaped gives the same text as the first name.
               withCustomName("a\\\\tb")(root);
               // Moves the first record to another key so that the one added next does not share
               // it. The expected ids do not contain 5.1-backslash: they come from the numbers and
               // names in the records, not from this key.
               QVERIFY(writeFile(scriptsJsLocation(root),
                   contentOf(scriptsJsLocation(root)).replace("\"5.1\": ", "\"5.1-backslash\": ")));
               withCustomName("a\\tb")(root);
           })
        << remove + QStringList{QStringLiteral("5.1-a\\tb")} << 1 << QString()
        << QStringLiteral("bdl2: script id 5.1-a\\tb is ambiguous: give 5.1-a\\\\tb for the script of that exact "
                          "text, or the exact text of script 5.1-a\\tb\n")
        << exampleIds + QStringList{QStringLiteral("5.1-a\tb"), QStringLiteral("5.1-a\\tb")} << allFiles
        << QStringList();
    // A script directory that is a link: the link goes, what it points to stays.
    QTest::newRow("linked script directory") << Mutation([](const QString& root) {
        QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere/kept")));
        // The real directory has to go first, since a link cannot be made under a name that is
        // taken.
        QVERIFY(QDir(scriptLocation(root, QStringLiteral("1.1"))).removeRecursively());
        QVERIFY(QFile::link(root + QStringLiteral("/elsewhere"), scriptLocation(root, QStringLiteral("1.1"))));
    }) << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("--with-files")}
                                             << 0 << QString() << QString()
                                             << QStringList{QStringLiteral("1.2"), QStringLiteral("2.1-recap")}
                                             << QStringList{QStringLiteral("../elsewhere/kept")}
                                             << QStringList{QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
    // A link below the script directory: the removal walks the tree without
    // following it, so what it points to stays.
    QTest::newRow("link inside the script directory")
        << Mutation([](const QString& root) {
               // The kept directory is the witness: a removal that followed the link would delete
               // it.
               QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere/kept")));
               QVERIFY(QFile::link(root + QStringLiteral("/elsewhere"),
                   scriptLocation(root, QStringLiteral("1.1")) + QStringLiteral("/topics/linked")));
           })
        << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("--with-files")} << 0 << QString() << QString()
        << QStringList{QStringLiteral("1.2"), QStringLiteral("2.1-recap")}
        << QStringList{QStringLiteral("../elsewhere/kept")}
        << QStringList{QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
}

void tst_Bdl2Editing::removeSeveral()
{
    runEntriesRow();
}

// Makes a main() without a GUI application, so the tests need no display. The include after it
// brings in the moc output, which a Q_OBJECT class defined in a .cpp file needs in that same file.
QTEST_GUILESS_MAIN(tst_Bdl2Editing)
#include "tst_bdl2editing.moc"
