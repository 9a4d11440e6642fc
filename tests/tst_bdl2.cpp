// End-to-end tests of the bdl2 tool: the built binary runs on copies of the
// example bindle, each broken in one way, and its output, exit status and the
// files it leaves are checked.
#include <js_parser.h>
#include <scripts_js_lock.h>
#include <tools.h>

#include "intentfixture.h"
#include "privileges.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <functional>
#include <future>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;

// Changes a fresh copy of the example bindle before bdl2 runs on it.
using Mutation = std::function<void(const QString& root)>;
// Registers the std::function type with Qt's meta type system, because mutations travel through
// the data tables as a column: addColumn<Mutation> and QFETCH(Mutation, ...) both look the type up
// by its meta type. The macro has to stand at global scope and before the first such use, so it
// comes ahead of the unnamed namespace and of the test class.
Q_DECLARE_METATYPE(Mutation)

namespace {

// The example bindle in the source tree, whose path is compiled in. Tests read it but work on
// copies; the tables below depend on its exact content, down to the line on which a record starts,
// so a change to the example has to be carried into the expected texts.
const QString exampleDir = QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle");
// Stands for the fixture's root in arguments and expected texts. The data functions run before a
// row's fixture exists, so they cannot know the temporary path; runRow, substituted and
// compareError put it in later. A row that compares without one of these steps would look for the
// literal mark.
const QString rootMark = QStringLiteral("<root>");

// The exact bytes that init writes: initCommand compares the new file with this text, and
// list_data uses the same text as an index that loads and holds no record. The line breaks around
// the braces belong to the form that is compared.
const QByteArray emptyIndex = "globalThis.scriptsJs = \n{\n}\n;";

// The whole table for the unchanged example, as it comes through a pipe. Each column is as wide as
// its longest cell and two spaces stand between columns: 'Comparing fractions' has 19 characters,
// so CUSTOM-NAME starts 21 after SCRIPT-NAME. A whole line comes to 98 columns, which is why
// narrower terminals have to shorten it in listFitsTheTerminal.
const QString exampleList = QStringLiteral(
    "SCRIPT-ID  EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME          CUSTOM-NAME  CREATED-AT\n"
    "1.1        1         Fractions      1       Adding fractions     -            2026-03-02T09:15:00Z\n"
    "1.2        1         Fractions      2       Comparing fractions  -            2026-03-04T14:40:00Z\n"
    "2.1-recap  2         Decimals       1       Rounding             recap        2026-03-10T08:00:00Z\n");

// The topics of script 1.1 in the example, as the table shows them. A dash stands for a null
// filter or for a topic without a file. topicEdits_data uses this text both as the state a refused
// edit must leave and as the start of the listing after an added topic.
const QString exampleTopics
    = QStringLiteral("ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE                 DESCRIPTION\n"
                     "1   1        1     0      45        -       intro.html           Same denominators\n"
                     "2   1        2     45     90        2       worked-example.html  Finding a common denominator\n"
                     "3   2        3     135    30        -       -                    Quick quiz\n");

QString path(const QString& root, const QString& relative)
{
    // An empty relative path gives the root itself, without a slash at its end. The relative path
    // is appended as it is, so a caller may also climb out of the root with '..' in it.
    return relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
}

Mutation unchanged()
{
    // runRow and the other tests call the mutation without asking whether there is one, and
    // calling an empty std::function throws bad_function_call. So a row that changes nothing needs
    // this function that does nothing, rather than a default-constructed Mutation.
    return [](const QString&) {};
}

// Deletes one entry below the root, a file or a whole directory tree. The entry has to be there: a
// removal that fails marks the row as failed, so a renamed file in the example is noticed here
// instead of turning the row into a test of the unchanged bindle.
Mutation removing(const QString& relative)
{
    return [relative](const QString& root) {
        // isDir follows a link and QFile::remove does not delete directories, so the kind of entry
        // decides between the two calls. In the row 'links that lead nowhere' the target is
        // deleted here after linkingFrom moved it, which leaves a dangling link under the old
        // name.
        const QString target = path(root, relative);
        const bool removed = QFileInfo(target).isDir() ? QDir(target).removeRecursively() : QFile::remove(target);
        QVERIFY2(removed, qPrintable(target));
    };
}

// Writes a file whole, replacing what it held. The parent directory has to exist, since opening a
// file does not create one; a mutation that needs a new directory therefore puts makingDirectory
// first in both(). The content is kept as bytes, so rows can plant invalid UTF-8, a byte order
// mark or an empty file.
Mutation writing(const QString& relative, const QByteArray& content)
{
    return [relative, content](const QString& root) {
        QFile file(path(root, relative));
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.fileName()));
        // QFile::write returns the number of bytes it accepted, or -1. Comparing that with the
        // size catches a short write, after which the row would run on a document other than the
        // one it describes.
        QCOMPARE(file.write(content), content.size());
    };
}

// Replaces the one occurrence of `from` in a file by `to`.
Mutation editing(const QString& relative, const QByteArray& from, const QByteArray& to)
{
    // The text to replace must occur exactly once. QByteArray::replace changes every occurrence,
    // so a second one would alter more than the row says, and with none the row would run on an
    // unchanged file and might pass for the wrong reason. Two edits joined by both() count in
    // turn, the second on the result of the first.
    return [relative, from, to](const QString& root) {
        QByteArray content = contentOf(path(root, relative));
        QCOMPARE(content.count(from), 1);
        // writing() only builds a mutation, so the trailing call with root is what puts the edited
        // bytes on disk. replace() changes the local copy and returns it, which lets the edit and
        // the write share one statement.
        writing(relative, content.replace(from, to))(root);
    };
}

// A link in place of script 1.1's directory, to a directory without topics,
// as any member of a group directory may put there.
Mutation linkingScriptDirectory()
{
    // The order matters: the target is made first so that the link leads somewhere, and the real
    // directory goes before the link is made, because QFile::link fails where the name is taken.
    // Its first argument is the target and its second the name of the link.
    return [](const QString& root) {
        QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere")));
        QVERIFY(QDir(scriptLocation(root, QStringLiteral("1.1"))).removeRecursively());
        QVERIFY(QFile::link(root + QStringLiteral("/elsewhere"), scriptLocation(root, QStringLiteral("1.1"))));
    };
}

Mutation makingDirectory(const QString& relative)
{
    // mkpath makes the parents too and succeeds where the directory exists already.
    // 'scripts/3.1/topics' thus gives a script directory and its topics directory in one step.
    return [relative](const QString& root) { QVERIFY(QDir().mkpath(path(root, relative))); };
}

// Moves an entry to target and leaves a symbolic link to it in its place.
Mutation linkingFrom(const QString& relative, const QString& target)
{
    // The entry is renamed first, which frees its old name for the link. Both ends are built from
    // the absolute root, so the link resolves the same from whatever directory bdl2 runs in.
    // Content and the name seen by bdl2 stay as they were; only the kind of entry under that name
    // changes.
    return [relative, target](const QString& root) {
        QVERIFY(QFile::rename(path(root, relative), path(root, target)));
        QVERIFY(QFile::link(path(root, target), path(root, relative)));
    };
}

Mutation both(const Mutation& first, const Mutation& second)
{
    // The two mutations are copied into the lambda and run in the order given, on the same tree,
    // so the second sees what the first left. That order is needed where a file goes into a
    // directory just made, or where one edit looks for text in a file the other has written.
    // Longer chains are nested calls.
    return [first, second](const QString& root) {
        first(root);
        second(root);
    };
}

// What a writer that is gone half way through a change leaves: the record of
// the change, by process deadPid, and the files as far as it moved them.
Mutation interruptedChange(const QList<PlantedRename>& renames, const QStringList& removals, bool moved)
{
    // With moved set, the files are already under their new names when bdl2 starts; without it
    // only the record is there. The moves hold encoded file names relative to the scripts
    // directory, hence the decoding and the prefix. The change is planted as done by a process
    // that does not run, so bdl2 may settle it.
    return [renames, removals, moved](const QString& root) {
        for (const PlantedRename& rename : renames) {
            for (const auto& [from, to] : rename.moves) {
                if (moved)
                    QVERIFY(QFile::rename(path(root, QStringLiteral("scripts/") + QFile::decodeName(from)),
                        path(root, QStringLiteral("scripts/") + QFile::decodeName(to))));
            }
        }
        // The record has one fixed name, so a second interruptedChange overwrites the first one's
        // record. The row 'interrupted rename after the save' uses that: the first call moves 1.2
        // to 1.2-old, the second leaves the files alone but records a rename from 1.2-old to 1.2,
        // which looks as if the index had been saved before the files were all moved.
        writing(QStringLiteral("scripts/.bdl2-intent-Ab3xQ9Zz0Lm1"), intentRecord(deadPid, renames, removals))(root);
    };
}

// Every entry below root but the lock's files, with its size: what check
// must leave as it found it.
QStringList treeBesideTheLock(const QString& root)
{
    // Each entry becomes its relative path, a space and its size, so an entry that is added,
    // removed, renamed or resized changes the list. A file rewritten at the same length does not;
    // check() therefore compares the bytes of the index as well.
    QStringList tree;
    // Hidden entries are asked for because the temporary names of saves start with a dot, and
    // System because links that lead nowhere are left out without it. FollowSymlinks is not set,
    // so a linked directory counts as one entry and is not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Names that start with scripts.js.lock are skipped, which covers the lock file and the
        // guard, breaker and set-aside files whose names extend it. A run may create the guard and
        // leave it, so including them would report a difference that the caller does not care
        // about.
        if (!it.fileName().startsWith(QLatin1String("scripts.js.lock")))
            tree << QDir(root).relativeFilePath(it.filePath()) + QLatin1Char(' ') + QString::number(it.fileInfo().size());
    }
    // QDirIterator returns entries in no fixed order, so two walks of the same tree could differ
    // without the sort.
    tree.sort();
    return tree;
}

// Works on its own copy of the list, so the fetched row stays as it was. The mark is replaced
// wherever it stands in a word, so '<root>/records.json' and '--root=<root>' work as well as the
// bare mark.
QStringList substituted(QStringList words, const QString& root)
{
    for (QString& word : words)
        word.replace(rootMark, root);
    return words;
}

// What one run of bdl2 gave. Where bdl2 did not run to its end, the exit code is -1 and err holds
// the reason, so a comparison with an expected 0, 1 or 2 fails and the reason is there to be read.
struct Run
{
    // The value for no result. A process exit status lies between 0 and 255, so -1 cannot be
    // mistaken for one that bdl2 returned.
    int exitCode = -1;
    QString out;
    QString err;
};

// How a run differs from the usual one: who runs bdl2, what it reads on
// stdin, variables set ("NAME=VALUE") or removed ("NAME"), and files that
// stand in for stdout or stderr.
struct RunOptions
{
    // Null runs bdl2 as the current user. The object is not owned, only pointed to, and must
    // outlive the run; unwritableScriptsDirectory keeps it in an optional of its own for that.
    const UnprivilegedPrograms* unprivileged = nullptr;
    // Given to bdl2 whole, after which its standard input is closed. Left empty, bdl2 reads end of
    // file at once, which is itself a case that mendedMessages tests.
    QByteArray input;
    // Applied after the fixture's own settings, so an entry here wins over them: 'TZ=...' replaces
    // the UTC zone and 'HOME' without an equals sign removes the home directory. 'HOME=' is a
    // third case, a variable that is set but empty.
    QStringList environment;
    // With a file named here, what bdl2 prints goes there and Run::out stays empty. outputErrors
    // sends it to a device that refuses writes; the member below does the same for stderr, which
    // waitIsAnnounced points at a pseudo-terminal.
    QString stdoutFile;
    QString stderrFile;
};

// A copy of the example bindle in a temporary directory, and bdl2 run on it
// with a fixed time zone and a home directory of its own.
class Fixture
{
public:
    // Each fixture has a temporary directory of its own, deleted with it, so rows cannot affect
    // one another. A failed QVERIFY in a constructor returns from the constructor only: the test
    // is marked as failed, but the caller goes on with the fixture as far as it was built.
    Fixture()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(copyTree(exampleDir, root()));
        QVERIFY(QDir().mkpath(home()));
    }

    // The layout that tests rely on: 'bindle' and 'home' lie side by side in the temporary
    // directory. Mutations get only the root, and reach the home directory from it as root +
    // '/../home'; the relative root 'bindle' works because runs start in the directory above.
    QString root() const { return m_dir.filePath(QStringLiteral("bindle")); }
    QString home() const { return m_dir.filePath(QStringLiteral("home")); }
    QString index() const { return scriptsJsLocation(root()); }
    QString dir() const { return m_dir.path(); }

    // With options.unprivileged, its copy of bdl2 runs as the unprivileged
    // user. Where bdl2 does not run to its end, the reason is the error output.
    Run run(const QStringList& arguments, const RunOptions& options = {}) const
    {
        // The environment starts from the test's own and is then pinned. Without the fixed zone
        // the times in the tables would depend on the machine, and without a home of its own bdl2
        // would take the real local bindle of whoever runs the tests wherever a row gives no
        // --root.
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        environment.insert(QStringLiteral("HOME"), home());
        // Qt reads its logging rules from this variable too. A developer who has it set would
        // otherwise see library trace lines turn up on stderr, or vanish from it, and the exact
        // comparisons of stderr would fail.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        // An entry with an equals sign is split at the first one only: section(0, 0) is the name
        // and section(1) the whole rest, so a value may itself contain equals signs. An entry
        // without one removes the variable, which differs from setting it to nothing.
        for (const QString& variable : options.environment) {
            if (variable.contains(QLatin1Char('=')))
                environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
            else
                environment.remove(variable);
        }
        process.setProcessEnvironment(environment);
        // Running in the temporary directory lets a row give --root bindle and get paths such as
        // bindle/scripts/1.1 back. Their length is then the same in every fixture, which keeps the
        // column widths of show's table and the paths in writerJson's documents constant.
        process.setWorkingDirectory(m_dir.path());
        if (!options.stdoutFile.isEmpty())
            process.setStandardOutputFile(options.stdoutFile);
        if (!options.stderrFile.isEmpty())
            process.setStandardErrorFile(options.stderrFile);
        const QString program = QStringLiteral(BDL2_EXECUTABLE);
        // Both branches put the root into the arguments, so callers may pass either the mark or
        // the real path. The unprivileged programs start the process themselves, as another user
        // has to run it; the process set up above is handed to them with its environment and
        // redirections.
        if (options.unprivileged)
            options.unprivileged->start(process, program, substituted(arguments, root()));
        else
            process.start(program, substituted(arguments, root()));
        // QProcess buffers the input, and the channel is closed once it has been passed on.
        // Without the close, a command that reads standard input to its end, such as import, would
        // wait for more until the time limit.
        process.write(options.input);
        process.closeWriteChannel();
        // Waits under a common time limit and collects exit code, output and any reason why the
        // process did not end as it should. A non-empty reason turns into the -1 result, so a hang
        // or a crash shows up as a failed comparison and not as empty output.
        const Finished finished = finish(process, Timeouts::command());
        if (!finished.failure.isEmpty())
            return {-1, QString(), finished.failure};
        // Output is decoded as UTF-8 whatever the locale of the run, and bytes that are not UTF-8
        // turn into U+FFFD. Comparisons of stdout are thus comparisons of text; where bytes
        // matter, tests read the files with contentOf.
        return {finished.exitCode, QString::fromUtf8(finished.output), QString::fromUtf8(finished.errorOutput)};
    }

private:
    QTemporaryDir m_dir;
};

// Expected stderr: exact, or a prefix when it ends in "*" (for texts that
// end in Qt's own wording).
void compareError(const QString& actual, QString expected, const QString& root)
{
    // The expected text is taken by value and completed here. In the prefix form the actual text
    // must also end in a line feed and hold just one, so the open tail cannot hide a second
    // message: 'bdl2: *' accepts any single line that starts so. An empty expectation falls into
    // the exact branch and demands an empty stderr.
    expected.replace(rootMark, root);
    if (expected.endsWith(QLatin1Char('*'))) {
        expected.chop(1);
        QVERIFY2(
            actual.startsWith(expected) && actual.endsWith(QLatin1Char('\n')) && actual.count(QLatin1Char('\n')) == 1,
            qPrintable(actual));
    } else {
        QCOMPARE(actual, expected);
    }
}

QStringList indexIds(const QString& root)
{
    // Reads the index through the library in this process, not through bdl2, so a check of what a
    // command wrote does not rest on bdl2's own listing. The ids are those computed from the
    // records; where a member has another name, it is the record that counts.
    return ScriptsJsParser(root, true).getExportedScriptInformations().keys();
}

// The JSON form of a record of exercise 1 and script `script`, created at
// second 5, with the members of `extra` added.
QByteArray recordText(int script, const QByteArray& extra = {})
{
    // The result is one JSON object on one line. extra goes in just before the closing brace and
    // has to bring its own leading comma, as in ', "scriptCustomName": "x"'. The iso text and the
    // seconds name the same moment, five seconds after the epoch. A script number of 0 gives a
    // record that is out of range.
    return R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, "exerciseId": 1, )"
           R"("exerciseName": "E", "scriptId": )"
        + QByteArray::number(script) + R"(, "scriptName": "S")" + extra + '}';
}

// An index file of members given as name and JSON text, one a line.
QByteArray indexText(const QList<std::pair<QByteArray, QByteArray>>& members)
{
    QByteArrayList lines;
    for (const auto& [name, value] : members)
        lines.append("    \"" + name + "\": " + value);
    return "globalThis.scriptsJs = \n{\n" + lines.join(",\n") + "\n};";
}

// The ids of the example in the order in which the index lists them. Tests compare whole lists, so
// the order counts, and rows append to this list where the new id sorts last.
const QStringList exampleIds = {QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("2.1-recap")};

// A listing in its JSON form, and the rows of its table form without the header.
struct JsonForm
{
    // rows comes from the expected table, not from the one bdl2 printed, so the JSON output is
    // held against the same text as the table was. array stays empty if the output does not parse
    // as a JSON array, and the comparison of sizes then fails.
    Run run;
    QJsonArray array;
    QStringList rows;
};

// The command words as bdl2 lists them for the completion and the manual page.
QStringList commandNames()
{
    QProcess bdl2;
    // Asks the built binary for its commands, so a command added to bdl2 enters the help and
    // completion tables without a change here. It runs while tables are filled, without a fixture.
    // A failure gives one marker word instead of an empty list, since an empty one would leave
    // tables without rows and checks that pass on nothing.
    bdl2.start(QStringLiteral(BDL2_EXECUTABLE), {QStringLiteral("--commands")});
    if (!bdl2.waitForFinished(30000) || bdl2.exitCode() != 0)
        return {QStringLiteral("<bdl2 --commands failed>")};
    return QString::fromUtf8(bdl2.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Entries of the scripts directory that must be there, and that must be
// gone (no link left in their place either).
void verifyEntries(const QString& root, const QStringList& present, const QStringList& absent)
{
    // exists follows links, so a dangling link does not count as present. Entries are relative to
    // the scripts directory and may climb out of it: '../elsewhere/kept' names what a removed link
    // pointed to.
    for (const QString& entry : present)
        QVERIFY2(QFileInfo::exists(scriptsLocation(root) + QLatin1Char('/') + entry), qPrintable(entry));
    for (const QString& entry : absent) {
        // A link whose target is gone answers false to exists, so isSymLink is asked as well.
        // Without that, a link left behind in place of a removed script directory would count as
        // gone.
        const QFileInfo info(scriptsLocation(root) + QLatin1Char('/') + entry);
        QVERIFY2(!info.exists() && !info.isSymLink(), qPrintable(entry));
    }
}

} // namespace

// QtTest runs the private slots in the order they are declared, and a slot named like a test with
// _data added fills that test's table first. A test body then runs once per row, fetches the
// columns by name and builds its own Fixture. Most rows describe a bindle broken by a Mutation,
// the arguments for bdl2, and the exit code and texts to expect; runRow checks that common part
// and test bodies add what is particular to them.
class tst_Bdl2 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void usage_data();
    void usage();
    void help_data();
    void help();
    void initCommand_data();
    void initCommand();
    void list_data();
    void list();
    void listFitsTheTerminal();
    void listSelects_data();
    void listSelects();
    void show_data();
    void show();
    void paths_data();
    void paths();
    void add_data();
    void add();
    void import_data();
    void import();
    void importCopiesAnIndex();
    void printedIdsGivenBack_data();
    void printedIdsGivenBack();
    void remove_data();
    void remove();
    void topics_data();
    void topics();
    void edit_data();
    void edit();
    void rename_data();
    void rename();
    void renameMovesFilesBackWhenTheSaveFails();
    void removeSeveral_data();
    void removeSeveral();
    void idsGivenExactly_data();
    void idsGivenExactly();
    void topicEdits_data();
    void topicEdits();
    void topicEditsKeepWhatTheyDoNotName();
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
    void oneRuleForIds_data();
    void oneRuleForIds();
    void checkFixDryRun_data();
    void checkFixDryRun();
    void readersTakeTheServerBindle_data();
    void readersTakeTheServerBindle();
    void check_data();
    void check();
    void oversizedIndexRefused_data();
    void oversizedIndexRefused();
    void logging_data();
    void logging();
    void quiet_data();
    void quiet();
    void writersReport_data();
    void writersReport();
    void environment_data();
    void environment();
    void outputErrors_data();
    void outputErrors();
    void completion_data();
    void completion();
    void completionOfAwkwardIds_data();
    void completionOfAwkwardIds();
    void completionOptions_data();
    void completionOptions();
    void unwritableScriptsDirectory_data();
    void unwritableScriptsDirectory();
    void lockHeld_data();
    void lockHeld();
    void checkNeverWaitsForTheLock();
    void checkCreatesNothing();
    void lockLeftBehind_data();
    void lockLeftBehind();
    void mendedMessages_data();
    void mendedMessages();
    void closedPipe();
    void checkFix_data();
    void checkFix();
    void checkFixLeavesALiveWritersFiles();
    void checkFixRemovesOnlyBesideItsLock();
    void checkFixRewritesOnlyWhatItShowed();
    void invalidUtf8_data();
    void invalidUtf8();
    void waitIsAnnounced_data();
    void waitIsAnnounced();
    void localeArguments_data();
    void localeArguments();

private:
    // The columns most tables share: what is broken, what runs, what comes out.
    static void addRunColumns();
    // The helpers are static and still use QFETCH, since the current row belongs to the running
    // test and not to the object. They work only in tests whose data function called
    // addRunColumns, because fetching a column that is not there ends the test run.
    static void runRow(const RunOptions& options = {});
    static JsonForm runJsonForm(const Fixture& fixture);
    static void runEntriesRow();
};

void tst_Bdl2::initTestCase()
{
    // Checked before anything else because every fixture copies this directory. When initTestCase
    // fails, QtTest runs none of the other tests, so a wrong source path gives one clear message
    // instead of a failure in each row.
    QVERIFY2(QFileInfo(exampleDir).isDir(), qPrintable(exampleDir));
    // Silences the default category's warnings in this process only, where the tests call the
    // library directly on indexes they have broken. bdl2 runs as a process of its own and is not
    // affected by it.
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

void tst_Bdl2::addRunColumns()
{
    // The order here is the order in which rows must stream their values, as operator<< matches
    // values to columns by position. A test that needs more columns adds them after this call, and
    // its rows give those values last.
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");
}

// Runs one row of the shared columns. A failing run must leave the index
// byte for byte as it was.
void tst_Bdl2::runRow(const RunOptions& options)
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);

    // The fixture lives only as long as this function. A test that wants to look at the files
    // after the run therefore makes a second fixture and repeats the run there. A failed check
    // returns from here alone, and the calling test goes on.
    const Fixture fixture;
    mutation(fixture.root());
    // Content and existence are noted separately: an index that was missing must still be missing
    // after a failing run, and not be there as an empty file.
    const QByteArray indexBefore = contentOf(fixture.index());
    const bool indexExisted = QFileInfo::exists(fixture.index());

    const Run run = fixture.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    // A null expectation, written QString(), means that stdout is not compared at all. An empty
    // but non-null text would demand that nothing is printed. Most failing rows leave it null and
    // settle the matter by exit code, stderr and the untouched index.
    if (!expectedOut.isNull())
        QCOMPARE(run.out, QString(expectedOut).replace(rootMark, fixture.root()));
    compareError(run.err, expectedErr, fixture.root());
    // Exit codes 1 and 2 both fall under this: whatever the reason for a failure, the index must
    // be as the mutation left it, whether that is intact, broken or absent. After a success the
    // content is up to the calling test.
    if (exitCode != 0) {
        QCOMPARE(QFileInfo::exists(fixture.index()), indexExisted);
        QCOMPARE(contentOf(fixture.index()), indexBefore);
    }
}

// Runs the row's command again with --json, on the fixture changed the row's way.
JsonForm tst_Bdl2::runJsonForm(const Fixture& fixture)
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);

    // The fixture comes from the caller, because the caller still needs it to compare the output
    // with the index. --json goes before the row's own words, where global options are accepted,
    // so a row works whether or not it starts with --root.
    mutation(fixture.root());
    JsonForm form;
    form.run = fixture.run(QStringList{QStringLiteral("--json")} + arguments);
    form.array = QJsonDocument::fromJson(form.run.out.toUtf8()).array();
    // Splitting the expected table into lines and dropping the first leaves one line per record.
    // For an empty index the header is the only line, so there are no rows and the JSON array has
    // to be empty too.
    form.rows = expectedOut.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
    return form;
}

// Runs a row of the shared columns, then the row's command again to see the
// records of the index and the entries of the scripts directory it leaves:
// those in "present" there (an archive moved with its content), those in
// "absent" gone.
void tst_Bdl2::runEntriesRow()
{
    // First the shared checks on a fixture of their own, then the same command on a second one
    // whose files can be looked at. Both start from the same example and the same mutation, so the
    // second run does what the first did.
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedIds);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const Fixture fixture;
    mutation(fixture.root());
    // The archive is read before the run, since afterwards it is gone from its old name. The
    // content check below applies to rows that expect 1.1-intro.tar.bz2 and shows that the archive
    // there is the one that was moved, not a new or empty file.
    const QByteArray archive = contentOf(scriptArchiveLocation(fixture.root(), QStringLiteral("1.1")));
    fixture.run(arguments);
    QCOMPARE(indexIds(fixture.root()), expectedIds);
    verifyEntries(fixture.root(), present, absent);
    if (present.contains(QStringLiteral("1.1-intro.tar.bz2")))
        QCOMPARE(contentOf(scriptArchiveLocation(fixture.root(), QStringLiteral("1.1-intro"))), archive);
}

void tst_Bdl2::usage_data()
{
    addRunColumns();
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // A complete add but for the two ids. Rows append the id options they want to break, so the
    // value under test is the only thing wrong; as it stands, this list lacks --exercise-id and
    // --script-id.
    const QStringList add = root
        + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-name"), QStringLiteral("E"),
            QStringLiteral("--script-name"), QStringLiteral("S")};
    // All rows of this table end with exit code 2, the code for a wrong command line, as against 1
    // for a command that was well formed but failed. They run on the unchanged bindle, and runRow
    // shows that the index stays untouched.
    const auto row = [](const char* name, const QStringList& arguments, const char* err) {
        QTest::newRow(name) << unchanged() << arguments << 2 << QString() << QString::fromUtf8(err);
    };
    row("no command", root, "bdl2: no command given; 'bdl2 --help' lists the commands\n");
    row("unknown command", root + QStringList{QStringLiteral("frob")},
        "bdl2: unknown command 'frob'; 'bdl2 --help' lists the commands\n");
    row("mistyped command", root + QStringList{QStringLiteral("lst")},
        "bdl2: unknown command 'lst'; did you mean 'list'? 'bdl2 --help' lists the commands\n");
    row("unknown global option", {QStringLiteral("--frob"), QStringLiteral("list")},
        "bdl2: list: Unknown option 'frob'.\n");
    row("unknown option without a command", {QStringLiteral("--frob")}, "bdl2: Unknown option 'frob'.\n");
    // The two options stand on either side of the command word, so the row also shows that global
    // options are collected from both places before they are compared.
    row("quiet and verbose",
        root + QStringList{QStringLiteral("--quiet"), QStringLiteral("list"), QStringLiteral("--verbose")},
        "bdl2: --quiet and --verbose exclude each other\n");
    row("options of an unknown command", {QStringLiteral("--options"), QStringLiteral("frob")},
        "bdl2: unknown command 'frob'; 'bdl2 --help' lists the commands\n");
    row("unknown command option", root + QStringList{QStringLiteral("list"), QStringLiteral("--frob")},
        "bdl2: list: Unknown option 'frob'.\n");
    row("root without value", {QStringLiteral("--root")}, "bdl2: Missing value after '--root'.\n");
    row("empty root", {QStringLiteral("--root"), QString(), QStringLiteral("init")},
        "bdl2: --root is empty; give a directory, such as . for the current one\n");
    row("wait not a number",
        root + QStringList{QStringLiteral("--wait"), QStringLiteral("soon"), QStringLiteral("list")},
        "bdl2: --wait: 'soon' is not a number of seconds\n");
    row("negative wait", root + QStringList{QStringLiteral("list"), QStringLiteral("--wait"), QStringLiteral("-1")},
        "bdl2: --wait: '-1' is not a number of seconds\n");
    row("show without id", root + QStringList{QStringLiteral("show")},
        "bdl2: show: wrong number of arguments (usage: bdl2 [global options] show [options] SCRIPT-ID)\n");
    // The usage text in the message shows what the command takes: nothing for list, a required
    // SCRIPT-ID for show, and nested optional words for paths. These rows fix that text exactly,
    // so a change to a command's arguments shows up here.
    row("list with an argument", root + QStringList{QStringLiteral("list"), QStringLiteral("1.1")},
        "bdl2: list: wrong number of arguments (usage: bdl2 [global options] list [options])\n");
    row("paths with three arguments",
        root + QStringList{QStringLiteral("paths"), QStringLiteral("1.1"), QStringLiteral("a"), QStringLiteral("b")},
        "bdl2: paths: wrong number of arguments (usage: bdl2 [global options] paths [options] [SCRIPT-ID "
        "[TOPIC-FILE]])\n");
    row("add without exercise id", add + QStringList{QStringLiteral("--script-id"), QStringLiteral("3")},
        "bdl2: missing option --exercise-id\n");
    row("add with non-numeric exercise id",
        add
            + QStringList{QStringLiteral("--exercise-id"), QStringLiteral("one"), QStringLiteral("--script-id"),
                QStringLiteral("3")},
        "bdl2: --exercise-id: 'one' is not a number\n");
    // Zero is a number but no id: ids run from 1 to 2147483647, the largest 32-bit int. The next
    // row goes past the other end with 99999999999 and must get the same kind of message, neither
    // a wrapped number nor 'not a number'.
    row("add with exercise id 0",
        add
            + QStringList{QStringLiteral("--exercise-id"), QStringLiteral("0"), QStringLiteral("--script-id"),
                QStringLiteral("3")},
        "bdl2: --exercise-id: 0 is out of range (1 to 2147483647)\n");
    row("add with a script id beyond an int",
        add
            + QStringList{QStringLiteral("--exercise-id"), QStringLiteral("1"), QStringLiteral("--script-id"),
                QStringLiteral("99999999999")},
        "bdl2: --script-id: 99999999999 is out of range (1 to 2147483647)\n");
    row("add with fractional script id",
        add
            + QStringList{QStringLiteral("--exercise-id"), QStringLiteral("1"), QStringLiteral("--script-id"),
                QStringLiteral("3.5")},
        "bdl2: --script-id: '3.5' is not a number\n");
    row("add with bad time",
        add
            + QStringList{QStringLiteral("--exercise-id"), QStringLiteral("1"), QStringLiteral("--script-id"),
                QStringLiteral("3"), QStringLiteral("--created-at"), QStringLiteral("yesterday")},
        "bdl2: --created-at: 'yesterday' is not an ISO 8601 time\n");
    row("add without script name",
        root
            + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("1"),
                QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
                QStringLiteral("3")},
        "bdl2: missing option --script-name\n");
}

void tst_Bdl2::usage()
{
    runRow();
}

void tst_Bdl2::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expectedWords");

    // The words must each occur somewhere in the output, in any order. The command names come from
    // the binary itself, so help that leaves out a command fails here without the table naming it.
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")}
                            << commandNames()
            + QStringList{QStringLiteral("--root"), QStringLiteral("--json"), QStringLiteral("--quiet"),
                QStringLiteral("--verbose"), QStringLiteral("--debug"), QStringLiteral("--wait <SECONDS>"),
                QStringLiteral("Usage: bdl2 ")};
    // The listings that completion and the manual page check read.
    QTest::newRow("--options add") << QStringList{QStringLiteral("--options"), QStringLiteral("add")}
                                   << QStringList{QStringLiteral("\n--exercise-id\tN\n"),
                                          QStringLiteral("\n--replace\n"), QStringLiteral("\n--dry-run\n"),
                                          QStringLiteral("--root\tDIR\n"), QStringLiteral("\n--help\n")};
    QTest::newRow("--options=") << QStringList{QStringLiteral("--options=")}
                                << QStringList{QStringLiteral("--root\tDIR\n"), QStringLiteral("\n--version\n")};
    // One word with line feeds in it, which ties down the order and the tab-separated form: each
    // argument is on a line with its fixed choices after the tab, and nothing after it where there
    // are none.
    QTest::newRow("--arguments topics") << QStringList{QStringLiteral("--arguments"), QStringLiteral("topics")}
                                        << QStringList{
                                               QStringLiteral("SCRIPT-ID\t\nACTION\tadd remove set\nTOPIC-ID...\t\n")};
    QTest::newRow("list --help") << QStringList{QStringLiteral("list"), QStringLiteral("--help")}
                                 << QStringList{QStringLiteral("--ids"), QStringLiteral("script ids only")};
    // Help lists only the options that do something after the command word.
    QTest::newRow("init --help") << QStringList{QStringLiteral("init"), QStringLiteral("--help")}
                                 << QStringList{QStringLiteral("--wait <SECONDS>"), QStringLiteral("--dry-run"),
                                        QStringLiteral("!--id-json"), QStringLiteral("!--drop-unknown")};
    QTest::newRow("list --help, no --wait") << QStringList{QStringLiteral("list"), QStringLiteral("--help")}
                                            << QStringList{QStringLiteral("--server"), QStringLiteral("!--wait"),
                                                   QStringLiteral("!--id-json"), QStringLiteral("!Qt")};
    QTest::newRow("--options list") << QStringList{QStringLiteral("--options"), QStringLiteral("list")}
                                    << QStringList{QStringLiteral("--ids\n"), QStringLiteral("!--id-json"),
                                           QStringLiteral("!--wait")};
    QTest::newRow("--help-all") << QStringList{QStringLiteral("--help-all")}
                                << QStringList{QStringLiteral("Usage: bdl2 [global options] COMMAND"),
                                       QStringLiteral("Usage: bdl2 [global options] check [options]\n"),
                                       QStringLiteral("--fix"), QStringLiteral("--exercise-id <N>")};
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")}
                               << QStringList{QStringLiteral("bdl2 " BDL2_VERSION "\n")};
    QTest::newRow("add --help") << QStringList{QStringLiteral("add"), QStringLiteral("--help")}
                                << QStringList{QStringLiteral("Usage: bdl2 [global options] add [options]\n"),
                                       QStringLiteral("--exercise-id <N>"), QStringLiteral("--exercise-name <TEXT>"),
                                       QStringLiteral("--script-id <N>"), QStringLiteral("--script-name <TEXT>"),
                                       QStringLiteral("--custom-name <TEXT>"), QStringLiteral("--created-at <TIME>"),
                                       QStringLiteral("--replace")};
    QTest::newRow("import --help") << QStringList{QStringLiteral("import"), QStringLiteral("--help")}
                                   << QStringList{
                                          QStringLiteral("Usage: bdl2 [global options] import [options] [FILE]\n"),
                                          QStringLiteral("--replace"), QStringLiteral("standard input")};
    QTest::newRow("topics --help")
        << QStringList{QStringLiteral("topics"), QStringLiteral("--help")}
        << QStringList{
               QStringLiteral("Usage: bdl2 [global options] topics [options] SCRIPT-ID [ACTION [TOPIC-ID...]]\n"),
               QStringLiteral("SCRIPT-ID"), QStringLiteral("topics of a script")};
}

void tst_Bdl2::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedWords);

    const Fixture fixture;
    // Most of these command lines give no --root, and the fixture's home directory holds no
    // bindle, so the runs also show that help, version and the listings for completion need no
    // index.
    const Run run = fixture.run(arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QString());
    // A word that starts with "!" must not be there.
    for (const QString& word : expectedWords) {
        // The mark is cut off with mid(1) and the rest must be absent, so '!--wait' fails if
        // list's help offers a waiting option. An expected word that itself starts with an
        // exclamation mark cannot be written in this table.
        if (word.startsWith(QLatin1Char('!')))
            QVERIFY2(!run.out.contains(word.mid(1)), qPrintable(word));
        else
            QVERIFY2(run.out.contains(word), qPrintable(word));
    }
}

void tst_Bdl2::initCommand_data()
{
    // Here root is the directory that init is pointed at, which need not be the fixture's: 'root
    // to be made' names two levels that do not exist. The mutation still works on the fixture's
    // own bindle.
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedErr");

    QTest::newRow("empty root") << removing(QStringLiteral("scripts")) << rootMark << 0 << QString();
    QTest::newRow("root to be made") << unchanged() << rootMark + QStringLiteral("/new/bindle") << 0 << QString();
    QTest::newRow("empty scripts directory")
        << both(removing(QStringLiteral("scripts")), makingDirectory(QStringLiteral("scripts"))) << rootMark << 0
        << QString();
    QTest::newRow("existing index") << unchanged() << rootMark << 1
                                    << QStringLiteral("bdl2: '<root>/scripts/scripts.js' already exists\n");
    // An empty index and the broken one in the next row count as existing. init decides by the
    // presence of the file, not by whether it loads, so a damaged index is kept for mending and
    // not replaced by an empty one.
    QTest::newRow("empty index file") << writing(QStringLiteral("scripts/scripts.js"), QByteArray()) << rootMark << 1
                                      << QStringLiteral("bdl2: '<root>/scripts/scripts.js' already exists\n");
    QTest::newRow("broken index") << writing(QStringLiteral("scripts/scripts.js"), "globalThis.scriptsJs = {")
                                  << rootMark << 1
                                  << QStringLiteral("bdl2: '<root>/scripts/scripts.js' already exists\n");
}

void tst_Bdl2::initCommand()
{
    QFETCH(Mutation, mutation);
    QFETCH(QString, root);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    mutation(fixture.root());
    root.replace(rootMark, fixture.root());
    const QString index = scriptsJsLocation(root);
    // Read at the place init will write to, before the run. In the failing rows the comparison at
    // the end shows that the file kept its bytes, the empty and the broken one included.
    const QByteArray before = contentOf(index);

    const Run run = fixture.run({QStringLiteral("--root"), root, QStringLiteral("init")});
    QCOMPARE(run.exitCode, exitCode);
    compareError(run.err, expectedErr, fixture.root());
    // A success is checked in three ways: the path of the new index is printed, the file holds
    // exactly the empty form, and the library loads it and finds no record. The last one would
    // catch an expected text that is itself not a valid index.
    if (exitCode == 0) {
        QCOMPARE(run.out, index + QLatin1Char('\n'));
        QCOMPARE(contentOf(index), emptyIndex);
        QCOMPARE(indexIds(root), QStringList());
    } else {
        QCOMPARE(run.out, QString());
        QCOMPARE(contentOf(index), before);
    }
}

void tst_Bdl2::list_data()
{
    addRunColumns();
    // Global options come first here; the second row puts them after the command word and expects
    // the same table. Rows that expect success print to a pipe, so the table is at its full width.
    const QStringList list = {QStringLiteral("--root"), rootMark, QStringLiteral("list")};
    const QString index = QStringLiteral("scripts/scripts.js");

    QTest::newRow("example") << unchanged() << list << 0 << exampleList << QString();
    QTest::newRow("options after the command")
        << unchanged() << QStringList{QStringLiteral("list"), QStringLiteral("--root"), rootMark} << 0 << exampleList
        << QString();
    // The fixture's home directory lies beside its root.
    QTest::newRow("default root") << Mutation(
        [](const QString& root) { QVERIFY(copyTree(root, root + QStringLiteral("/../home/BDL2"))); })
                                  << QStringList{QStringLiteral("list")} << 0 << exampleList << QString();
    QTest::newRow("empty index")
        << writing(index, emptyIndex) << list << 0
        << QStringLiteral("SCRIPT-ID  EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME  CUSTOM-NAME  CREATED-AT\n")
        << QString();
    QTest::newRow("missing index") << removing(index) << list << 1 << QString()
                                   << QStringLiteral("bdl2: file '<root>/scripts/scripts.js' doesn't exist\n");
    QTest::newRow("empty index file") << writing(index, QByteArray()) << list << 1 << QString()
                                      << QStringLiteral("bdl2: <root>/scripts/scripts.js: is empty\n");
    QTest::newRow("no object") << writing(index, "globalThis.scriptsJs = [];") << list << 1 << QString()
                               << QStringLiteral("bdl2: <root>/scripts/scripts.js: holds no JSON object\n");
    // The column is that of the first character that cannot go on: the name and ' = ' take 23
    // characters, the brace is the 24th, the member's name with its quotes 25 to 29, and the inner
    // braces 32 and 33. The semicolon at 34 stands where a comma or brace is needed.
    QTest::newRow("broken JSON") << writing(index, "globalThis.scriptsJs = {\"1.1\": {};") << list << 1 << QString()
                                 << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:34: unterminated object\n");
    // Columns count characters: "é½" is four bytes, two characters.
    QTest::newRow("broken JSON on a later line")
        << writing(index, "globalThis.scriptsJs = \n{\n    \"é½\": {} \"x\"\n}") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:3:14: unterminated object\n");
    // The place is the library's: the first character that cannot continue
    // the JSON, or just after the text where it ends first.
    QTest::newRow("string left open at the end")
        << writing(index, "globalThis.scriptsJs = {\"1.1\": \"abc};") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:37: unterminated string\n");
    // Columns count characters, not bytes: the opening brace is the 24th, é and ½ are the 26th and
    // 27th, and the x is the 31st. Counted in bytes it would be the 33rd, since each of the two
    // takes two bytes.
    QTest::newRow("value Qt cannot read after non-ASCII")
        << writing(index, "globalThis.scriptsJs = {\"é½\": x}") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:31: illegal number\n");
    // The object ends at column 25 and the x after the space stands at 27. The text ends in a
    // brace on purpose: the end of the document cannot be found by the last brace alone without
    // taking the stray text for part of it.
    QTest::newRow("text after the JSON")
        << writing(index, "globalThis.scriptsJs = {} x }") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:27: garbage at the end of the document\n");
    QTest::newRow("literal cut before CR LF")
        << writing(index, "globalThis.scriptsJs = {\r\n    \"1.1\": tru\r\n}") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:2:15: illegal value\n");
    // The text has no 'globalThis.scriptsJs =' in front and is still read as an index, so the
    // failure comes from the record. The message names the member and the first required field
    // that is not there.
    QTest::newRow("bad record") << writing(
        index, "{\"1.1\": {\"createdAt\": {\"secsSinceEpoch\": 5}, \"exerciseId\": 1}}")
                                << list << 1 << QString()
                                << QStringLiteral("bdl2: <root>/scripts/scripts.js:1: member '1.1': no "
                                                  "\"exerciseName\"\n");
    QTest::newRow("bad record on a later line")
        << writing(index, indexText({{"1.1", recordText(1)}, {"1.2", recordText(0)}, {"zz", "{\"createdAt\": 7}"}}))
        << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:4: member '1.2': \"scriptId\" is 0, out of range (1 to "
                          "2147483647)\n");
    // The member is called x, but the table shows the id made from the record. Line feed, tab,
    // backslash, escape and the direction override in the custom name are printed as visible
    // escapes, so a name cannot add a line of its own to the output or move the terminal's cursor.
    // The padding counts the escaped form.
    QTest::newRow("control characters in names")
        << writing(index,
               indexText({{"x", recordText(1, R"(, "scriptCustomName": "a\nno problems found\t\\\u001b\u202e")")}}))
        << list << 0
        << QStringLiteral(
               "SCRIPT-ID                                 EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME  CUSTOM-NAME    "
               "                     "
               "  CREATED-AT\n"
               "1.1-a\\nno problems found\\t\\\\\\x1b\\u{202e}  1         E              1       S            "
               "a\\nno problems found\\t\\\\\\x1b\\u{202e}  1970-01-01T00:00:05Z\n")
        << QString();
    // The file lists the records out of order, and the table sorts them by exercise and script
    // number: 1.10 comes after 1.2, which a comparison as text would turn round. Among equal
    // numbers the record without a custom name is first and the others follow by name.
    QTest::newRow("ids in the order of their numbers")
        << writing(index,
               indexText({{"1.10", recordText(10)}, {"1.2", recordText(2)},
                   {"1.1-b", recordText(1, R"(, "scriptCustomName": "b")")}, {"1.1", recordText(1)},
                   {"1.1-a", recordText(1, R"(, "scriptCustomName": "a")")}}))
        << list << 0
        << QStringLiteral(
               "SCRIPT-ID  EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME  CUSTOM-NAME  CREATED-AT\n"
               "1.1        1         E              1       S            -            1970-01-01T00:00:05Z\n"
               "1.1-a      1         E              1       S            a            1970-01-01T00:00:05Z\n"
               "1.1-b      1         E              1       S            b            1970-01-01T00:00:05Z\n"
               "1.2        1         E              2       S            -            1970-01-01T00:00:05Z\n"
               "1.10       1         E              10      S            -            1970-01-01T00:00:05Z\n")
        << QString();
    // Columns count terminal columns: wide characters two, combining marks none.
    QTest::newRow("wide and combining characters")
        << writing(index,
               indexText({{"1.1", recordText(1, R"(, "scriptCustomName": "漢字漢字漢字")")},
                   {"1.2", recordText(2, R"(, "scriptCustomName": "e\u0301")")}}))
        << list << 0
        << QStringLiteral(
               "SCRIPT-ID         EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME  CUSTOM-NAME   CREATED-AT\n"
               "1.1-漢字漢字漢字  1         E              1       S            漢字漢字漢字  1970-01-01T00:00:05Z\n"
               "1.2-e\u0301             1         E              2       S            e\u0301             "
               "1970-01-01T00:00:05Z\n")
        << QString();
    // The trailing star leaves the reason open, because that part is the system's or Qt's wording.
    // The index is removed first, as mkpath cannot make a directory where a file stands.
    QTest::newRow("index is a directory")
        << both(removing(index), makingDirectory(index)) << list << 1 << QString()
        << QStringLiteral("bdl2: unable to read file at <root>/scripts/scripts.js: *");
}

void tst_Bdl2::list()
{
    runRow();

    QFETCH(int, exitCode);
    QFETCH(QStringList, arguments);
    // Rows that fail print no table, so there is nothing to compare with JSON. runRow has checked
    // them already.
    if (exitCode != 0)
        return;
    // The JSON form holds each record's own JSON form and its script id, in table order.
    const Fixture fixture;
    const auto [json, array, rows] = runJsonForm(fixture);
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(array.size(), rows.size());
    // Arguments that carry the mark name the fixture's own root. The row 'default root' does not,
    // and there bdl2 reads the copy in the home directory, so the records to compare with are
    // taken from that copy too.
    const QString root = arguments.contains(rootMark) ? fixture.root() : fixture.home() + QStringLiteral("/BDL2");
    const auto records = ScriptsJsParser(root, true).getExportedScriptInformations();
    QCOMPARE(qsizetype(records.size()), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // For an id without control characters or backslashes the row must start with it and a
        // space, which shows that both forms have the same order. The other ids are escaped in the
        // table, so only their JSON is compared.
        const QString id = array.at(i).toObject().value(QLatin1String("id")).toString();
        // The table shows ids escaped; JSON holds them as they are.
        if (!id.contains(QRegularExpression(QStringLiteral("[\\\\\\x00-\\x1f]"))))
            QVERIFY2(rows.at(i).startsWith(id + QLatin1Char(' ')), qPrintable(rows.at(i)));
        // The record is looked up in the index by the id that bdl2 printed. An id that is not
        // there gives an empty record, and the comparison below then fails rather than being
        // passed over.
        const ExportedScriptInformation& esi = records.value(id);
        // The expected object is the library's own JSON form of the record plus the id, compared
        // whole, so a member that is missing, extra or changed is found. import relies on this
        // form when it reads back what list printed.
        QJsonObject expected = esi.toJson().toObject();
        expected.insert(QLatin1String("id"), esi.id());
        QCOMPARE(array.at(i).toObject(), expected);
    }
}

void tst_Bdl2::listSelects_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    // The added record differs from the others in each sort key: its id comes between 1.2 and
    // 2.1-recap, its time is in 1970 and so before all of the example's, and its script name 'A'
    // sorts ahead of 'Adding fractions'. Each order in the rows below therefore puts it in a
    // different place.
    QTest::addColumn<QStringList>("expectedIds");
    // A record of exercise 1 created first, named "A", with a custom name.
    const Mutation early = editing(QStringLiteral("scripts/scripts.js"), "{\n    \"1.1\"",
        "{\n    \"1.3-early\": " + recordText(3, R"(, "scriptCustomName": "early")").replace("\"S\"", "\"A\"")
            + ",\n    \"1.1\"");
    const QString reverse = QStringLiteral("--reverse");
    const auto sort = [](const char* key) { return QStringList{QStringLiteral("--sort"), QString::fromUtf8(key)}; };
    const auto exercise = [](const char* id) {
        return QStringList{QStringLiteral("--exercise"), QString::fromUtf8(id)};
    };
    const auto customName = [](const char* pattern) {
        return QStringList{QStringLiteral("--custom-name"), QString::fromUtf8(pattern)};
    };
    QTest::newRow("id order") << early << QStringList() << 0
                              << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.3-early"),
                                     QStringLiteral("2.1-recap")};
    // In time the records run 1.3-early, 1.1, 1.2, 2.1-recap: 1970, then the 2nd, 4th and 10th of
    // March 2026. Reversed, the list starts with 2.1-recap.
    QTest::newRow("by time, reversed") << early << sort("time") + QStringList{reverse} << 0
                                       << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("1.2"),
                                              QStringLiteral("1.1"), QStringLiteral("1.3-early")};
    QTest::newRow("by name") << early << sort("name") << 0
                             << QStringList{QStringLiteral("1.3-early"), QStringLiteral("1.1"), QStringLiteral("1.2"),
                                    QStringLiteral("2.1-recap")};
    QTest::newRow("one exercise") << early << exercise("2") << 0 << QStringList{QStringLiteral("2.1-recap")};
    // Giving --exercise twice selects the records of both exercises. The order in which the two
    // are given has no effect: the ids are sorted and then reversed, so 2.1-recap comes first
    // because of --reverse.
    QTest::newRow("two exercises, reversed") << early << exercise("2") + exercise("1") + QStringList{reverse} << 0
                                             << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("1.3-early"),
                                                    QStringLiteral("1.2"), QStringLiteral("1.1")};
    // The pattern has wildcards: '*e*' finds early and recap, which both contain an e. Records
    // without a custom name are not selected by it.
    QTest::newRow("custom name pattern") << early << customName("*e*") << 0
                                         << QStringList{QStringLiteral("1.3-early"), QStringLiteral("2.1-recap")};
    // The pattern is held against the whole name. 're' occurs in recap but is not all of it, so
    // nothing is listed, and an empty selection is still a success with exit code 0.
    QTest::newRow("custom name pattern, whole name") << early << customName("re") << 0 << QStringList();
    // An empty pattern picks the records that have no custom name. Together with --exercise both
    // conditions must hold, which leaves 1.1 and 1.2 and drops 1.3-early, whose exercise fits but
    // which has a name.
    QTest::newRow("no custom name") << early << customName("") + exercise("1") << 0
                                    << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")};
    QTest::newRow("unknown sort key") << early << sort("size") << 2 << QStringList();
    QTest::newRow("exercise that is no id") << early << exercise("x") << 2 << QStringList();
}

// list selects and orders the records it read; the table, --ids and --json
// list the same records in the same order.
void tst_Bdl2::listSelects()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedIds);
    const Fixture fixture;
    mutation(fixture.root());
    const QStringList list = {QStringLiteral("--root"), fixture.root(), QStringLiteral("list")};
    // The ids alone are the plainest form and are checked first. The table and the JSON are then
    // compared with the same expected list, so the three forms cannot differ in selection or order
    // without one of the comparisons failing.
    const Run ids = fixture.run(list + options + QStringList{QStringLiteral("--ids")});
    QCOMPARE(ids.exitCode, exitCode);
    if (exitCode != 0)
        return;
    QCOMPARE(ids.err, QString());
    QCOMPARE(ids.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), expectedIds);
    const Run table = fixture.run(list + options);
    QStringList rows = table.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
    // The id is the first column, so the text up to the first space is the id. That holds for the
    // ids of this table, none of which contains a space.
    for (QString& row : rows)
        row = row.section(QLatin1Char(' '), 0, 0);
    QCOMPARE(rows, expectedIds);
    const Run json = fixture.run(QStringList{QStringLiteral("--json")} + list + options);
    QStringList jsonIds;
    for (const QJsonValue& record : QJsonDocument::fromJson(json.out.toUtf8()).array())
        jsonIds.append(record.toObject().value(QLatin1String("id")).toString());
    QCOMPARE(jsonIds, expectedIds);
}

// On a terminal the table fits its width, the script ids and the times
// whole while the text columns can give way; COLUMNS names the width, and
// with --wide, or piped, COLUMNS or not, the table stays whole.
void tst_Bdl2::listFitsTheTerminal()
{
    // A pipe has no width, so a real terminal is needed; the script program makes one and runs the
    // command on it. Where it is not installed the test is skipped and not failed.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script (util-linux) is not installed; it gives bdl2 a terminal");
    const Fixture fixture;
    // Runs list on a terminal of the given width and returns its lines. stty sets the width on
    // that terminal before bdl2 replaces the shell; the exit status of the command is passed on by
    // script's -e. The paths and options are put in by a single arg call, so a percent sign in a
    // path is not taken for a place holder.
    const auto onTerminal = [&](int columns, const QString& options, const QStringList& environment = {}) {
        QProcess terminal;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        // COLUMNS may be set where the tests run, and it would overrule the width that stty sets.
        // It is removed first and comes back only through the environment argument, in the case
        // that tests it.
        variables.remove(QStringLiteral("COLUMNS"));
        for (const QString& variable : environment)
            variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        terminal.setProcessEnvironment(variables);
        terminal.start(script,
            {QStringLiteral("-qec"),
                QStringLiteral("stty cols %3 && exec '%1' --root '%2' list %4")
                    .arg(QStringLiteral(BDL2_EXECUTABLE), fixture.root(), QString::number(columns), options),
                QStringLiteral("/dev/null")});
        terminal.closeWriteChannel();
        if (!terminal.waitForFinished(30000) || terminal.exitCode() != 0)
            return QStringList{QStringLiteral("<failed>")};
        // The terminal turns each line feed into carriage return and line feed, so lines are split
        // at the pair. On a failure a single marker line is returned instead, which matches none
        // of the expected headers.
        return QString::fromUtf8(terminal.readAllStandardOutput()).split(QStringLiteral("\r\n"));
    };
    // The full table needs 98 columns. At 80 the three text columns shrink to 9, 8 and 8
    // characters and the sum fits exactly: with two spaces after each but the last, 11 + 10 + 11 +
    // 8 + 10 + 10 + 20 makes 80. Cut cells end in an ellipsis, which is one column wide.
    const QStringList at80 = onTerminal(80, QString());
    QCOMPARE(at80.value(0), QStringLiteral("SCRIPT-ID  EXERCISE  EXERCISE…  SCRIPT  SCRIPT-…  CUSTOM-…  CREATED-AT"));
    QCOMPARE(at80.value(3),
        QStringLiteral("2.1-recap  2         Decimals   1       Rounding  recap     2026-03-10T08:00:00Z"));
    // At 60 the number columns give way as well: 11 + 9 + 5 + 5 + 5 + 5 + 20 makes 60. The id and
    // the time still stand whole, as the check of the third record shows.
    const QStringList at60 = onTerminal(60, QString());
    QCOMPARE(at60.value(0), QStringLiteral("SCRIPT-ID  EXERCI…  EX…  SC…  SC…  CU…  CREATED-AT"));
    QCOMPARE(at60.value(3), QStringLiteral("2.1-recap  2        De…  1    Ro…  re…  2026-03-10T08:00:00Z"));
    // Too narrow for the times: they are cut, the key stays whole.
    const QStringList at40 = onTerminal(40, QString());
    const QStringList keys = {QStringLiteral("SCRIPT-ID  "), QStringLiteral("1.1        "),
        QStringLiteral("1.2        "), QStringLiteral("2.1-recap  ")};
    for (qsizetype i = 0; i < keys.size(); ++i)
        QVERIFY2(at40.value(i).size() <= 40 && at40.value(i).startsWith(keys.at(i)), qPrintable(at40.value(i)));
    // With --wide the 40 columns of the terminal are ignored. The split leaves an empty piece
    // after the last line end, so four lines are taken and one line feed put back to get the text
    // of the expected table.
    QCOMPARE(
        onTerminal(40, QStringLiteral("--wide")).mid(0, 4).join(QLatin1Char('\n')) + QLatin1Char('\n'), exampleList);
    QCOMPARE(onTerminal(40, QString(), {QStringLiteral("COLUMNS=200")}).mid(0, 4).join(QLatin1Char('\n'))
            + QLatin1Char('\n'),
        exampleList);

    // The options are given by position: no other user, no input, one variable, no files. A width
    // of 20 would cut the table badly on a terminal; in a pipe it must have no effect, so that
    // programs reading the output get whole cells.
    const Run piped = fixture.run({QStringLiteral("--root"), rootMark, QStringLiteral("list")},
        {nullptr, {}, {QStringLiteral("COLUMNS=20")}, {}, {}});
    QCOMPARE(piped.out, exampleList);
}

void tst_Bdl2::show_data()
{
    // Each successful row is the record followed by the places of its files and the number of
    // topics. The texts are put together from the parts below, so a row only states what is
    // present, missing or unreadable.
    addRunColumns();
    // A relative root keeps the columns of the expected text the same in every fixture.
    const QStringList show = {QStringLiteral("--root"), QStringLiteral("bindle"), QStringLiteral("show")};
    const QString record = QStringLiteral("script id         2.1-recap\n"
                                          "exercise id       2\n"
                                          "exercise name     Decimals\n"
                                          "script id number  1\n"
                                          "script name       Rounding\n"
                                          "custom name       recap\n"
                                          "created at        2026-03-10T08:00:00Z\n");
    // The three place holders are the states of the page, the archive and the topics file. The
    // script directory is present in every successful row and so is fixed. The padding comes from
    // the longest path, that of the topics file, which ends two spaces before its state.
    const QString locations = QStringLiteral("script directory  bindle/scripts/2.1-recap                   present\n"
                                             "page              bindle/scripts/2.1-recap/index.html        %1\n"
                                             "archive           bindle/scripts/2.1-recap.tar.bz2           %2\n"
                                             "topics file       bindle/scripts/2.1-recap/topics/topics.js  %3\n");

    QTest::newRow("complete") << unchanged() << show + QStringList{QStringLiteral("2.1-recap")} << 0
                              << record
            + locations.arg(QStringLiteral("present"), QStringLiteral("present"), QStringLiteral("present"))
            + QStringLiteral("topics            1\n")
                              << QString();
    // show converts only the record it shows, found by its own script id.
    QTest::newRow("member named otherwise, bad record beside it")
        << both(editing(QStringLiteral("scripts/scripts.js"), "\"2.1-recap\":", "\"renamed\":"),
               editing(QStringLiteral("scripts/scripts.js"), "\"1.1\":", "\"1.0\": {\"createdAt\": 7}, \"1.1\":"))
        << show + QStringList{QStringLiteral("2.1-recap")} << 0
        << record + locations.arg(QStringLiteral("present"), QStringLiteral("present"), QStringLiteral("present"))
            + QStringLiteral("topics            1\n")
        << QString();
    // Files that are missing do not fail the command: show reports them and ends with 0. Finding
    // fault with them is left to check, which ends with 1 for the same bindle.
    QTest::newRow("missing page and archive")
        << both(removing(QStringLiteral("scripts/2.1-recap/index.html")),
               removing(QStringLiteral("scripts/2.1-recap.tar.bz2")))
        << show + QStringList{QStringLiteral("2.1-recap")} << 0
        << record + locations.arg(QStringLiteral("missing"), QStringLiteral("missing"), QStringLiteral("present"))
            + QStringLiteral("topics            1\n")
        << QString();
    // A topics file that cannot be read is reported in the table as well, with the reason in place
    // of the number, and the exit code stays 0. The record itself comes from the index and is
    // complete.
    QTest::newRow("missing topics file") << removing(QStringLiteral("scripts/2.1-recap/topics/topics.js"))
                                         << show + QStringList{QStringLiteral("2.1-recap")} << 0
                                         << record
            + locations.arg(QStringLiteral("present"), QStringLiteral("present"), QStringLiteral("missing"))
            + QStringLiteral("topics            unreadable                                 File "
                             "'bindle/scripts/2.1-recap/topics/topics.js' doesn't exist\n")
                                         << QString();
    // The custom name is part of the id, so 2.1 does not find 2.1-recap. An id is not completed or
    // guessed from its start.
    QTest::newRow("unknown id") << unchanged() << show + QStringList{QStringLiteral("2.1")} << 1 << QString()
                                << QStringLiteral("bdl2: bindle/scripts/scripts.js: no record with script id '2.1'\n");
    // '..' is refused for its form, with a message other than the one for an unknown id. As part
    // of a path it would lead out of the scripts directory.
    QTest::newRow("traversal id") << unchanged() << show + QStringList{QStringLiteral("..")} << 1 << QString()
                                  << QStringLiteral("bdl2: script id '..' is not a single path component\n");
    QTest::newRow("broken index") << writing(QStringLiteral("scripts/scripts.js"), "{")
                                  << show + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                  << QStringLiteral("bdl2: bindle/scripts/scripts.js: holds no JSON object\n");
}

void tst_Bdl2::show()
{
    runRow();

    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    QFETCH(QStringList, arguments);
    QFETCH(Mutation, mutation);
    if (exitCode != 0)
        return;
    // The JSON form says the same as the table.
    const Fixture fixture;
    // A new fixture, since the one in runRow is gone. The root is relative, so the paths in the
    // JSON equal those in the expected table without any replacing.
    mutation(fixture.root());
    const Run json = fixture.run(QStringList{QStringLiteral("--json")} + arguments);
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(object.value(QLatin1String("id")).toString(), arguments.last());
    const QJsonObject locations = object.value(QLatin1String("locations")).toObject();
    QCOMPARE(locations.size(), 4);
    // JSON keys are camelCase: "script directory" is scriptDirectory.
    const QHash<QString, QString> keys = {{QStringLiteral("script directory"), QStringLiteral("scriptDirectory")},
        {QStringLiteral("page"), QStringLiteral("page")}, {QStringLiteral("archive"), QStringLiteral("archive")},
        {QStringLiteral("topics file"), QStringLiteral("topicsFile")}};
    for (const QString& line : expectedOut.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Cells are separated by at least two spaces and hold only single ones. Where the padding
        // is an odd number of spaces, one is left at the start of the next cell, which is why
        // cells are trimmed before they are compared. The first cell is the label and decides
        // whether the line is one of the four places.
        const QStringList cells = line.split(QStringLiteral("  "), Qt::SkipEmptyParts);
        if (!keys.contains(cells.first()))
            continue;
        const QJsonObject location = locations.value(keys.value(cells.first())).toObject();
        QVERIFY2(!location.isEmpty(), qPrintable(cells.first()));
        QCOMPARE(location.value(QLatin1String("path")).toString(), cells.at(1).trimmed());
        QCOMPARE(location.value(QLatin1String("exists")).toBool(), cells.at(2).trimmed() == QLatin1String("present"));
    }
    // Takes what follows the last occurrence of the padded label, which gives '1' or 'unreadable'
    // and its reason. The label with its twelve spaces does not match the line 'topics file', so
    // that line cannot be picked up instead.
    const QString topics = expectedOut.section(QStringLiteral("topics            "), -1).trimmed();
    // JSON has no mixed cell: where the table says unreadable, topics is null and the reason
    // stands in topicsError. The table's line ends with that reason, so the end is compared; the
    // padding before it does not matter.
    if (topics.startsWith(QLatin1String("unreadable"))) {
        QVERIFY(object.value(QLatin1String("topics")).isNull());
        QVERIFY(topics.endsWith(object.value(QLatin1String("topicsError")).toString()));
    } else {
        QCOMPARE(QString::number(object.value(QLatin1String("topics")).toInt()), topics);
    }
}

void tst_Bdl2::paths_data()
{
    addRunColumns();
    // Each line is a name, a tab and a path, so that a shell can cut it. The first lines come with
    // every call; the ones for a script and a topic file are added when those are named.
    const QString fixed = QStringLiteral("localBdlDir\t<home>/BDL2\n"
                                         "serverBdlDir\t<home>/BDL2-Uploads\n"
                                         "bdlOverview\t/shd/WQZ/WS/share/Tarn/BDL-overview\n"
                                         "root\t<root>\n"
                                         "scripts\t<root>/scripts\n"
                                         "scriptsJs\t<root>/scripts/scripts.js\n");
    const QString script = QStringLiteral("script\t<root>/scripts/12.5-intro\n"
                                          "scriptHtml\t<root>/scripts/12.5-intro/index.html\n"
                                          "scriptArchive\t<root>/scripts/12.5-intro.tar.bz2\n"
                                          "topics\t<root>/scripts/12.5-intro/topics\n"
                                          "topicsJs\t<root>/scripts/12.5-intro/topics/topics.js\n");
    const QStringList paths = {QStringLiteral("--root"), rootMark, QStringLiteral("paths")};

    QTest::newRow("root") << unchanged() << paths << 0 << fixed << QString();
    // paths works out where things would be and does not ask the index, so 12.5-intro, which the
    // example does not hold, gets its paths all the same. Only the form of the id is checked, as
    // the rows with a slash and with '..' show.
    QTest::newRow("script id, not in the index")
        << unchanged() << paths + QStringList{QStringLiteral("12.5-intro")} << 0 << fixed + script << QString();
    QTest::newRow("topic file") << unchanged()
                                << paths + QStringList{QStringLiteral("12.5-intro"), QStringLiteral("a.mp4")} << 0
                                << fixed + script + QStringLiteral("topic\t<root>/scripts/12.5-intro/topics/a.mp4\n")
                                << QString();
    QTest::newRow("script id with a slash")
        << unchanged() << paths + QStringList{QStringLiteral("12.5-a/b")} << 1 << QString()
        << QStringLiteral("bdl2: script id '12.5-a/b' is not a single path component\n");
    QTest::newRow("topic file ..") << unchanged() << paths + QStringList{QStringLiteral("1.1"), QStringLiteral("..")}
                                   << 1 << QString()
                                   << QStringLiteral("bdl2: topic file name '..' is not a single path component\n");
}

void tst_Bdl2::paths()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    mutation(fixture.root());
    const Run run = fixture.run(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // The home directory differs per fixture.
    QFETCH(QString, expectedOut);
    // Unlike runRow, this comparison also covers the failing rows: a null expectation equals an
    // empty text here, so a refused id must print nothing at all. The home directory is replaced
    // beside the root because two of the fixed lines lie below it.
    QCOMPARE(run.out, expectedOut.replace(QStringLiteral("<home>"), fixture.home()).replace(rootMark, fixture.root()));
    compareError(run.err, expectedErr, fixture.root());

    if (exitCode == 0) {
        const Run json = fixture.run(QStringList{QStringLiteral("--json")} + arguments);
        QCOMPARE(json.exitCode, 0);
        const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
        // The JSON object must have as many members as there are lines, and each line's name must
        // lead to its path. The lines come from the run itself, which has been compared with the
        // expected text above.
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(object.size(), lines.size());
        for (const QString& line : lines)
            QCOMPARE(
                object.value(line.section(QLatin1Char('\t'), 0, 0)).toString(), line.section(QLatin1Char('\t'), 1));
    }
}

void tst_Bdl2::add_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");

    // A complete record 3.7 with a fixed time. The time is given so that the record is the same on
    // each run and add() can check it; left out, it could not be compared.
    const QStringList add = {QStringLiteral("--root"), rootMark, QStringLiteral("add"), QStringLiteral("--exercise-id"),
        QStringLiteral("3"), QStringLiteral("--exercise-name"), QStringLiteral("Percentages"),
        QStringLiteral("--script-id"), QStringLiteral("7"), QStringLiteral("--script-name"),
        QStringLiteral("Discounts"), QStringLiteral("--created-at"), QStringLiteral("2026-04-01T12:30:00Z")};
    // Names the script 1.1, which the example has. Without --replace it is refused, and with it
    // the old record gives way while the list of ids stays the same.
    const QStringList again
        = {QStringLiteral("--root"), rootMark, QStringLiteral("add"), QStringLiteral("--exercise-id"),
            QStringLiteral("1"), QStringLiteral("--exercise-name"), QStringLiteral("Fractions"),
            QStringLiteral("--script-id"), QStringLiteral("1"), QStringLiteral("--script-name"),
            QStringLiteral("Adding, again"), QStringLiteral("--created-at"), QStringLiteral("2026-04-01T12:30:00Z")};
    const QString index = QStringLiteral("scripts/scripts.js");

    QTest::newRow("new record") << unchanged() << add << 0 << QStringLiteral("3.7\n") << QString()
                                << exampleIds + QStringList{QStringLiteral("3.7")};
    QTest::newRow("custom name") << unchanged()
                                 << add + QStringList{QStringLiteral("--custom-name"), QStringLiteral("sale")} << 0
                                 << QStringLiteral("3.7-sale\n") << QString()
                                 << exampleIds + QStringList{QStringLiteral("3.7-sale")};
    // The scripts directory is there and only the index is missing: add starts a new one that
    // holds the single record. Without the scripts directory, as in the next row, there is no
    // bindle and add refuses.
    QTest::newRow("missing index") << removing(index) << add << 0 << QStringLiteral("3.7\n") << QString()
                                   << QStringList{QStringLiteral("3.7")};
    // A mistyped root makes no new bindle: that is init's work.
    QTest::newRow("no bindle") << removing(QStringLiteral("scripts")) << add << 1 << QString()
                               << QStringLiteral("bdl2: no bindle at <root>; create one with bdl2 --root <root> init\n")
                               << QStringList();
    QTest::newRow("duplicate") << unchanged() << again << 1 << QString()
                               << QStringLiteral("bdl2: script 1.1 is already in the index (--replace replaces it)\n")
                               << exampleIds;
    QTest::newRow("duplicate, replaced") << unchanged() << again + QStringList{QStringLiteral("--replace")} << 0
                                         << QStringLiteral("1.1\n") << QString() << exampleIds;
    QTest::newRow("custom name with a slash")
        << removing(QStringLiteral("scripts"))
        << add + QStringList{QStringLiteral("--custom-name"), QStringLiteral("../../x")} << 1 << QString()
        << QStringLiteral("bdl2: script id '3.7-../../x' is not a single path component\n") << QStringList();
    // Replacing 3 by 0 in the words turns the exercise id '3' into '0'. It also changes the time
    // from 12:30 to 12:00, which is still a valid time, so the id remains the only thing to
    // refuse. The exact message is left to the usage table.
    QTest::newRow("exercise id 0") << unchanged()
                                   << QStringList(add).replaceInStrings(QStringLiteral("3"), QStringLiteral("0")) << 2
                                   << QString() << QStringLiteral("bdl2: *") << exampleIds;
    // The closing brace at column 32 stands where a value is needed: the object opens at 24, the
    // name ends at 29, and colon and space follow. The list of ids is left empty because such an
    // index cannot be loaded to read them.
    QTest::newRow("broken index") << writing(index, "globalThis.scriptsJs = {\"1.1\": };") << add << 1 << QString()
                                  << QStringLiteral(
                                         "bdl2: <root>/scripts/scripts.js:1:32: object is missing after a comma\n")
                                  << QStringList();
    QTest::newRow("bad record in index")
        << writing(index, "{\"1.1\": {}}") << add << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1: member '1.1': no \"createdAt\" (the "
                          "creation time)\n")
        << QStringList();

    // The archive name, script id and ".tar.bz2", must fit the file system's name limit.
    const long nameMax = ::pathconf(QFile::encodeName(QDir::tempPath()).constData(), _PC_NAME_MAX);
    // The fixed part '3.7-.tar.bz2' has 12 bytes. With the usual limit of 255 bytes that leaves
    // 243 letters, and the archive's name is then exactly 255 bytes long. The letter takes one
    // byte, so characters and bytes agree. The row after next adds one letter and gets 256, one
    // too many.
    const QString longest(nameMax - qsizetype(strlen("3.7-.tar.bz2")), QLatin1Char('n'));
    QTest::newRow("custom name at the name limit")
        << unchanged() << add + QStringList{QStringLiteral("--custom-name"), longest} << 0
        << QStringLiteral("3.7-%1\n").arg(longest) << QString()
        << exampleIds + QStringList{QStringLiteral("3.7-") + longest};
    // The mutation also removes the scripts directory, and the message is still about the name:
    // the length is judged before bdl2 looks for a bindle, against the limit that holds where the
    // directory would be.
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

void tst_Bdl2::add()
{
    runRow();

    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    QFETCH(QStringList, expectedIds);
    // Rows without expected ids are those after which no index can be loaded or where none exists;
    // runRow has already checked what there is to check for them.
    if (exitCode != 0 || expectedIds.isEmpty())
        return;
    // runRow's fixture is gone; the record's fields are checked on a run of its own.
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    const Fixture fixture;
    mutation(fixture.root());
    QCOMPARE(fixture.run(arguments).exitCode, 0);
    QCOMPARE(indexIds(fixture.root()), expectedIds);

    const ScriptsJsParser index(fixture.root(), true);
    // The printed id is used to look the record up, so the output must be the id under which the
    // record really is stored. The successful rows use plain ids, whose printed form equals the id
    // itself.
    const ExportedScriptInformation& esi = index.getExportedScriptInformation(expectedOut.trimmed());
    // The successful rows all give the same time, so it can be stated here. It is compared as UTC
    // because the record may carry its time in another zone.
    QCOMPARE(esi.createdAt.toUTC(), QDateTime(QDate(2026, 4, 1), QTime(12, 30), Qt::UTC));
    QCOMPARE(esi.script.name, arguments.at(arguments.indexOf(QStringLiteral("--script-name")) + 1));

    // The file is what the library itself writes for that index.
    QTemporaryDir other;
    // The library writes the same records into a bindle of its own, and the two files must be
    // equal byte for byte. Any difference in order, spacing or fields between bdl2's save and the
    // library's would show. The scripts directory is made first, since the new bindle has none.
    QVERIFY(QDir().mkpath(scriptsLocation(other.path())));
    ScriptsJsParser copy(other.path(), false);
    copy.setExportedScriptInformations(index.getExportedScriptInformations().values());
    copy.save();
    QCOMPARE(contentOf(fixture.index()), contentOf(scriptsJsLocation(other.path())));
}

void tst_Bdl2::import_data()
{
    addRunColumns();
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expectedIds");

    const QStringList import = {QStringLiteral("--root"), rootMark, QStringLiteral("import")};
    // Two records, the second on a line of its own, given both on standard input and in a file.
    // Together they show that each is added and that the printed ids come in the order of the
    // records.
    const QByteArray two = "[" + recordText(8) + ",\n" + recordText(9, R"(, "scriptCustomName": "x")") + "]";
    const QString exists = QStringLiteral("bdl2: script 1.1 is already in the index (--replace replaces it)\n");
    const QStringList withImported = {QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.8"),
        QStringLiteral("1.9-x"), QStringLiteral("2.1-recap")};
    // A refused import ends with 1, prints a message that names the record and leaves the ids of
    // the example. The input reaches bdl2 through standard input, so the messages give <stdin> as
    // the place.
    const auto refused = [&](const char* name, const QByteArray& input, const char* err) {
        QTest::newRow(name) << unchanged() << import << 1 << QString() << QString::fromUtf8(err) << input << exampleIds;
    };

    QTest::newRow("from stdin") << unchanged() << import << 0 << QStringLiteral("1.8\n1.9-x\n") << QString() << two
                                << withImported;
    QTest::newRow("from a file") << writing(QStringLiteral("records.json"), two)
                                 << import + QStringList{rootMark + QStringLiteral("/records.json")} << 0
                                 << QStringLiteral("1.8\n1.9-x\n") << QString() << QByteArray() << withImported;
    // Records that are in order do not help where there is no bindle. The empty list of ids marks
    // this case for import(), which then checks that the scripts directory was not created.
    QTest::newRow("no bindle") << removing(QStringLiteral("scripts")) << import << 1 << QString()
                               << QStringLiteral("bdl2: no bindle at <root>; create one with bdl2 --root <root> init\n")
                               << two << QStringList();
    QTest::newRow("nothing") << unchanged() << import << 0 << QString() << QString() << QByteArray("[]") << exampleIds;
    QTest::newRow("already in the index, replaced")
        << unchanged() << import + QStringList{QStringLiteral("--replace")} << 0 << QStringLiteral("1.1\n") << QString()
        << "[" + recordText(1) + "]" << exampleIds;
    // The first record is new and would be accepted, the second is in the index already. The ids
    // afterwards must not include 1.8: one refusal stops the whole import.
    refused("already in the index", "[" + recordText(8) + ", " + recordText(1) + "]", qPrintable(exists));
    refused("bad record, one of many", "[\n" + recordText(8) + ",\n{\"createdAt\": {}}\n]",
        "bdl2: <stdin>:3: record 2: \"createdAt\" has no \"secsSinceEpoch\"\n");
    refused("broken JSON", "[\n" + recordText(8) + "\n" + recordText(9) + "]",
        "bdl2: <stdin>:3:1: missing value separator\n");
    refused("not an array", "{}", "bdl2: <stdin>: not a JSON array of records, as 'bdl2 --json list' prints\n");
    // A member that the record form does not know would be lost without a word when the index is
    // saved, so the import is refused and names it. The member id is an exception, as list adds it
    // to what it prints.
    refused("member the record does not carry", "[" + recordText(8, R"(, "notes": 1)") + "]",
        "bdl2: <stdin>:1: record 1: 'notes' is not part of the record form; the index cannot keep it\n");
    refused("iso that is no time", "[" + recordText(8).replace("1970-01-01T00:00:05Z", "garbage") + "]",
        "bdl2: <stdin>:1: record 1: \"createdAt.iso\" is not an ISO 8601 time\n");
    // The two ways of giving the time must agree: two hours past midnight and five seconds is not
    // second 5. bdl2 does not choose between them, and the message shows both as times so that the
    // difference can be seen.
    refused("iso that is not the time of secsSinceEpoch",
        "[" + recordText(8).replace("1970-01-01T00:00:05Z", "1970-01-01T02:00:05Z") + "]",
        "bdl2: <stdin>:1: record 1: \"createdAt.iso\" is '1970-01-01T02:00:05Z', but \"secsSinceEpoch\" 5 is "
        "1970-01-01T00:00:05Z; change both, or leave out one\n");
    // Only the iso text is left, as 00:00:07 with an offset of two hours, which is 7193 seconds
    // before the epoch. The row shows that a time before 1970 with an offset is taken without
    // secsSinceEpoch; what is compared is the id, not the time.
    QTest::newRow("iso alone gives the time")
        << unchanged() << import << 0 << QStringLiteral("1.8\n") << QString()
        << "[" + recordText(8).replace(R"(, "secsSinceEpoch": 5)", "").replace("00:00:05Z", "00:00:07+02:00") + "]"
        << QStringList{
               QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.8"), QStringLiteral("2.1-recap")};
    // The id is a help for readers of the list and is derived from the other fields. It may be
    // there, but it has to match them: exercise 1 and script 8 make 1.8, so 1.9 is refused and not
    // silently ignored.
    refused("id that is not the script id", "[" + recordText(8, R"(, "id": "1.9")") + "]",
        "bdl2: <stdin>:1: record 1: its \"id\" is not its script id 1.8\n");
    refused("one script twice", "[" + recordText(8) + ",\n" + recordText(8) + "]",
        "bdl2: <stdin>:2: record 2: script 1.8 is record 1 already\n");
    refused("custom name with a slash", "[" + recordText(8, R"(, "scriptCustomName": "a/b")") + "]",
        "bdl2: <stdin>:1: record 1: script id '1.8-a/b' is not a single path component\n");
    QTest::newRow("missing file") << unchanged() << import + QStringList{rootMark + QStringLiteral("/none.json")} << 1
                                  << QString() << QStringLiteral("bdl2: file '<root>/none.json' doesn't exist\n")
                                  << QByteArray() << exampleIds;
}

// Every record is checked before anything is written: a refused import
// leaves the index as it was.
void tst_Bdl2::import()
{
    QFETCH(QByteArray, input);
    RunOptions options;
    options.input = input;
    // The input is part of the row but not of the shared columns, so it is passed on as a run
    // option. The same options are used again for the second run below.
    runRow(options);

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedIds);
    const Fixture fixture;
    mutation(fixture.root());
    fixture.run(arguments, options);
    // This is the row without a bindle. indexIds could not load anything there, so the test looks
    // at the directory itself: a refused import must not have made it on the way.
    if (exitCode != 0 && expectedIds.isEmpty()) {
        QVERIFY(!QFileInfo::exists(scriptsLocation(fixture.root())));
        return;
    }
    QCOMPARE(indexIds(fixture.root()), expectedIds);
}

void tst_Bdl2::printedIdsGivenBack_data()
{
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("printed");
    // The first text is the real custom name, here with one tab character, and the second what
    // bdl2 prints for it, here with a backslash and a t. In the row for the backslash the printed
    // form has two, so that the two cases stay distinguishable.
    QTest::newRow("tab") << QStringLiteral("tab\there") << QStringLiteral("3.7-tab\\there");
    QTest::newRow("backslash") << QStringLiteral("back\\slash") << QStringLiteral("3.7-back\\\\slash");
    QTest::newRow("escape character") << QStringLiteral("esc\x1b") << QStringLiteral("3.7-esc\\x1b");
    QTest::newRow("right-to-left override")
        << QString(QStringLiteral("rtl") + QChar(0x202e)) << QStringLiteral("3.7-rtl\\u{202e}");
}

// Every id that bdl2 prints, escaped, is taken back as it was printed.
void tst_Bdl2::printedIdsGivenBack()
{
    QFETCH(QString, customName);
    QFETCH(QString, printed);
    const Fixture fixture;
    const QStringList root = {QStringLiteral("--root"), fixture.root()};
    // add gets the name raw, as a shell would pass it, and must print the id escaped on one line.
    // show and remove then get that printed text. That the ids are the example's again at the end
    // shows that remove found this record and no other.
    const Run added = fixture.run(root
        + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
            QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
            QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--custom-name"), customName});
    QCOMPARE(added.err, QString());
    QCOMPARE(added.out, printed + QLatin1Char('\n'));

    const Run shown = fixture.run(root + QStringList{QStringLiteral("show"), printed});
    QCOMPARE(shown.err, QString());
    QCOMPARE(shown.exitCode, 0);
    const Run removed = fixture.run(root + QStringList{QStringLiteral("remove"), printed});
    QCOMPARE(removed.err, QString());
    QCOMPARE(removed.exitCode, 0);
    QCOMPARE(indexIds(fixture.root()), exampleIds);
}

// bdl2 --json list | bdl2 --root OTHER import - copies the index byte for byte.
void tst_Bdl2::importCopiesAnIndex()
{
    const Fixture fixture;
    // The last member is called 9.9-x, but its record is exercise 1, script 3, with a custom name
    // of its own, so the next save gives it another name. The tab is written as a JSON escape, and
    // the accented letters go through the pipe as UTF-8.
    QVERIFY(writeFile(fixture.index(),
        indexText({{"1.1", recordText(1, R"(, "scriptCustomName": "a\tc")")}, {"1.2", recordText(2)},
            {"9.9-x", recordText(3, R"(, "scriptCustomName": "é½")")}})));
    const QString copy = fixture.dir() + QStringLiteral("/copy");
    QCOMPARE(fixture.run({QStringLiteral("--root"), copy, QStringLiteral("init")}).exitCode, 0);
    // The file as the library writes it: the copy is compared with that.
    {
        // Loading and saving brings the file into the library's form, with members named after
        // their records. Without this step the copy could not be equal, because import writes that
        // form while the source would still have the text from above.
        ScriptsJsParser(fixture.root(), true).save();
    }

    QProcess list;
    QProcess import;
    // Has to be called before either process starts, as the pipe between the two is set up at the
    // start. The output of list then goes straight to import and cannot be read here any more.
    list.setStandardOutputProcess(&import);
    list.start(QStringLiteral(BDL2_EXECUTABLE),
        {QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("list")});
    import.start(QStringLiteral(BDL2_EXECUTABLE),
        {QStringLiteral("--root"), copy, QStringLiteral("import"), QStringLiteral("-")});
    // The first process is awaited first; it ends once import has taken its output. The error text
    // of import is compared before its exit code, so a failure shows the message and not only a
    // number.
    QVERIFY(list.waitForFinished(Timeouts::command()));
    QVERIFY(import.waitForFinished(Timeouts::command()));
    QCOMPARE(list.exitCode(), 0);
    QCOMPARE(import.readAllStandardError(), QByteArray());
    QCOMPARE(import.exitCode(), 0);
    QCOMPARE(contentOf(scriptsJsLocation(copy)), contentOf(fixture.index()));
}

void tst_Bdl2::remove_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");
    const QStringList remove = {QStringLiteral("--root"), rootMark, QStringLiteral("remove")};

    // remove's output is left unchecked in this table, as the null text says; writersReport covers
    // what it prints. What counts here are the exit code, the message and the ids that remain.
    QTest::newRow("existing") << unchanged() << remove + QStringList{QStringLiteral("1.2")} << 0 << QString()
                              << QString() << QStringList{QStringLiteral("1.1"), QStringLiteral("2.1-recap")};
    QTest::newRow("custom name is part of the id")
        << unchanged() << remove + QStringList{QStringLiteral("2.1")} << 1 << QString()
        << QStringLiteral("bdl2: script 2.1 is not in the index; nothing was removed\n") << exampleIds;
    // The index is keyed by text; an id that names no place on disk is removed all the same.
    QTest::newRow("custom name with a slash") << writing(QStringLiteral("scripts/scripts.js"),
        indexText({{"1.1", recordText(1)}, {"1.2-a/b", recordText(2, R"(, "scriptCustomName": "a/b")")}}))
                                              << remove + QStringList{QStringLiteral("1.2-a/b")} << 0 << QString()
                                              << QString() << QStringList{QStringLiteral("1.1")};
    // remove looks the text up among the ids and does not use it as a path, so '../1.1' is simply
    // an id that is not there. show refuses a similar text for its form instead, since it goes on
    // to build paths.
    QTest::newRow("traversal id") << unchanged() << remove + QStringList{QStringLiteral("../1.1")} << 1 << QString()
                                  << QStringLiteral("bdl2: script ../1.1 is not in the index; nothing was removed\n")
                                  << exampleIds;
    QTest::newRow("missing index") << removing(QStringLiteral("scripts/scripts.js"))
                                   << remove + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                   << QStringLiteral("bdl2: file '<root>/scripts/scripts.js' doesn't exist\n")
                                   << QStringList();
    // The closing brace at column 10 follows a bracket opened at column 9, so a value is missing
    // there. A file that does not parse is not touched, even though the id appears in its text.
    QTest::newRow("broken index") << writing(QStringLiteral("scripts/scripts.js"), "{\"1.1\": [}")
                                  << remove + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                  << QStringLiteral(
                                         "bdl2: <root>/scripts/scripts.js:1:10: object is missing after a comma\n")
                                  << QStringList();
}

void tst_Bdl2::remove()
{
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedIds);
    // The rows with an index that is missing or broken have no ids to compare and end here. The
    // rows that stay run the command again on a fixture that can be inspected.
    if (expectedIds.isEmpty())
        return;
    const Fixture fixture;
    mutation(fixture.root());
    fixture.run(arguments);
    QCOMPARE(indexIds(fixture.root()), expectedIds);
    // Removing touches the index only; the script's files stay for check to report.
    QVERIFY(QFileInfo(scriptLocation(fixture.root(), QStringLiteral("1.2"))).isDir());
    QVERIFY(QFileInfo(scriptLocation(fixture.root(), QStringLiteral("1.1"))).isDir());
}

void tst_Bdl2::topics_data()
{
    addRunColumns();
    const QStringList topics = {QStringLiteral("--root"), rootMark, QStringLiteral("topics")};
    const QString topicsJs = QStringLiteral("scripts/1.1/topics/topics.js");
    // An object left open: rows add the filter, a file name or nothing, and then the closing
    // brace. Left as it is with only a brace added, it gives a topic that lacks its filter.
    const QByteArray topic = R"({"id": 4, "channel": 1, "description": "d", "type": 1, "start": 0, "duration": 5)";

    QTest::newRow("example") << unchanged() << topics + QStringList{QStringLiteral("1.1")} << 0 << exampleTopics
                             << QString();
    // The file of a topic may stand in the older member src. Without a filename the table shows
    // src in the FILE column. The filter -1 is a number like any other and is shown as such, not
    // as the dash of a null filter.
    QTest::newRow("src names the file") << writing(topicsJs, "[" + topic + R"(, "filter": -1, "src": "s.mp4"}])")
                                        << topics + QStringList{QStringLiteral("1.1")} << 0
                                        << QStringLiteral(
                                               "ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE   DESCRIPTION\n"
                                               "4   1        1     0      5         -1      s.mp4  d\n")
                                        << QString();
    QTest::newRow("no topics") << writing(topicsJs, "globalThis.topicsJs = [];")
                               << topics + QStringList{QStringLiteral("1.1")} << 0
                               << QStringLiteral("ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE  DESCRIPTION\n")
                               << QString();
    QTest::newRow("missing topics file") << removing(topicsJs) << topics + QStringList{QStringLiteral("1.1")} << 1
                                         << QString()
                                         << QStringLiteral(
                                                "bdl2: file '<root>/scripts/1.1/topics/topics.js' doesn't exist\n");
    // The comma at column 32 promises another member, and the bracket at 33 ends the array
    // instead. The object is the innermost thing still open, so the message speaks of an object
    // although the array is broken as well.
    QTest::newRow("broken array") << writing(topicsJs, "globalThis.topicsJs = [{\"id\": 1,];")
                                  << topics + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                  << QStringLiteral(
                                         "bdl2: <root>/scripts/1.1/topics/topics.js:1:33: unterminated object\n");
    QTest::newRow("empty topics file") << writing(topicsJs, QByteArray()) << topics + QStringList{QStringLiteral("1.1")}
                                       << 1 << QString()
                                       << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js: is empty\n");
    QTest::newRow("no array") << writing(topicsJs, "{}") << topics + QStringList{QStringLiteral("1.1")} << 1
                              << QString()
                              << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js: holds no JSON array\n");
    // The filter has to be present even where there is none: null means no filter, while leaving
    // the member out is a broken topic. The message counts topics from 1.
    QTest::newRow("topic without filter")
        << writing(topicsJs, "[" + topic + "}]") << topics + QStringList{QStringLiteral("1.1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:1: topic 1: no element with key: filter\n");
    QTest::newRow("second topic bad")
        << writing(topicsJs, "globalThis.topicsJs = [\n" + topic + R"(, "filter": null},)" + "\n    7\n];")
        << topics + QStringList{QStringLiteral("1.1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:3: topic 2: no element with key: id\n");
    QTest::newRow("string id") << writing(topicsJs, R"([{"id": "4"}])") << topics + QStringList{QStringLiteral("1.1")}
                               << 1 << QString()
                               << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:1: topic 1: JSON value "
                                                 "not of type Int - key: id\n");
    // A dot would name the scripts directory itself if it were used as a path. It is held against
    // the index first and is no script there.
    QTest::newRow("traversal id") << unchanged() << topics + QStringList{QStringLiteral(".")} << 1 << QString()
                                  << QStringLiteral("bdl2: script . is not in the index\n");
}

void tst_Bdl2::topics()
{
    runRow();

    QFETCH(int, exitCode);
    if (exitCode != 0)
        return;
    // The JSON form carries the same topics as the table.
    const Fixture fixture;
    const auto [json, array, rows] = runJsonForm(fixture);
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(array.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonObject object = array.at(i).toObject();
        // The description may contain single spaces, so the split is made at two. The eight
        // columns are all filled, by a dash if need be, so the positions are fixed: the first is
        // the id and the sixth the filter.
        const QStringList cells = rows.at(i).split(QStringLiteral("  "), Qt::SkipEmptyParts);
        QCOMPARE(QString::number(object.value(QLatin1String("id")).toInt()), cells.at(0).trimmed());
        // Only the cell with a lone dash stands for null. The row with the filter -1 passes
        // because '-1' is another text, and its JSON value is a number.
        QCOMPARE(object.value(QLatin1String("filter")).isNull(), cells.at(5).trimmed() == QLatin1String("-"));
        QCOMPARE(object.value(QLatin1String("description")).toString(), cells.last().trimmed());
    }
}

void tst_Bdl2::check_data()
{
    QTest::addColumn<Mutation>("mutation");
    // The problems are listed in the order in which check prints them, since the comparison goes
    // line by line. A line that ends in a star is compared as a prefix. An empty list stands for a
    // bindle without problems.
    QTest::addColumn<QStringList>("expectedProblems");

    const QString index = QStringLiteral("<root>/scripts/scripts.js");
    QTest::newRow("clean") << unchanged() << QStringList();
    // A script directory that is not there holds neither page nor topics.
    const QStringList directoryOf12Missing
        = QStringList{QStringLiteral("<root>/scripts/1.2: script directory of script 1.2 is missing"),
            QStringLiteral("<root>/scripts/1.2/index.html: page of script 1.2 is missing"),
            QStringLiteral("<root>/scripts/1.2/topics/topics.js: topics file of script 1.2 is missing")};
    QTest::newRow("missing script directory") << removing(QStringLiteral("scripts/1.2")) << directoryOf12Missing;
    QTest::newRow("missing page and archive")
        << both(removing(QStringLiteral("scripts/1.1/index.html")),
               removing(QStringLiteral("scripts/2.1-recap.tar.bz2")))
        << QStringList{QStringLiteral("<root>/scripts/1.1/index.html: page of script 1.1 is missing"),
               QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: archive of script 2.1-recap is missing")};
    QTest::newRow("broken topics file")
        << writing(QStringLiteral("scripts/1.2/topics/topics.js"), "[{\"id\": 1}]")
        << QStringList{QStringLiteral(
               "<root>/scripts/1.2/topics/topics.js:1: topics do not read: topic 1: no element with key: "
               "channel")};
    QTest::newRow("missing topic files")
        << both(removing(QStringLiteral("scripts/1.1/topics/worked-example.html")),
               removing(QStringLiteral("scripts/1.2/topics/number-line.html")))
        << QStringList{QStringLiteral("<root>/scripts/1.1/topics/worked-example.html: file of topic 2 is missing"),
               QStringLiteral("<root>/scripts/1.2/topics/number-line.html: file of topic 1 is missing")};
    QTest::newRow("topic file outside the topics directory") << writing(QStringLiteral("scripts/1.2/topics/topics.js"),
        R"([{"id": 1, "channel": 1, "description": "d", "type": 1, "start": 0, "duration": 5, "filter": null, "filename": ".."}])")
                                                             << QStringList{QStringLiteral(
                                                                    "<root>/scripts/1.2/topics/topics.js: topic file "
                                                                    "name '..' is not a single path component")};
    // Links to things that exist are followed, for the script directory as well as for the
    // archive, and give no problem. The targets lie outside the scripts directory, so they are not
    // reported as entries without a record either.
    QTest::newRow("script directory and archive behind links")
        << both(linkingFrom(QStringLiteral("scripts/1.1"), QStringLiteral("elsewhere")),
               linkingFrom(QStringLiteral("scripts/2.1-recap.tar.bz2"), QStringLiteral("elsewhere.tar.bz2")))
        << QStringList();
    QTest::newRow("links that lead nowhere") << both(linkingFrom(QStringLiteral("scripts/1.2"), QStringLiteral("gone")),
        removing(QStringLiteral("gone"))) << directoryOf12Missing;
    // A directory with the archive's name is wrong in two ways: the archive that the record needs
    // is missing, and the directory is one that no record names. Both are reported for the same
    // path.
    QTest::newRow("archive that is a directory")
        << both(removing(QStringLiteral("scripts/2.1-recap.tar.bz2")),
               makingDirectory(QStringLiteral("scripts/2.1-recap.tar.bz2")))
        << QStringList{QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: archive of script 2.1-recap is missing"),
               QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: script directory that no record names")};
    QTest::newRow("unnamed directory and archive")
        << both(makingDirectory(QStringLiteral("scripts/9.9")), writing(QStringLiteral("scripts/1.3.tar.bz2"), "BZh"))
        << QStringList{QStringLiteral("<root>/scripts/1.3.tar.bz2: archive that no record names"),
               QStringLiteral("<root>/scripts/9.9: script directory that no record names")};
    // Only the library's own temporary names are a save's; one of QSaveFile's
    // form may be a person's, and is only reported.
    QTest::newRow("save leftovers")
        << both(writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "globalThis.scriptsJs = \n{"),
               both(writing(QStringLiteral("scripts/scripts.js.bak"), "{}"),
                   writing(QStringLiteral("scripts/scripts.js.backup"), "{}")))
        << QStringList{QStringLiteral(
                           "<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save"),
               QStringLiteral("<root>/scripts/scripts.js.backup: file named as QSaveFile names its temporary files, "
                              "which an interrupted save of a host or of an older release may have left; it may be a "
                              "person's file, and is left for a person to remove")};
    // Topics files are saved by the same library, so their directories are searched for its
    // leftovers too. The findings follow the path, script 1.1 before 1.2, although the mutation
    // makes them the other way round.
    QTest::newRow("save leftovers in a topics directory")
        << both(writing(QStringLiteral("scripts/1.2/topics/.bdl2-temp-Ab3xQ9Zz0Lm1"), "["),
               makingDirectory(QStringLiteral("scripts/1.1/topics/.bdl2-save-Ab3xYz7Qp0Lm")))
        << QStringList{QStringLiteral("<root>/scripts/1.1/topics/.bdl2-save-Ab3xYz7Qp0Lm: temporary directory left by "
                                      "an interrupted save"),
               QStringLiteral(
                   "<root>/scripts/1.2/topics/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save")};
    // Three names that belong to the lock and its taking over, each with an explanation of its
    // own. They are found while no lock is held. The file kept by a FUSE mount does not come from
    // bdl2, and its text says when it will go.
    QTest::newRow("leftovers of the lock")
        << both(writing(QStringLiteral("scripts/scripts.js.lock.break-4242-5eed"), "4242\n"),
               both(writing(QStringLiteral("scripts/scripts.js.lock.rmlock"), "4242\n"),
                   writing(QStringLiteral("scripts/.fuse_hidden0000002a00000001"), "4242\n")))
        << QStringList{
               QStringLiteral("<root>/scripts/.fuse_hidden0000002a00000001: file that a FUSE mount kept for a file "
                              "removed while open; it goes when the process that holds it open ends"),
               QStringLiteral("<root>/scripts/scripts.js.lock.break-4242-5eed: lock file set aside by a writer that "
                              "died while taking it over"),
               QStringLiteral("<root>/scripts/scripts.js.lock.rmlock: breaker's file left by a writer that died while "
                              "taking a lock over")};
    QTest::newRow("save interrupted in a shared directory")
        << makingDirectory(QStringLiteral("scripts/.bdl2-save-Ab3xYz7Qp0Lm"))
        << QStringList{QStringLiteral(
               "<root>/scripts/.bdl2-save-Ab3xYz7Qp0Lm: temporary directory left by an interrupted save")};
    // Writers create the lock file and cannot do so where a directory has its name. check does not
    // need the lock, so it reports the obstacle and the rest of the bindle. makingDirectory would
    // not fit, since the location comes from the library.
    QTest::newRow("directory in place of the lock file")
        << Mutation([](const QString& root) { QDir().mkpath(scriptsJsLockLocation(root)); })
        << QStringList{QStringLiteral("<root>/scripts/scripts.js.lock: lock file that is not a regular file; writers "
                                      "wait for it until they time out; remove it by hand")};
    QTest::newRow("broken index")
        << both(writing(QStringLiteral("scripts/scripts.js"), "globalThis.scriptsJs = \n{\"1.1\"};"),
               writing(QStringLiteral("scripts/.bdl2-temp-000000000000"), "{}"))
        << QStringList{index + QStringLiteral(":2:7: index does not load: missing name separator"),
               QStringLiteral("<root>/scripts/.bdl2-temp-000000000000: temporary file left by an interrupted save")};
    // The path appears twice, once as the place of the problem and once in the reason that the
    // library gives for not loading. A missing scripts directory is thus one finding, not one for
    // each thing that would be in it.
    QTest::newRow("missing scripts directory") << removing(QStringLiteral("scripts"))
                                               << QStringList{index + QStringLiteral(": index does not load: file '")
                                                      + index + QStringLiteral("' doesn't exist")};
    // The index holds this one record, so the example's scripts all become unlisted. The custom
    // name starts with a slash, so the id is no single path component and no files are looked for
    // under it; the problem is the id, not a missing directory elsewhere on the disk.
    QTest::newRow("record named outside the bindle") << writing(QStringLiteral("scripts/scripts.js"),
        R"({"x": {"createdAt": {"secsSinceEpoch": 0}, "exerciseId": 1, "exerciseName": "e", "scriptId": 1, "scriptName": "s", "scriptCustomName": "/etc"}})")
                                                     << QStringList{index
                                                                + QStringLiteral(":1: member 'x' holds the record of "
                                                                                 "script 1.1-/etc; the next save "
                                                                                 "writes it as member '1.1-/etc'"),
                                                            index
                                                                + QStringLiteral(": script id '1.1-/etc' is not a "
                                                                                 "single path component"),
                                                            QStringLiteral("<root>/scripts/1.1: script directory that "
                                                                           "no record names"),
                                                            QStringLiteral("<root>/scripts/1.1.tar.bz2: archive that "
                                                                           "no record names"),
                                                            QStringLiteral("<root>/scripts/1.2: script directory that "
                                                                           "no record names"),
                                                            QStringLiteral("<root>/scripts/1.2.tar.bz2: archive that "
                                                                           "no record names"),
                                                            QStringLiteral("<root>/scripts/2.1-recap: script directory "
                                                                           "that no record names"),
                                                            QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: archive "
                                                                           "that no record names")};
    // What loads, but would not survive the next save as it stands.
    const QString indexFile = QStringLiteral("scripts/scripts.js");
    const QByteArray firstName = R"("scriptName": "Adding fractions")";
    QTest::newRow("member under another name")
        << editing(indexFile, R"("1.2": {)", R"("zzz": {)")
        << QStringList{index
               + QStringLiteral(":13: member 'zzz' holds the record of script 1.2; the next save writes "
                                "it as member '1.2'")};
    QTest::newRow("two members, one script")
        << editing(indexFile, R"(    "1.2": {)", "    \"zzz\": " + recordText(1) + ",\n    \"1.2\": {")
        << QStringList{index
                   + QStringLiteral(":3: member '1.1' holds script 1.1, as member 'zzz' does; the index "
                                    "keeps the record of 'zzz', and the next save drops this one"),
               index
                   + QStringLiteral(":13: member 'zzz' holds the record of script 1.1; the next save writes it as "
                                    "member '1.1'")};
    QTest::newRow("one name twice") << editing(
        indexFile, R"(    "1.2": {)", "    \"1.1\": " + recordText(1) + ",\n    \"1.2\": {")
                                    << QStringList{index
                                           + QStringLiteral(
                                               ":3: member '1.1' appears again on line 13; only that one is read, and "
                                               "the next save drops this one")};
    // Three kinds of thing a save would drop, one in each record: a custom name of the wrong type,
    // an extra member inside createdAt and an extra member of the record. Each edit looks for a
    // text that occurs once, so their order does not matter.
    QTest::newRow("members the record does not carry")
        << both(editing(indexFile, firstName, firstName + R"(, "scriptCustomName": 5)"),
               both(editing(indexFile, R"("secsSinceEpoch": 1772635200)", R"("secsSinceEpoch": 1772635200, "tz": 1)"),
                   editing(indexFile, R"("scriptName": "Rounding")", R"("scriptName": "Rounding", "notes": "x")")))
        << QStringList{index
                   + QStringLiteral(":3: member '1.1': 'scriptCustomName' is not a string, so the record "
                                    "has no custom name; the next save drops it"),
               index
                   + QStringLiteral(":13: member '1.2': 'createdAt.tz' is not part of the record form; the next "
                                    "save drops it"),
               index
                   + QStringLiteral(":23: member '2.1-recap': 'notes' is not part of the record form; the next save "
                                    "drops it")};
    // 16:40 with an offset of two hours is the same moment as 14:40 UTC, so the record is right.
    // The text differs from the one a save writes, though, and check reports whatever the next
    // save would change in the file.
    QTest::newRow("iso that the next save rewrites")
        << editing(indexFile, "2026-03-04T14:40:00Z", "2026-03-04T16:40:00+02:00")
        << QStringList{index
               + QStringLiteral(":13: member '1.2': \"createdAt.iso\" is '2026-03-04T16:40:00+02:00', not the time of "
                                "\"secsSinceEpoch\", 2026-03-04T14:40:00Z; the next save writes that")};
    QTest::newRow("byte order mark and CRLF line ends")
        << Mutation([](const QString& root) {
               QByteArray content = contentOf(scriptsJsLocation(root));
               writing(QStringLiteral("scripts/scripts.js"), "\xef\xbb\xbf" + content.replace("\n", "\r\n"))(root);
           })
        << QStringList{index + QStringLiteral(":1:1: byte order mark; the next save drops it"),
               index + QStringLiteral(":1: CRLF line ends; the next save writes line feeds only")};
    // The id as check prints it. The custom name contains a real line feed, which the JSON escape
    // in the row below stands for. Printed raw it would put the words 'no problems found' on a
    // line of their own, where a program that reads the output could take them for the result.
    const QString evil = QStringLiteral("1.1-x\\nno problems found");
    QTest::newRow("line feed in a name")
        << editing(indexFile, firstName, firstName + R"(, "scriptCustomName": "x\nno problems found")")
        << QStringList{index
                   + QStringLiteral(":3: member '1.1' holds the record of script %1; the next save writes "
                                    "it as member '%1'")
                         .arg(evil),
               QStringLiteral("<root>/scripts/%1: script directory of script %1 is missing").arg(evil),
               QStringLiteral("<root>/scripts/%1/index.html: page of script %1 is missing").arg(evil),
               QStringLiteral("<root>/scripts/%1.tar.bz2: archive of script %1 is missing").arg(evil),
               QStringLiteral("<root>/scripts/%1/topics/topics.js: topics file of script %1 is missing").arg(evil),
               QStringLiteral("<root>/scripts/1.1: script directory that no record names"),
               QStringLiteral("<root>/scripts/1.1.tar.bz2: archive that no record names")};
    // With '1.1-' in front and '.tar.bz2' behind, 250 letters make an archive name of 4 + 250 + 8
    // = 262 bytes. The limit itself depends on the file system, so the expected line ends in a
    // star before that number.
    const QByteArray tooLong(250, 'n');
    QTest::newRow("script id over the name limit")
        << editing(indexFile, firstName, firstName + R"(, "scriptCustomName": ")" + tooLong + '"')
        << QStringList{index
                   + QStringLiteral(":3: member '1.1' holds the record of script 1.1-%1; the next save "
                                    "writes it as member '1.1-%1'")
                         .arg(QLatin1String(tooLong)),
               index
                   + QStringLiteral(": script id '1.1-%1' is too long: its archive name would be 262 bytes, over *")
                         .arg(QLatin1String(tooLong)),
               QStringLiteral("<root>/scripts/1.1: script directory that no record names"),
               QStringLiteral("<root>/scripts/1.1.tar.bz2: archive that no record names")};
    // The end of two messages, put together from the process id that is planted and the name of
    // this host. The verb after it differs: a rename may be completed or undone, a removal can
    // only be completed.
    const QString byDeadWriter = QStringLiteral(" by process %1 on host '%2', which is gone; check --fix ")
                                     .arg(deadPid)
                                     .arg(QSysInfo::machineHostName());
    const QString record = QStringLiteral("<root>/scripts/.bdl2-intent-Ab3xQ9Zz0Lm1: ");
    // The files have been moved and the index still has the old id. check lists the consequences
    // one by one, the places of 1.2 as missing and those of 1.2-moved as unlisted, beside the
    // record that explains them.
    QTest::newRow("interrupted rename")
        << interruptedChange({plantedRename(QStringLiteral("1.2"), QStringLiteral("1.2-moved"))}, {}, true)
        << QStringList{QStringLiteral("<root>/scripts/1.2: script directory of script 1.2 is missing"),
               QStringLiteral("<root>/scripts/1.2/index.html: page of script 1.2 is missing"),
               QStringLiteral("<root>/scripts/1.2.tar.bz2: archive of script 1.2 is missing"),
               QStringLiteral("<root>/scripts/1.2/topics/topics.js: topics file of script 1.2 is missing"),
               record + QStringLiteral("an interrupted rename of 1.2 to 1.2-moved") + byDeadWriter
                   + QStringLiteral("completes or undoes it"),
               QStringLiteral("<root>/scripts/1.2-moved: script directory that no record names"),
               QStringLiteral("<root>/scripts/1.2-moved.tar.bz2: archive that no record names")};
    // Here 3.1 has files but no record, as after a removal that saved the index and then stopped.
    // The files are planted first and the record of the removal last; nothing was moved.
    QTest::newRow("interrupted removal")
        << both(both(makingDirectory(QStringLiteral("scripts/3.1/topics")),
                    writing(QStringLiteral("scripts/3.1.tar.bz2"), "BZh9")),
               interruptedChange({}, {QStringLiteral("3.1")}, false))
        << QStringList{record + QStringLiteral("an interrupted removal of the files of 3.1") + byDeadWriter
                + QStringLiteral("completes it"),
               QStringLiteral("<root>/scripts/3.1: script directory that no record names"),
               QStringLiteral("<root>/scripts/3.1.tar.bz2: archive that no record names")};
    // The custom name ends like an archive, so the directory of this script would have the name of
    // the archive of script 1.1-a. check reports the id and does not go on to look for its files.
    QTest::newRow("script id that names an archive")
        << editing(indexFile, firstName, firstName + R"(, "scriptCustomName": "a.tar.bz2")")
        << QStringList{index
                   + QStringLiteral(":3: member '1.1' holds the record of script 1.1-a.tar.bz2; the next save "
                                    "writes it as member '1.1-a.tar.bz2'"),
               index
                   + QStringLiteral(": script id '1.1-a.tar.bz2' ends in .tar.bz2: its script directory would be the "
                                    "archive of script '1.1-a'"),
               QStringLiteral("<root>/scripts/1.1: script directory that no record names"),
               QStringLiteral("<root>/scripts/1.1.tar.bz2: archive that no record names")};
}

// Runs check in text and JSON form; both list the same problems.
void tst_Bdl2::check()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, expectedProblems);

    const Fixture fixture;
    mutation(fixture.root());
    const QByteArray indexBefore = contentOf(fixture.index());
    // Sizes and names of the whole tree are noted before the two runs and compared at the end. The
    // lock's own files are left out of both lists, and the index is compared by its bytes as well.
    const QStringList treeBefore = treeBesideTheLock(fixture.root());
    expectedProblems = substituted(expectedProblems, fixture.root());

    const Run run = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check")});
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, expectedProblems.isEmpty() ? 0 : 1);
    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A bindle without problems still prints one line, so an empty output never means success. The
    // number of lines is compared first, because the loop below goes by position in both lists.
    if (expectedProblems.isEmpty())
        QCOMPARE(lines, QStringList{QStringLiteral("no problems found")});
    else
        QCOMPARE(lines.size(), expectedProblems.size());

    const Run json
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("check")});
    QCOMPARE(json.exitCode, run.exitCode);
    const QJsonArray problems = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(problems.size(), expectedProblems.size());

    for (qsizetype i = 0; i < expectedProblems.size(); ++i) {
        QString expected = expectedProblems.at(i);
        // What --fix would repair is marked; checkFixDryRun checks which.
        const bool fixable = problems.at(i).toObject().value(QLatin1String("fixable")).toBool();
        // Findings that --fix would repair carry this mark in the text form, in step with the
        // member fixable in the JSON form. It is taken off before the line is compared, so the
        // rows need not say which findings can be repaired.
        const QString mark = QStringLiteral(" (check --fix repairs this)");
        QCOMPARE(lines.at(i).endsWith(mark), fixable);
        if (fixable)
            lines[i].chop(mark.size());
        if (expected.endsWith(QLatin1Char('*'))) {
            expected.chop(1);
            QVERIFY2(lines.at(i).startsWith(expected), qPrintable(lines.at(i)));
        } else {
            QCOMPARE(lines.at(i), expected);
        }
        const QJsonObject problem = problems.at(i).toObject();
        QCOMPARE(problem.keys(),
            (QStringList{QStringLiteral("column"), QStringLiteral("fixable"), QStringLiteral("fixed"),
                QStringLiteral("id"), QStringLiteral("kind"), QStringLiteral("line"), QStringLiteral("message"),
                QStringLiteral("path")}));
        // The kind is a fixed word for programs, such as lockHeld or invalidUtf8. The pattern
        // wants a start in lower case and at least one further part that begins with a capital, so
        // a sentence, a name with dashes or a single word does not pass.
        static const QRegularExpression camelCase(QStringLiteral("^[a-z]+(?:[A-Z][a-z0-9]*)+$"));
        QVERIFY2(camelCase.match(problem.value(QLatin1String("kind")).toString()).hasMatch(),
            qPrintable(problem.value(QLatin1String("kind")).toString()));
        QVERIFY(problem.value(QLatin1String("fixed")).isNull());
        // Builds the text form again from the JSON: the path, then line and column where they are
        // not null, then the message. A finding about a file as a whole has neither, one about a
        // record has a line only. The result must equal the printed line, so the two forms cannot
        // drift apart.
        QString place = problem.value(QLatin1String("path")).toString();
        for (const QLatin1String key : {QLatin1String("line"), QLatin1String("column")}) {
            if (!problem.value(key).isNull())
                place += QLatin1Char(':') + QString::number(problem.value(key).toInt());
        }
        // The text form shows a line feed escaped; the JSON form keeps it.
        QString asText = place + QStringLiteral(": ") + problem.value(QLatin1String("message")).toString();
        QCOMPARE(asText.replace(QLatin1Char('\n'), QLatin1String("\\n")), lines.at(i));
    }
    QCOMPARE(contentOf(fixture.index()), indexBefore);
    QCOMPARE(treeBesideTheLock(fixture.root()), treeBefore);
}

void tst_Bdl2::oversizedIndexRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");

    // 2147483648 is one more than the largest signed 32-bit number, the limit that the message
    // names. The size is checked before reading, so the test needs neither the memory nor the time
    // for a file of two gigabytes.
    const QString refusal = QStringLiteral("unable to read file at %1/scripts/scripts.js: 2147483648 bytes is more "
                                           "than a JS document can hold (at most 2147483647 bytes)")
                                .arg(rootMark);
    QTest::newRow("list") << QStringList{QStringLiteral("list")} << QString()
                          << QStringLiteral("bdl2: ") + refusal + QLatin1Char('\n');
    // The name of the row is also its command line: split at the spaces, 'check --fix' gives two
    // arguments. For check the refusal is a finding on stdout, for list an error on stderr; both
    // end with exit code 1.
    for (const char* name : {"check", "check --fix"}) {
        QTest::newRow(name) << QString::fromLatin1(name).split(QLatin1Char(' '))
                            << QStringLiteral("%1/scripts/scripts.js: index does not load: %2\n").arg(rootMark, refusal)
                            << QString();
    }
}

// An index one byte larger than Qt's parser takes, mostly a hole, is refused
// by its size before any reader takes it into memory: the load and the
// tool's own looks at the text alike.
void tst_Bdl2::oversizedIndexRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    {
        QFile index(fixture.index());
        // ReadWrite keeps the content, so the file still starts as the example does. resize then
        // makes it longer without writing data, which on common Linux file systems takes up no
        // room. The block closes the file before bdl2 looks at it.
        QVERIFY(index.open(QIODevice::ReadWrite));
        QVERIFY(index.resize(maxJsDocumentSize() + 1));
    }
    QFileInfo before(fixture.index());

    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString(expectedOut).replace(rootMark, fixture.root()));
    QCOMPARE(run.err, QString(expectedErr).replace(rootMark, fixture.root()));
    QFileInfo after(fixture.index());
    QCOMPARE(after.size(), before.size());
    QCOMPARE(after.lastModified(), before.lastModified());
}

// What goes to stderr beside errors: nothing by default and under --quiet,
// bdl2's own account of what it does under --verbose, and the library's
// trace only under --debug. stdout stays the same throughout.
void tst_Bdl2::logging_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("expectedLines");

    const QStringList list = {QStringLiteral("--root"), rootMark, QStringLiteral("list")};
    const QStringList check = {QStringLiteral("--root"), rootMark, QStringLiteral("check")};
    const QStringList add = {QStringLiteral("--root"), rootMark, QStringLiteral("add"), QStringLiteral("--exercise-id"),
        QStringLiteral("3"), QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
        QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--created-at"),
        QStringLiteral("2026-01-01T00:00:00Z")};
    // The text stops before the time that the reading took, which differs from run to run. The
    // expected lines in this table are therefore starts of lines, and logging() compares them as
    // such.
    const QString read = QStringLiteral("bdl2: read <root>/scripts/scripts.js: 3 records in ");
    const QString trace
        = QStringLiteral("JsParser: file \"<root>/scripts/scripts.js\" ######################## content:");

    QTest::newRow("list") << list << QString() << QStringList();
    QTest::newRow("--quiet list") << list << QStringLiteral("--quiet") << QStringList();
    QTest::newRow("--verbose list") << list << QStringLiteral("--verbose") << QStringList{read};
    QTest::newRow("--verbose check") << check << QStringLiteral("--verbose") << QStringList{read};
    QTest::newRow("--verbose add") << add << QStringLiteral("--verbose")
                                   << QStringList{
                                          QStringLiteral("bdl2: took the lock of <root>/scripts/scripts.js and read 3 "
                                                         "records after "),
                                          QStringLiteral("bdl2: saved <root>/scripts/scripts.js: ")};
    // The library's own trace appears only with this option: the start of the document it parses
    // and one line for each record it adds. The ids are quoted there, as Qt's debug output quotes
    // strings.
    QTest::newRow("--debug list") << list << QStringLiteral("--debug")
                                  << QStringList{trace, QStringLiteral("adding \"1.1\""),
                                         QStringLiteral("adding \"1.2\""), QStringLiteral("adding \"2.1-recap\"")};
    QTest::newRow("--debug check") << check << QStringLiteral("--debug") << QStringList{trace};
}

void tst_Bdl2::logging()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, option);
    QFETCH(QStringList, expectedLines);

    // Two fixtures, because a command such as add changes the bindle: a second run on the same one
    // would find the script there already. The outputs are then the same but for the path of the
    // root, which is replaced before they are compared.
    const Fixture plain;
    const Fixture fixture;
    const Run expected = plain.run(arguments);
    const Run run = fixture.run(option.isEmpty() ? arguments : arguments + QStringList{option});
    QCOMPARE(run.exitCode, expected.exitCode);
    QCOMPARE(run.out, QString(expected.out).replace(plain.root(), fixture.root()));
    if (expectedLines.isEmpty()) {
        QCOMPARE(run.err, QString());
        return;
    }
    const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Each expected start must be found in some line; the order is not checked, and lines beyond
    // the expected ones are allowed. The rows without expected lines are stricter and want an
    // empty stderr.
    for (QString line : expectedLines) {
        line.replace(rootMark, fixture.root());
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& each) { return each.startsWith(line); }),
            qPrintable(line + QStringLiteral(" in:\n") + run.err));
    }
    if (option == QLatin1String("--verbose"))
        QVERIFY2(!run.err.contains(QLatin1String("JsParser")), qPrintable(run.err));
}

// --quiet leaves out what a writer reports; what a reader was asked for stays.
void tst_Bdl2::quiet_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("printed");

    // No time is given, so the record gets the current one. That does not matter here, as the
    // output of a writer is only expected to be empty.
    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    QTest::newRow("add") << add << false;
    QTest::newRow("--json add") << QStringList{QStringLiteral("--json")} + add << false;
    QTest::newRow("list") << QStringList{QStringLiteral("list")} << true;
    QTest::newRow("show") << QStringList{QStringLiteral("show"), QStringLiteral("1.1")} << true;
}

void tst_Bdl2::quiet()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, printed);

    const Fixture fixture;
    const QStringList root = {QStringLiteral("--root"), rootMark};
    const Run quiet = fixture.run(root + QStringList{QStringLiteral("--quiet")} + arguments);
    QCOMPARE(quiet.exitCode, 0);
    QCOMPARE(quiet.err, QString());
    if (!printed) {
        QCOMPARE(quiet.out, QString());
        return;
    }
    QVERIFY(!quiet.out.isEmpty());
    // What a reader prints under --quiet must be exactly what it prints without. The second run on
    // the same fixture is sound because readers leave the bindle as it is.
    QCOMPARE(quiet.out, fixture.run(root + arguments).out);
}

void tst_Bdl2::unwritableScriptsDirectory_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedOut");

    // init needs a bindle without an index; the scripts directory stays, as it is the one that
    // will refuse new files. The null output marks the rows in which a writer fails, and
    // unwritableScriptsDirectory takes its branch by that.
    QTest::newRow("init") << removing(QStringLiteral("scripts/scripts.js")) << QStringList{QStringLiteral("init")}
                          << QString();

    QTest::newRow("add") << unchanged()
                         << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
                                QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
                                QStringLiteral("7"), QStringLiteral("--script-name"), QStringLiteral("S")}
                         << QString();
    QTest::newRow("add --replace") << unchanged()
                                   << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"),
                                          QStringLiteral("1"), QStringLiteral("--exercise-name"), QStringLiteral("E"),
                                          QStringLiteral("--script-id"), QStringLiteral("1"),
                                          QStringLiteral("--script-name"), QStringLiteral("S"),
                                          QStringLiteral("--replace")}
                                   << QString();
    QTest::newRow("remove") << unchanged() << QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << QString();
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
void tst_Bdl2::unwritableScriptsDirectory()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);

    const Fixture fixture;
    mutation(fixture.root());
    const QString scriptsDir = scriptsLocation(fixture.root());
    const QByteArray indexBefore = contentOf(fixture.index());
    const bool indexExisted = QFileInfo::exists(fixture.index());
    const QStringList entriesBefore = entriesOf(scriptsDir);

    // Declared outside the branch because the copies of the programs must last until the run is
    // over. It stays empty where the test itself runs without root's rights, and a null pointer
    // then goes into the options.
    std::optional<UnprivilegedPrograms> unprivileged;
    if (geteuid() == 0) {
        // A temporary directory is open to its owner alone, so another user could not even reach
        // the bindle. Reading and searching is allowed for others at each level, while creating
        // files stays with the owner, so the run fails at the lock and not on the way there.
        for (const QString& dir : {fixture.dir(), fixture.root(), scriptsDir})
            QVERIFY(QFile::setPermissions(dir,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                    | QFileDevice::ExeOther));
        unprivileged.emplace(QStringList{QStringLiteral(BDL2_EXECUTABLE)});
        if (!unprivileged->failure().isEmpty())
            QSKIP(qPrintable(unprivileged->failure()));
    } else {
        // Without root's rights it is enough to take write permission from the owner. Changing the
        // index in place would still be possible then; what fails is creating a new entry, which
        // the lock file needs.
        QVERIFY(QFile::setPermissions(scriptsDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }

    RunOptions options;
    options.unprivileged = unprivileged ? &*unprivileged : nullptr;
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments, options);
    // Given back before the first comparison, since a failed one returns at once and the temporary
    // directory could then not be deleted.
    QFile::setPermissions(scriptsDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The exit code is 1 in every row, for different reasons: the writers cannot take the lock,
    // while check does its work and finds the planted leftover.
    QCOMPARE(run.exitCode, 1);
    if (expectedOut.isEmpty()) {
        QCOMPARE(run.out, QString());
        compareError(run.err, QStringLiteral("bdl2: unable to create lock file '<root>/scripts/scripts.js.lock'*"),
            fixture.root());
    } else {
        QCOMPARE(run.out, expectedOut.replace(rootMark, fixture.root()));
        QCOMPARE(run.err, QString());
    }
    QCOMPARE(QFileInfo::exists(fixture.index()), indexExisted);
    QCOMPARE(contentOf(fixture.index()), indexBefore);
    // The names in the scripts directory are compared too, so a lock or temporary file that was
    // created and left would be found even though the index is unchanged.
    QCOMPARE(entriesOf(scriptsDir), entriesBefore);
}

void tst_Bdl2::lockHeld_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    // Each command that writes is tried once with arguments that would succeed if the lock were
    // free. list is the counterpart and must not be held up at all.
    QTest::newRow("init") << removing(QStringLiteral("scripts/scripts.js")) << QStringList{QStringLiteral("init")} << 1;
    QTest::newRow("add") << unchanged() << add << 1;
    QTest::newRow("import") << writing(QStringLiteral("records.json"), "[" + recordText(9) + "]")
                            << QStringList{QStringLiteral("import"), rootMark + QStringLiteral("/records.json")} << 1;
    QTest::newRow("remove") << unchanged() << QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << 1;
    QTest::newRow("list, which takes no lock") << unchanged() << QStringList{QStringLiteral("list")} << 0;
}

// While another writer holds the lock, a command that needs it waits --wait
// seconds and then fails, naming the lock file and its holder.
void tst_Bdl2::lockHeld()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    const Fixture fixture;
    mutation(fixture.root());
    const QByteArray indexBefore = contentOf(fixture.index());
    // Taken by the test's own process and released when the object goes out of scope. The holder
    // that bdl2 names in its message is therefore this process, which the check of the process id
    // below relies on.
    const ScriptsJsLock lock(fixture.root());

    QElapsedTimer timer;
    timer.start();
    const Run run = fixture.run(
        QStringList{QStringLiteral("--root"), fixture.root(), QStringLiteral("--wait"), QStringLiteral("0.3")}
        + arguments);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(contentOf(fixture.index()), indexBefore);
    if (exitCode == 0) {
        QCOMPARE(run.err, QString());
        return;
    }
    // The run must have lasted for the wait that was asked for. There is no upper bound, since a
    // slow machine may take longer; a command that fails without waiting at all is what this
    // finds.
    QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: timed out after ")), qPrintable(run.err));
    for (const QString& part : {lock.fileName(), QString::number(QCoreApplication::applicationPid())})
        QVERIFY2(run.err.contains(part), qPrintable(run.err));
    // A single line, although bdl2 announces a wait on a terminal: stderr is a pipe here, and the
    // announcement is made for terminals only. waitIsAnnounced covers the other case.
    QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
}

// check never waits for the lock: held by a writer, the lock is one more
// finding, every other problem is still listed, and the save files beside
// the index are left alone.
void tst_Bdl2::checkNeverWaitsForTheLock()
{
    const Fixture fixture;
    const QString root = fixture.root();
    QVERIFY(writeFile(scriptsLocation(root) + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    QVERIFY(QFile::remove(root + QStringLiteral("/scripts/1.1/index.html")));
    const ScriptsJsLock lock(root);
    QElapsedTimer timer;
    timer.start();
    // A wait of 60 seconds is allowed, and the run has to end in less than half of that. A check
    // that waited would exceed the bound clearly, while the time a slow machine needs stays well
    // below it.
    const Run run = fixture.run(
        {QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("60"), QStringLiteral("check")});
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 1);
    // The page is missing and is listed, the lock is listed as held, and the planted .bdl2-temp
    // file is not mentioned: while a writer holds the lock, that file may belong to a save in
    // progress. The exact comparison shows its absence.
    QCOMPARE(run.out,
        QStringLiteral("%1/1.1/index.html: page of script 1.1 is missing\n"
                       "%2: lock held by process %3 (tst_bdl2) on host '%4'; check did not wait for it, and does not "
                       "judge the temporary files of a save while it is held\n")
            .arg(scriptsLocation(root), lock.fileName(), QString::number(QCoreApplication::applicationPid()),
                QSysInfo::machineHostName()));
    const Run json = fixture.run({QStringLiteral("--root"), root, QStringLiteral("--json"), QStringLiteral("check")});
    const QJsonArray problems = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(problems.size(), 2);
    QCOMPARE(problems.at(1).toObject().value(QLatin1String("kind")).toString(), QStringLiteral("lockHeld"));
}

// A reader creates nothing, not even for a moment: a check killed at any
// point leaves no lock file for the next one to trip over.
void tst_Bdl2::checkCreatesNothing()
{
    const Fixture fixture;
    const QString scripts = scriptsLocation(fixture.root());
    QVERIFY(writeFile(scripts + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    // The watch is set up before the run and asks the kernel to report entries created, deleted or
    // moved in. It would see a file that exists only for a moment, which a comparison of listings
    // before and after cannot. It covers the scripts directory itself, where the lock would be.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // Closes the descriptor on each way out, including the early return of a failed check.
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(
        ::inotify_add_watch(watch, QFile::encodeName(scripts).constData(), IN_CREATE | IN_DELETE | IN_MOVED_TO) >= 0);
    const Run run = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check")});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out,
        scripts
            + QStringLiteral(
                "/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save (check --fix repairs this)\n"));
    char events[4096];
    // The descriptor does not block, so a read without waiting events returns -1 and EAGAIN. Any
    // event would give a positive number of bytes instead and fail the first comparison.
    QCOMPARE(::read(watch, events, sizeof events), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

void tst_Bdl2::lockLeftBehind_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The endings of the two expected lines. A plain check marks both findings as repairable and
    // ends with 1; with --fix both are dealt with in the same run, so nothing remains and the exit
    // code is 0.
    QTest::addColumn<QString>("lockFixed");
    QTest::addColumn<QString>("saveFixed");
    QTest::addColumn<int>("exitCode");

    const QString repairs = QStringLiteral(" (check --fix repairs this)");
    QTest::newRow("check") << QStringList{QStringLiteral("check")} << repairs << repairs << 1;
    // --fix takes the lock over, as any writer, and removes what its save left.
    QTest::newRow("check --fix") << QStringList{QStringLiteral("check"), QStringLiteral("--fix")}
                                 << QStringLiteral(" (fixed: taken over and removed)")
                                 << QStringLiteral(" (fixed: removed)") << 0;
}

// A writer that died holding the lock left its lock file: check names it and
// whose it was, and does not take it, or a save's temporary file beside it,
// for anything else.
void tst_Bdl2::lockLeftBehind()
{
    const Fixture fixture;
    const QString root = fixture.root();
    QVERIFY(writeFile(scriptsLocation(root) + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    // The lock is taken in a child process, so that its holder can be gone while the test goes on.
    // The child leaves through _exit, which runs no destructors, and the lock object is never
    // deleted; either would release the lock. The return after it only gives the lambda its type.
    const QString took = inChild([&] {
        // Never destroyed: the child ends holding the lock, as a killed writer does.
        new ScriptsJsLock(root);
        ::_exit(0);
        return std::string();
    });
    QVERIFY2(took.isEmpty(), qPrintable(took));
    // Makes sure of the starting point: the lock file is there and its holder is known to be dead.
    // Its process id is then used in the expected text, since it differs from run to run.
    const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(root);
    QVERIFY(holder);
    QVERIFY(!holder->alive);

    QFETCH(QStringList, arguments);
    QFETCH(QString, lockFixed);
    QFETCH(QString, saveFixed);
    QFETCH(int, exitCode);
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), root} + arguments);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out,
        QStringLiteral("%1: lock file left by process %2 on host %3, which is gone%5\n"
                       "%4/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save%6\n")
            .arg(scriptsJsLockLocation(root), QString::number(holder->pid), QSysInfo::machineHostName(),
                scriptsLocation(root), lockFixed, saveFixed));
    // After a plain check the lock file must still be there, and after --fix it must be gone. The
    // expected ending of the line tells the two rows apart.
    QCOMPARE(ScriptsJsLock::holder(root).has_value(), !lockFixed.startsWith(QLatin1String(" (fixed")));
}

void tst_Bdl2::environment_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedErr");

    const QStringList root = {QStringLiteral("--root"), rootMark};
    const QString noRoot = QStringLiteral("bdl2: HOME is unset or empty, so there is no local bindle directory to "
                                          "take as the root; give --root DIR\n");
    QTest::newRow("HOME unset") << QStringList{QStringLiteral("HOME")} << QStringList{QStringLiteral("list")} << 2
                                << noRoot;
    // A home that is set but empty is treated like one that is not set. Taken literally it would
    // put the bindle at /BDL2, and init would try to create it there.
    QTest::newRow("HOME empty") << QStringList{QStringLiteral("HOME=")} << QStringList{QStringLiteral("init")} << 2
                                << noRoot;
    QTest::newRow("HOME unset, --root given")
        << QStringList{QStringLiteral("HOME")} << root + QStringList{QStringLiteral("list")} << 0 << QString();
    // Two of the lines that paths prints lie below the home directory, so the command needs it
    // even with --root. list with --root, in the row above, does not.
    QTest::newRow("HOME unset, paths")
        << QStringList{QStringLiteral("HOME")} << root + QStringList{QStringLiteral("paths")} << 2
        << QStringLiteral("bdl2: HOME is unset or empty, so localBdlDir and serverBdlDir have no place; set HOME\n");

    // Central European time, as a rule that needs no time zone database:
    // 02:00 to 03:00 is skipped on 29 March 2026, and 02:00 to 03:00 comes
    // twice on 25 October 2026.
    const QStringList europe = {QStringLiteral("TZ=CET-1CEST,M3.5.0,M10.5.0/3")};
    // A complete add up to the value of --created-at, which each row gives last. Without an offset
    // such a time is taken in the local zone, so the zone decides whether it exists once, twice or
    // not at all.
    const QStringList add = root
        + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
            QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
            QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--created-at")};
    // On the last Sunday of March the clocks go from 02:00 straight to 03:00, so 02:30 did not
    // occur. bdl2 refuses it where a library might move it by an hour without saying so. 03:00
    // itself is the first time after the gap and is accepted two rows on.
    QTest::newRow("created in the gap")
        << europe << add + QStringList{QStringLiteral("2026-03-29T02:30:00")} << 2
        << QStringLiteral("bdl2: --created-at: '2026-03-29T02:30:00' is not a local time: it falls in a gap, where "
                          "the clocks skip forward (daylight saving time); give it with an offset, such as +01:00\n");
    // On the last Sunday of October the hour from 02:00 to 03:00 runs twice, first at +02:00 and
    // then at +01:00. The message names both offsets, and the last row shows that the same time
    // with one of them is accepted.
    QTest::newRow("created in the overlap")
        << europe << add + QStringList{QStringLiteral("2026-10-25T02:30:00")} << 2
        << QStringLiteral("bdl2: --created-at: '2026-10-25T02:30:00' is two local times: the clocks go back over it "
                          "(daylight saving time); give it with its offset, +02:00 or +01:00\n");
    QTest::newRow("created after the gap")
        << europe << add + QStringList{QStringLiteral("2026-03-29T03:00:00")} << 0 << QString();
    QTest::newRow("created in the overlap, with its offset")
        << europe << add + QStringList{QStringLiteral("2026-10-25T02:30:00+01:00")} << 0 << QString();
}

// What the environment decides: where the default root is, and which local
// times exist.
void tst_Bdl2::environment()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    const QByteArray indexBefore = contentOf(fixture.index());
    RunOptions options;
    options.environment = environment;
    const Run run = fixture.run(arguments, options);
    // The error is compared as a whole, without replacing a root, because none of the expected
    // texts contains one.
    QCOMPARE(run.err, expectedErr);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode != 0) {
        QCOMPARE(run.out, QString());
        QCOMPARE(contentOf(fixture.index()), indexBefore);
    }
}

void tst_Bdl2::outputErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("stderrFull");
    QTest::addColumn<int>("exitCode");

    const QStringList root = {QStringLiteral("--root"), rootMark};
    // Each kind of output is tried: a table, JSON, plain lines, a finding and the help and version
    // texts. Each would end with 0 if it could be written; the 1 comes from the failed write
    // alone.
    QTest::newRow("list") << root + QStringList{QStringLiteral("list")} << false << 1;
    QTest::newRow("--json list") << root + QStringList{QStringLiteral("--json"), QStringLiteral("list")} << false << 1;
    QTest::newRow("paths") << root + QStringList{QStringLiteral("paths")} << false << 1;
    QTest::newRow("check, clean") << root + QStringList{QStringLiteral("check")} << false << 1;
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << false << 1;
    QTest::newRow("add --help") << QStringList{QStringLiteral("add"), QStringLiteral("--help")} << false << 1;
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << false << 1;
    QTest::newRow("--verbose list, stderr full")
        << root + QStringList{QStringLiteral("--verbose"), QStringLiteral("list")} << true << 1;
    // The message cannot be written, but the exit code still says that the command line was wrong.
    // A failed write does not turn the 2 into a 1.
    QTest::newRow("usage error, stderr full") << QStringList{QStringLiteral("frob")} << true << 2;
}

// Output that cannot be written fails the command, with the reason where
// stderr can still carry it.
void tst_Bdl2::outputErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, stderrFull);
    QFETCH(int, exitCode);

    const QString full = QStringLiteral("/dev/full");
    // Linux provides this device, on which each write fails for want of space. Elsewhere the test
    // is skipped.
    if (!QFileInfo(full).isWritable())
        QSKIP("no writable /dev/full here");
    const Fixture fixture;
    RunOptions options;
    (stderrFull ? options.stderrFile : options.stdoutFile) = full;
    // With stderr on the full device there is no text left to look at, so the exit code is the
    // only evidence in those rows.
    const Run run = fixture.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    if (!stderrFull)
        QCOMPARE(run.err, QStringLiteral("bdl2: cannot write to standard output: No space left on device\n"));
}

// The completion script as bash runs it: the words of a command line, the
// one being completed last, and what it offers, each reply as bash would
// insert it; a reply that asks for no space after it ends in "<nospace>".
QStringList completions(const QStringList& words)
{
    const QString script = QStringLiteral(BDL2_SOURCE_DIR "/cli/bdl2-completion.bash");
    QProcess bash;
    // In bash -c, the words after the program text become $0, $1 and so on: 'bash', the completion
    // script, then the command line. After the shift, $@ is the command line with bdl2 as its
    // first word, so COMP_CWORD, the count less one, points at the last word. compopt works only
    // within a real completion and is replaced by a function that notes the request.
    bash.start(QStringLiteral("bash"),
        QStringList{QStringLiteral("-c"),
            QStringLiteral("compopt() { nospace='<nospace>'; }; source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
                           "COMP_CWORD=$(($# - 1)); _bdl2; "
                           "for reply in \"${COMPREPLY[@]}\"; do printf '%s%s\\n' \"$reply\" \"${nospace-}\"; done"),
            QStringLiteral("bash"), script, QStringLiteral(BDL2_EXECUTABLE)}
            + words);
    // Anything on stderr counts as a failure as well, since a completion that prints there would
    // write into the user's command line. The marker that is returned carries the text and matches
    // no expected reply.
    const bool finished = bash.waitForFinished(Timeouts::command());
    const QByteArray err = bash.readAllStandardError();
    if (!finished || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0 || !err.isEmpty())
        return {QStringLiteral("<bash failed: %1>").arg(QString::fromUtf8(err))};
    return QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The words bash makes of a reply, as it reads the inserted text.
QStringList shellWords(const QString& reply)
{
    QProcess bash;
    // eval reads the reply as a part of a command line, with its quotes and backslashes, and set
    // makes the resulting words the arguments. They are printed with a zero byte after each, the
    // one character that no argument can contain, so spaces and line feeds within a word survive.
    bash.start(QStringLiteral("bash"),
        {QStringLiteral("-c"), QStringLiteral("eval \"set -- $1\"; printf '%s\\0' \"$@\""), QStringLiteral("bash"),
            reply});
    if (!bash.waitForFinished(30000) || bash.exitCode() != 0)
        return {QStringLiteral("<bash failed>")};
    QStringList words = QString::fromUtf8(bash.readAllStandardOutput()).split(QChar(0));
    // The zero byte after the last word makes split return an empty piece at the end, which is no
    // word. An empty word in the middle is kept.
    words.removeLast();
    return words;
}

void tst_Bdl2::completion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("expected");

    const QStringList root = {QStringLiteral("--root"), rootMark};
    // The word being completed is empty, so each command is offered, in the order in which bdl2
    // lists them. The comparison in completion() depends on that order.
    QTest::newRow("commands") << QStringList{QString()} << commandNames();
    QTest::newRow("commands after a global option")
        << root + QStringList{QStringLiteral("i")} << QStringList{QStringLiteral("init"), QStringLiteral("import")};
    QTest::newRow("commands after --root=DIR") << QStringList{QStringLiteral("--root=") + rootMark, QStringLiteral("i")}
                                               << QStringList{QStringLiteral("init"), QStringLiteral("import")};
    QTest::newRow("global options") << QStringList{QStringLiteral("--")}
                                    << QStringList{QStringLiteral("--root"), QStringLiteral("--json"),
                                           QStringLiteral("--quiet"), QStringLiteral("--verbose"),
                                           QStringLiteral("--debug"), QStringLiteral("--wait"),
                                           QStringLiteral("--wide"), QStringLiteral("--id-json"),
                                           QStringLiteral("--help"), QStringLiteral("--help-all"),
                                           QStringLiteral("--version")};
    QTest::newRow("an option of add") << QStringList{QStringLiteral("add"),
        QStringLiteral("--ex")} << QStringList{QStringLiteral("--exercise-id"), QStringLiteral("--exercise-name")};
    // The word after --exercise-name is that option's value, a free text, so nothing can be
    // offered. Without telling options with a value from others, the completion would offer
    // commands or ids here.
    QTest::newRow("nothing for an option's value")
        << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-name"), QString()} << QStringList();
    QTest::newRow("script ids") << root + QStringList{QStringLiteral("show"), QString()} << exampleIds;
    QTest::newRow("topic ids for set") << root
            + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("set"), QString()}
                                       << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    // The last word, 2, is the one being completed and the 3 before it is complete. The row shows
    // that further ids are offered after the first one.
    QTest::newRow("topic ids for remove, after one") << root
            + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("remove"),
                QStringLiteral("3"), QStringLiteral("2")}
                                                     << QStringList{QStringLiteral("2")};
    QTest::newRow("no topic ids for add")
        << root + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"), QString()}
        << QStringList();
    QTest::newRow("no --id-json where no id is taken")
        << QStringList{QStringLiteral("list"), QStringLiteral("--id")} << QStringList{QStringLiteral("--ids")};
    QTest::newRow("script ids, root after the command")
        << QStringList{QStringLiteral("remove"), QStringLiteral("--root"), rootMark, QStringLiteral("2")}
        << QStringList{QStringLiteral("2.1-recap")};
    // bash treats the equals sign as a word break, so a user's --root=DIR reaches the completion
    // as three words. The script has to put them together again to find the bindle whose ids it
    // offers.
    QTest::newRow("script ids, --root=DIR split by bash") << QStringList{QStringLiteral("--root"), QStringLiteral("="),
        rootMark, QStringLiteral("show"), QStringLiteral("2")}
                                                          << QStringList{QStringLiteral("2.1-recap")};
    QTest::newRow("script ids after a value option") << QStringList{QStringLiteral("--wait"), QStringLiteral("5"),
        QStringLiteral("--root=") + rootMark, QStringLiteral("show"), QStringLiteral("1")}
                                                     << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")};
    QTest::newRow("nothing after the script id")
        << root + QStringList{QStringLiteral("show"), QStringLiteral("1.1"), QString()} << QStringList();
    QTest::newRow("topic actions after the script id")
        << root + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QString()}
        << QStringList{QStringLiteral("add"), QStringLiteral("remove"), QStringLiteral("set")};
    QTest::newRow("remove takes several ids")
        << root + QStringList{QStringLiteral("remove"), QStringLiteral("1.1"), QStringLiteral("2")}
        << QStringList{QStringLiteral("2.1-recap")};
    QTest::newRow("several ids, an option between them") << root
            + QStringList{QStringLiteral("remove"), QStringLiteral("1.1"), QStringLiteral("--with-files"),
                QStringLiteral("1.")} << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")};
    QTest::newRow("script ids for rename") << root + QStringList{QStringLiteral("rename"), QStringLiteral("2")}
                                           << QStringList{QStringLiteral("2.1-recap")};
    // bdl2 fails for this root, but its message must not reach the terminal: completions() treats
    // any text on stderr as a failure, so the empty reply also shows that the completion keeps
    // quiet.
    QTest::newRow("no ids where the index does not load")
        << QStringList{QStringLiteral("--root"), rootMark + QStringLiteral("/none"), QStringLiteral("show"), QString()}
        << QStringList();
    QTest::newRow("directories for --root DIR") << QStringList{QStringLiteral("--root"),
        rootMark + QStringLiteral("/scr")} << QStringList{rootMark + QStringLiteral("/scripts/<nospace>")};
    // Given as one word, the reply has to repeat '--root=', since bash replaces the whole word. In
    // the next row bash has split the word and only the directory is replaced. A directory ends in
    // a slash and asks for no space, so that one can type on below it.
    QTest::newRow("directories for --root=DIR")
        << QStringList{QStringLiteral("--root=") + rootMark + QStringLiteral("/scr")}
        << QStringList{QStringLiteral("--root=") + rootMark + QStringLiteral("/scripts/<nospace>")};
    QTest::newRow("directories for --root=DIR split by bash")
        << QStringList{QStringLiteral("--root"), QStringLiteral("="), rootMark + QStringLiteral("/scr")}
        << QStringList{rootMark + QStringLiteral("/scripts/<nospace>")};
}

void tst_Bdl2::completion()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    // The mark is replaced in the words and in the expected replies alike, as directories are
    // offered with their full path.
    QCOMPARE(completions(substituted(words, fixture.root())), substituted(expected, fixture.root()));
}

void tst_Bdl2::completionOfAwkwardIds_data()
{
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("typed");

    // The typed text is what stands on the command line when the completion starts, with its
    // escapes or its open quote. Each one begins with 9.1-, so that the second record, 9.2, does
    // not match and a single reply is left.
    QTest::newRow("space") << QStringLiteral("with space") << QStringLiteral("9.1-with");
    QTest::newRow("space, typed escaped") << QStringLiteral("with space") << QStringLiteral("9.1-with\\ s");
    QTest::newRow("space, typed in quotes") << QStringLiteral("with space") << QStringLiteral("'9.1-with s");
    QTest::newRow("single quote") << QStringLiteral("it's") << QStringLiteral("9.1-it");
    QTest::newRow("one double quote") << QStringLiteral("say \"hi") << QStringLiteral("9.1-s");
    QTest::newRow("backslash") << QStringLiteral("back\\slash") << QStringLiteral("9.1-b");
    QTest::newRow("tab") << QStringLiteral("tab\there") << QStringLiteral("9.1-t");
    QTest::newRow("dollar and backquote") << QStringLiteral("$(echo x)`y`") << QStringLiteral("9.1-");
    QTest::newRow("non-ASCII") << QStringLiteral("Grüße 漢字") << QStringLiteral("9.1-G");
    QTest::newRow("glob characters") << QStringLiteral("*?[a]") << QStringLiteral("9.1-*");
    QTest::newRow("space, typed in double quotes") << QStringLiteral("mit Leerzeichen") << QStringLiteral("\"9.1-mit");
    QTest::newRow("single quote, typed in single quotes") << QStringLiteral("it's") << QStringLiteral("'9.1-it");
    QTest::newRow("double quote, typed in double quotes") << QStringLiteral("say \"hi") << QStringLiteral("\"9.1-say");
    QTest::newRow("dollar, backquote and backslash, typed in double quotes")
        << QStringLiteral("$(echo x)`y`\\") << QStringLiteral("\"9.1-$");
}

// An id completes to one shell word that bdl2 takes back: inserted into a
// command line, it names the record, and one double quote in an id does not
// swallow the ids after it.
void tst_Bdl2::completionOfAwkwardIds()
{
    QFETCH(QString, customName);
    QFETCH(QString, typed);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    // The record goes through QJsonObject, so quotes, backslashes and tabs in the custom name are
    // escaped correctly in the file. Its member is called 9.1-a whatever the name is; ids come
    // from the record, so this does not matter.
    QJsonObject record = QJsonDocument::fromJson(recordText(1)).object();
    record.insert(QLatin1String("exerciseId"), 9);
    record.insert(QLatin1String("scriptCustomName"), customName);
    const QByteArray awkward = QJsonDocument(record).toJson(QJsonDocument::Compact);
    writing(QStringLiteral("scripts/scripts.js"),
        indexText({{"9.1-a", awkward}, {"9.2", recordText(2).replace("\"exerciseId\": 1", "\"exerciseId\": 9")}}))(
        fixture.root());

    // The typed text belongs to one record, so there must be one reply. More than one would mean
    // that an id had been split at a space or another special character.
    const QStringList replies = completions({QStringLiteral("--root"), fixture.root(), QStringLiteral("show"), typed});
    QCOMPARE(replies.size(), 1);
    // In an open quote readline replaces what follows the quote and closes
    // it after the one match.
    const QString quote
        = typed.startsWith(QLatin1Char('\'')) || typed.startsWith(QLatin1Char('"')) ? typed.left(1) : QString();
    // Puts together what the command line holds after the completion and lets bash read it. It
    // must give one word again, whatever characters the id contains, and nothing in it may be
    // expanded: for '$(echo x)' the text itself has to come out.
    const QStringList words = shellWords(quote + replies.first() + quote);
    QCOMPARE(words.size(), 1);
    // The word goes to bdl2 directly, without another shell. In the row with the tab it is the
    // printed, escaped id, which bdl2 resolves; the JSON output then gives the id with the real
    // characters for the comparison.
    const Run show = fixture.run(
        {QStringLiteral("--root"), rootMark, QStringLiteral("--json"), QStringLiteral("show"), words.first()});
    QCOMPARE(show.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(show.out.toUtf8()).object().value(QLatin1String("id")).toString(),
        QStringLiteral("9.1-") + customName);
    const QStringList all = completions({QStringLiteral("--root"), fixture.root(), QStringLiteral("show"), QString()});
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.last(), QStringLiteral("9.2"));
}

void tst_Bdl2::completionOptions_data()
{
    QTest::addColumn<QString>("command");
    // One row for each command the binary reports, so a new command is checked without a change
    // here. If the binary cannot be run, the marker becomes the only row and fails.
    for (const QString& command : commandNames())
        QTest::newRow(qPrintable(command)) << command;
}

// The completion offers every option that a command's help lists.
void tst_Bdl2::completionOptions()
{
    QFETCH(QString, command);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    const Run help = fixture.run({command, QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    // Finds the lines of the help that start with an option: spaces, perhaps a short form such as
    // '-h, ', then the long name, which is captured. The multiline option lets the start anchor
    // match at each line and not only at the start of the text.
    static const QRegularExpression option(
        QStringLiteral("^ +(?:-\\w, )?(--[\\w-]+)"), QRegularExpression::MultilineOption);
    QStringList listed;
    for (auto it = option.globalMatch(help.out); it.hasNext();)
        listed << it.next().captured(1);
    // --root belongs to every command. If the layout of the help changed and the pattern found
    // nothing, this check would fail, while comparing two lists that are both empty would not.
    QVERIFY(listed.contains(QStringLiteral("--root")));
    QStringList offered = completions({command, QStringLiteral("--")});
    // The help and the completion may list the options in different orders; the test is about the
    // set, so both are sorted. An option offered twice, or offered without being in the help,
    // still makes the lists differ.
    listed.sort();
    offered.sort();
    QCOMPARE(offered, listed);
}

void tst_Bdl2::mendedMessages_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expectedErr");

    const QStringList import = {QStringLiteral("import"), QStringLiteral("-")};
    // Parts of a record, to be joined with commas: the time, and in the next line the names and
    // the script id. Rows leave one part out or put a wrong exercise id between them, so each
    // message is about one fault in an otherwise complete record.
    const QByteArray time = R"("createdAt": {"secsSinceEpoch": 5})";
    const QByteArray names = R"("exerciseName": "E", "scriptId": 7, "scriptName": "S")";
    QTest::newRow("lookup of an unknown id")
        << unchanged() << QStringList{QStringLiteral("show"), QStringLiteral("3.99")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js: no record with script id '3.99'\n");
    QTest::newRow("creation time missing")
        << unchanged() << import << "[\n{" + QByteArray(R"("exerciseId": 3, )") + names + "}]"
        << QStringLiteral("bdl2: <stdin>:2: record 1: no \"createdAt\" (the creation time)\n");
    QTest::newRow("exercise id as text") << unchanged() << import
                                         << "[{" + time + R"(, "exerciseId": "3", )" + names
            + "}]" << QStringLiteral("bdl2: <stdin>:1: record 1: \"exerciseId\" is \"3\", not a number\n");
    QTest::newRow("exercise id not whole")
        << unchanged() << import << "[{" + time + R"(, "exerciseId": 2.5, )" + names + "}]"
        << QStringLiteral("bdl2: <stdin>:1: record 1: \"exerciseId\" is 2.5, not a whole number\n");
    QTest::newRow("script name empty") << unchanged() << import
                                       << "[{" + time
            + R"(, "exerciseId": 3, "exerciseName": "E", "scriptId": 7, )"
              R"("scriptName": ""}])" << QStringLiteral("bdl2: <stdin>:1: record 1: \"scriptName\" is empty\n");
    QTest::newRow("empty import") << unchanged() << import << QByteArray()
                                  << QStringLiteral("bdl2: <stdin>: is empty\n");
    QTest::newRow("import of white space")
        << unchanged() << import << QByteArray("\n  \n") << QStringLiteral("bdl2: <stdin>: holds only white space\n");
    // A byte order mark is no character: lines and columns stay the editor's.
    QTest::newRow("import with a byte order mark")
        << unchanged() << import << "\xEF\xBB\xBF[\n" + recordText(8) + ",\n{" + time + "}\n]"
        << QStringLiteral("bdl2: <stdin>:3: record 2: no \"exerciseId\"\n");
    // The byte order mark takes up three bytes but no column: the bracket is column 1, the digits
    // are 2 and 4, and the second digit is where a comma was needed. A count that included the
    // mark would be off.
    QTest::newRow("broken import with a byte order mark")
        << unchanged() << import << QByteArray("\xEF\xBB\xBF[1 2]")
        << QStringLiteral("bdl2: <stdin>:1:4: missing value separator\n");
    QTest::newRow("index without an object")
        << writing(QStringLiteral("scripts/scripts.js"), "globalThis.scriptsJs = null;")
        << QStringList{QStringLiteral("list")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js: holds no JSON object\n");
    QTest::newRow("index of white space")
        << writing(QStringLiteral("scripts/scripts.js"), "\n\n") << QStringList{QStringLiteral("list")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js: holds only white space\n");
    // Two things at once: the file starts with a byte order mark and holds an object where an
    // array is needed. The message is about the kind of value, so the mark has not got in the way
    // of finding it.
    QTest::newRow("topics file without an array")
        << writing(QStringLiteral("scripts/1.1/topics/topics.js"), "\xEF\xBB\xBFglobalThis.topicsJs = {};")
        << QStringList{QStringLiteral("topics"), QStringLiteral("1.1")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js: holds no JSON array\n");
    QTest::newRow("a file where the root should be")
        << Mutation([](const QString& root) {
               // The whole bindle is replaced by an empty file of the same name, so the scripts
               // directory cannot be made below it. The reason at the end of the message is the
               // system's text for ENOTDIR.
               QVERIFY(QDir(root).removeRecursively());
               QVERIFY(writeFile(root, QByteArray()));
           })
        << QStringList{QStringLiteral("init")} << QByteArray()
        << QStringLiteral("bdl2: cannot create the directory '<root>/scripts': Not a directory\n");
}

// Where the library's text names its inner functions or its shorthand, or no
// file, bdl2 says what is wrong and where, in lower case as all its messages.
void tst_Bdl2::mendedMessages()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    mutation(fixture.root());
    // Read after the mutation, so it holds the state that bdl2 found, broken as it may be. Each
    // row ends with exit code 1 and must leave exactly that.
    const QByteArray indexBefore = contentOf(fixture.index());
    RunOptions options;
    options.input = input;
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments, options);
    QCOMPARE(run.err, QString(expectedErr).replace(rootMark, fixture.root()));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString());
    QCOMPARE(contentOf(fixture.index()), indexBefore);
}

// Where SIGPIPE is ignored, a reader that went away is named as such.
void tst_Bdl2::closedPipe()
{
    // Only bash's trap and pipeline are needed, not the completion. Without it the test is
    // skipped.
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (shell.isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    QByteArray records = "[";
    // With 3000 records the table is about 270,000 characters, as each line has some 90. A pipe on
    // Linux usually holds 64 KiB, so bdl2 is still writing when head has taken its one byte and
    // gone. A short table would fit into the pipe and the write would succeed.
    for (int script = 1; script <= 3000; ++script)
        records += (script > 1 ? ",\n" : "") + recordText(script);
    RunOptions options;
    options.input = records + ']';
    // The example has an index already, so init fails with 1 and changes nothing. The records then
    // go into that index, and --replace is needed because 1.1 and 1.2 are among them.
    QCOMPARE(fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("init")}).exitCode, 1);
    const Run imported = fixture.run(
        {QStringLiteral("--root"), fixture.root(), QStringLiteral("import"), QStringLiteral("--replace")}, options);
    QCOMPARE(imported.exitCode, 0);

    QProcess process;
    // An ignored signal stays ignored in the programs a shell starts, so bdl2 is not killed by the
    // write but gets an error from it and can report it. The exit status of the pipeline is that
    // of head, so the message on stderr is what is checked.
    process.start(shell,
        {QStringLiteral("-c"), QStringLiteral("trap '' PIPE; \"$0\" --root \"$1\" list | head -c 1 >/dev/null"),
            QStringLiteral(BDL2_EXECUTABLE), fixture.root()});
    QCOMPARE(waitForExit(process, 30000), QString());
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
        QStringLiteral("bdl2: cannot write to standard output: Broken pipe\n"));
}

void tst_Bdl2::checkFix_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("expectedOut");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedEntries");

    // What the scripts directory holds when nothing is left over, in sorted order. The entries are
    // those of the directory itself; what lies in the topics directories is not in this list.
    const QStringList clean
        = {QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2"), QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2"),
            QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2"), QStringLiteral("scripts.js")};
    const QString scripts = QStringLiteral("<root>/scripts/");
    // No process runs under this id: above the kernel's limit.
    const QByteArray deadPid = "4194999";
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    // These files are reported but not removed, so the line has no remark in brackets at its end.
    // checkFix counts the findings that remain by that ending.
    const QString possibleSaveFile
        = QStringLiteral("file named as QSaveFile names its temporary files, which an interrupted save of a host or "
                         "of an older release may have left; it may be a person's file, and is left for a person "
                         "to remove");

    QTest::newRow("clean") << unchanged() << QStringList{QStringLiteral("no problems found")} << 0 << clean;
    // A temporary directory is removed with the temporary file inside it. It is made before the
    // file is written into it, which the nested both() ensures.
    QTest::newRow("leftovers of saves")
        << both(writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"),
               both(makingDirectory(QStringLiteral("scripts/.bdl2-save-Ab3xYz7Qp0Lm")),
                   writing(QStringLiteral("scripts/.bdl2-save-Ab3xYz7Qp0Lm/.bdl2-temp-Zz9yX8Aa1Bb2"), "{")))
        << QStringList{scripts
                   + QStringLiteral(".bdl2-save-Ab3xYz7Qp0Lm: temporary directory left by an interrupted save (fixed: "
                                    "removed)"),
               scripts
                   + QStringLiteral(
                       ".bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save (fixed: removed)")}
        << 0 << clean;
    // A person's backups in QSaveFile's form are reported and kept.
    QTest::newRow("a person's backups")
        << both(writing(QStringLiteral("scripts/scripts.js.backup"), "{"),
               both(writing(QStringLiteral("scripts/scripts.js.friday"), "{"),
                   writing(QStringLiteral("scripts/scripts.js.202601"), "{")))
        << QStringList{scripts + QStringLiteral("scripts.js.202601: ") + possibleSaveFile,
               scripts + QStringLiteral("scripts.js.backup: ") + possibleSaveFile,
               scripts + QStringLiteral("scripts.js.friday: ") + possibleSaveFile}
        << 1
        << QStringList(clean)
            + QStringList{QStringLiteral("scripts.js.202601"), QStringLiteral("scripts.js.backup"),
                QStringLiteral("scripts.js.friday")};
    // The library's own leftovers go, and the file in QSaveFile's form stays and is still a
    // problem, so the exit code is 1 although two of the three were repaired. The entries are
    // those of a clean scripts directory, since the file lies further down.
    QTest::newRow("leftovers in topics directories")
        << both(writing(QStringLiteral("scripts/1.2/topics/.bdl2-temp-Ab3xQ9Zz0Lm1"), "["),
               both(writing(QStringLiteral("scripts/1.1/topics/topics.js.Ab3xQ9"), "["),
                   makingDirectory(QStringLiteral("scripts/1.1/topics/.bdl2-save-Ab3xYz7Qp0Lm"))))
        << QStringList{scripts
                   + QStringLiteral("1.1/topics/.bdl2-save-Ab3xYz7Qp0Lm: temporary directory left by an interrupted "
                                    "save (fixed: removed)"),
               scripts + QStringLiteral("1.1/topics/topics.js.Ab3xQ9: ") + possibleSaveFile,
               scripts
                   + QStringLiteral("1.2/topics/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save "
                                    "(fixed: removed)")}
        << 1 << clean;
    // A set-aside lock file names its writer in its file name, a breaker's file in its content:
    // process id, program and host on a line each. Both name a process that does not run on this
    // host, so both may be removed.
    QTest::newRow("leftovers of dead breakers")
        << both(writing(QStringLiteral("scripts/scripts.js.lock.break-") + QString::fromLatin1(deadPid)
                        + QStringLiteral("-5eed"),
                    "1\n"),
               writing(QStringLiteral("scripts/scripts.js.lock.rmlock"), deadPid + "\nbdl2\n" + host + "\n"))
        << QStringList{scripts
                   + QStringLiteral("scripts.js.lock.break-%1-5eed: lock file set aside by a writer that "
                                    "died while taking it over (fixed: removed)")
                         .arg(QString::fromLatin1(deadPid)),
               scripts
                   + QStringLiteral("scripts.js.lock.rmlock: breaker's file left by a writer that died while taking a "
                                    "lock over (fixed: removed)")}
        << 0 << clean;
    // Two names that show as one text: each is removed by its own bytes.
    QTest::newRow("set-aside lock files whose names show alike")
        << Mutation([deadPid](const QString& root) {
               // One name ends in a byte that is not UTF-8, the other in the three bytes of
               // U+FFFD, which is also what the first one is shown as. QFile would encode names
               // from text and could not make the first, so they are created through the system
               // call. Two equal lines are expected and no entry may remain.
               const QByteArray prefix
                   = QFile::encodeName(root) + "/scripts/scripts.js.lock.break-" + deadPid + "-5eed";
               for (const QByteArray& path : {prefix + "\xff", prefix + "\xef\xbf\xbd"}) {
                   const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                   QVERIFY(fd >= 0);
                   ::close(fd);
               }
           })
        << QStringList(2,
               scripts
                   + QStringLiteral("scripts.js.lock.break-%1-5eed\uFFFD: lock file set aside by a writer that died "
                                    "while taking it over (fixed: removed)")
                         .arg(QString::fromLatin1(deadPid)))
        << 0 << clean;
    // The process id could belong to a process that runs on the other host, and this one cannot
    // find out. So the file stays, the reason is given and the exit code is 1, although the same
    // id on this host counts as gone.
    QTest::newRow("breaker's file of another host")
        << writing(QStringLiteral("scripts/scripts.js.lock.rmlock"), deadPid + "\nbdl2\nelsewhere\n")
        << QStringList{scripts
               + QStringLiteral("scripts.js.lock.rmlock: breaker's file left by a writer that died while taking a lock "
                                "over; not removed: written on host 'elsewhere', where its process may still run")}
        << 1 << QStringList(clean) + QStringList{QStringLiteral("scripts.js.lock.rmlock")};
    // Hosts may share a name (cloned machines, containers); the machine id
    // tells them apart, as it does for a lock file.
    if (!QSysInfo::machineUniqueId().isEmpty()) {
        // The fourth line of the file is a machine id that is not this host's. The name alone
        // would suggest that the dead process ran here. The row is left out where the system gives
        // no machine id, since there is nothing to tell the two apart by.
        QTest::newRow("breaker's file of another machine of this host's name")
            << writing(QStringLiteral("scripts/scripts.js.lock.rmlock"),
                   deadPid + "\nbdl2\n" + host + "\n0123456789abcdef0123456789abcdef\n")
            << QStringList{scripts
                   + QStringLiteral("scripts.js.lock.rmlock: breaker's file left by a writer that died while taking a "
                                    "lock over; not removed: written on another machine named '%1', where its process "
                                    "may still run")
                         .arg(QString::fromUtf8(host))}
            << 1 << QStringList(clean) + QStringList{QStringLiteral("scripts.js.lock.rmlock")};
    }
    // The link points at the index. Its name is that of a leftover, but a save does not leave
    // links, so it is kept and reported with the reason. The index it points to must stay as well.
    QTest::newRow("a link in a leftover's name")
        << Mutation([](const QString& root) {
               QVERIFY(QFile::link(root + QStringLiteral("/scripts/scripts.js"),
                   root + QStringLiteral("/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1")));
           })
        << QStringList{scripts
               + QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save; not removed: "
                                "not a regular file")}
        << 1 << QStringList{QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1")} + clean;
    // Nothing can take the lock: nothing is repaired, and --fix does not wait.
    QTest::newRow("directory in place of the lock file")
        << both(makingDirectory(QStringLiteral("scripts/scripts.js.lock")),
               writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"))
        << QStringList{scripts
                   + QStringLiteral("scripts.js.lock: lock file that is not a regular file; writers wait for it until "
                                    "they time out; remove it by hand"),
               scripts + QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save")}
        << 1
        << QStringList{QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1")} + clean
            + QStringList{QStringLiteral("scripts.js.lock")};
    // A change whose writer is gone half way is completed or undone, as the
    // index says, and what it explains of the other findings with it.
    const QString settled = QStringLiteral(" (fixed: settled with the interrupted change)");
    const QString record = scripts + QStringLiteral(".bdl2-intent-Ab3xQ9Zz0Lm1: ");
    // The local dead process id is a byte array here, so it is turned into text before it goes
    // into the message. The two arg calls follow each other: the first fills in the id, the second
    // the host.
    const QString byDeadWriter
        = QStringLiteral(" by process %1 on host '%2', which is gone; check --fix ").arg(QString::fromLatin1(deadPid)).arg(QString::fromUtf8(host));
    // The four findings for a script whose files are gone from their places, each with the remark
    // that they were settled together with the interrupted change. unlisted, below, does the same
    // for the files found under the other id.
    const auto placesOf = [&](const QString& scriptId) {
        return QStringList{scripts + QStringLiteral("%1: script directory of script %1 is missing").arg(scriptId) + settled,
            scripts + QStringLiteral("%1/index.html: page of script %1 is missing").arg(scriptId) + settled,
            scripts + QStringLiteral("%1.tar.bz2: archive of script %1 is missing").arg(scriptId) + settled,
            scripts + QStringLiteral("%1/topics/topics.js: topics file of script %1 is missing").arg(scriptId) + settled};
    };
    const auto unlisted = [&](const QString& scriptId) {
        return QStringList{scripts + QStringLiteral("%1: script directory that no record names").arg(scriptId) + settled,
            scripts + QStringLiteral("%1.tar.bz2: archive that no record names").arg(scriptId) + settled};
    };
    // The index still has 1.2 and the files are under 1.2-moved, so the rename was interrupted
    // before the save. The index decides: the files go back. All findings come from this one
    // change, so the bindle is clean afterwards.
    QTest::newRow("interrupted rename before the save")
        << interruptedChange({plantedRename(QStringLiteral("1.2"), QStringLiteral("1.2-moved"))}, {}, true)
        << placesOf(QStringLiteral("1.2"))
            + QStringList{record + QStringLiteral("an interrupted rename of 1.2 to 1.2-moved") + byDeadWriter
                + QStringLiteral("completes or undoes it (fixed: the files were moved back to 1.2)")}
            + unlisted(QStringLiteral("1.2-moved"))
        << 0 << clean;
    // The index names the new id: the moves are finished.
    QTest::newRow("interrupted rename after the save")
        << both(interruptedChange({plantedRename(QStringLiteral("1.2"), QStringLiteral("1.2-old"))}, {}, true),
               interruptedChange({plantedRename(QStringLiteral("1.2-old"), QStringLiteral("1.2"))}, {}, false))
        << placesOf(QStringLiteral("1.2"))
            + QStringList{record + QStringLiteral("an interrupted rename of 1.2-old to 1.2") + byDeadWriter
                + QStringLiteral("completes or undoes it (fixed: the files were moved on to 1.2)")}
            + unlisted(QStringLiteral("1.2-old"))
        << 0 << clean;
    // The record names a removal of 3.1, and the index has no such script, so the removal had been
    // saved and the files are deleted now. In the row after this one the index still names the
    // script, and its files are kept.
    QTest::newRow("interrupted removal after the save")
        << both(both(makingDirectory(QStringLiteral("scripts/3.1/topics")),
                    writing(QStringLiteral("scripts/3.1.tar.bz2"), "BZh9")),
               interruptedChange({}, {QStringLiteral("3.1")}, false))
        << QStringList{record + QStringLiteral("an interrupted removal of the files of 3.1") + byDeadWriter
                + QStringLiteral("completes it (fixed: the files of 3.1 were removed)")}
            + unlisted(QStringLiteral("3.1"))
        << 0 << clean;
    // Still named: the removal was never saved, and the files stay.
    QTest::newRow("interrupted removal before the save")
        << interruptedChange({}, {QStringLiteral("1.2")}, false)
        << QStringList{record + QStringLiteral("an interrupted removal of the files of 1.2") + byDeadWriter
               + QStringLiteral("completes it (fixed: nothing was left to do)")}
        << 0 << clean;
    // Both places taken: nothing is replaced, and a person decides.
    QTest::newRow("interrupted rename whose places are both taken")
        << both(interruptedChange({plantedRename(QStringLiteral("1.2"), QStringLiteral("1.2-moved"))}, {}, false),
               both(makingDirectory(QStringLiteral("scripts/1.2-moved")),
                   writing(QStringLiteral("scripts/1.2-moved.tar.bz2"), "BZh9")))
        << QStringList{record + QStringLiteral("an interrupted rename of 1.2 to 1.2-moved") + byDeadWriter
                + QStringLiteral("completes or undoes it; not repaired: both '%1' and '%2' exist; move one by hand")
                      .arg(scripts + QStringLiteral("1.2-moved.tar.bz2"), scripts + QStringLiteral("1.2.tar.bz2")),
               scripts + QStringLiteral("1.2-moved: script directory that no record names"),
               scripts + QStringLiteral("1.2-moved.tar.bz2: archive that no record names")}
        << 1
        << QStringList{QStringLiteral(".bdl2-intent-Ab3xQ9Zz0Lm1"), QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2"),
               QStringLiteral("1.2"), QStringLiteral("1.2-moved"), QStringLiteral("1.2-moved.tar.bz2"),
               QStringLiteral("1.2.tar.bz2"), QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2"),
               QStringLiteral("scripts.js")};
    // Only the name of the member is wrong. The file is rewritten in the library's form, which
    // brings the name into line with the record; checkFix then compares the ids, since the bytes
    // are meant to change.
    QTest::newRow("member under another name")
        << editing(QStringLiteral("scripts/scripts.js"), R"("1.2": {)", R"("zzz": {)")
        << QStringList{QStringLiteral("<root>/scripts/scripts.js:13: member 'zzz' holds the record of script 1.2; the "
                                      "next save writes it as member '1.2' (fixed: the index was rewritten)")}
        << 0 << clean;
    // The same wrong name, but a rewrite would turn the byte 0xfc into U+FFFD and lose it. So
    // nothing is rewritten and both findings stay. The column: eight spaces, the name in quotes,
    // colon, space and quote take 23, 'Rundung ' goes up to 31, and the byte is the 32nd.
    QTest::newRow("renamed member in an index with invalid UTF-8")
        << both(editing(QStringLiteral("scripts/scripts.js"), R"("1.2": {)", R"("zzz": {)"),
               editing(QStringLiteral("scripts/scripts.js"), "Rounding", "Rundung \xFC"))
        << QStringList{QStringLiteral("<root>/scripts/scripts.js:32:32: invalid UTF-8 (byte 0xfc), which bdl2 shows as "
                                      "U+FFFD; mend the file by hand"),
               QStringLiteral(
                   "<root>/scripts/scripts.js:13: member 'zzz' holds the record of script 1.2; the next save "
                   "writes it as member '1.2'")}
        << 1 << clean;
    QTest::newRow("what needs a person") << removing(QStringLiteral("scripts/1.1/index.html"))
                                         << QStringList{QStringLiteral(
                                                "<root>/scripts/1.1/index.html: page of script 1.1 is missing")}
                                         << 1 << clean;
}

// check --fix removes what interrupted saves and dead writers left, rewrites
// an index whose members would change, and lists what needs a person; a
// second check finds only that.
void tst_Bdl2::checkFix()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, expectedOut);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedEntries);

    const Fixture fixture;
    mutation(fixture.root());
    const QByteArray indexBefore = contentOf(fixture.index());
    const Run run
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check"), QStringLiteral("--fix")});
    QCOMPARE(run.err, QString());
    // Whole lines in their order, including the remarks on what was done, so the report and the
    // state of the directory below are checked against each other.
    QCOMPARE(run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), substituted(expectedOut, fixture.root()));
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(entriesOf(scriptsLocation(fixture.root())), expectedEntries);

    // A plain check after the repair must find just what was left. Its JSON is used for counting
    // only; the texts have been compared above.
    const Run again
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("check")});
    const QJsonArray remaining = QJsonDocument::fromJson(again.out.toUtf8()).array();
    QStringList unfixed;
    for (const QString& line : expectedOut) {
        // Each remark on a repair ends in a closing bracket, and the reasons for leaving something
        // do not. That is how the expected lines are sorted into settled and remaining, so an
        // expected text for an unrepaired finding must not end in a bracket.
        if (!line.endsWith(QLatin1Char(')')) && line != QLatin1String("no problems found"))
            unfixed << line;
    }
    QCOMPARE(remaining.size(), unfixed.size());
    QCOMPARE(again.exitCode, unfixed.isEmpty() ? 0 : 1);
    // The index must keep its bytes unless the run reports that it was rewritten and ended with 0.
    // After a rewrite the ids are compared instead, and they are those of the example.
    if (exitCode != 0 || run.out.contains(QLatin1String("rewritten")) == false)
        QCOMPARE(contentOf(fixture.index()), indexBefore);
    else
        QCOMPARE(indexIds(fixture.root()), exampleIds);
}

// What a live writer may own stays: while one holds the lock, --fix waits and
// gives up; a lock file set aside by a process that runs, and a breaker's
// file of one, are left alone.
void tst_Bdl2::checkFixLeavesALiveWritersFiles()
{
    const Fixture fixture;
    const QString root = fixture.root();
    const QString scripts = scriptsLocation(root);
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    // The name carries the process id of this test, which runs, so the lock file could belong to a
    // writer that is taking the lock over at this moment. The breaker's file below says the same
    // in its content.
    QVERIFY(writeFile(
        scripts + QStringLiteral("/scripts.js.lock.break-") + QString::fromLatin1(pid) + QStringLiteral("-5eed"),
        "1\n"));
    QVERIFY(writeFile(scripts + QStringLiteral("/scripts.js.lock.rmlock"),
        pid + "\ntst_bdl2\n" + QSysInfo::machineHostName().toUtf8() + '\n'));
    QVERIFY(writeFile(scripts + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    const QStringList entriesBefore = entriesOf(scripts);
    {
        // The lock is held within this block, so the first run has to give up after 0.2 seconds.
        // It must not have printed findings or removed the temporary file, which may be part of
        // the holder's save.
        const ScriptsJsLock lock(root);
        const Run run = fixture.run({QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("0.2"),
            QStringLiteral("check"), QStringLiteral("--fix")});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: timed out after ")), qPrintable(run.err));
        QStringList entries = entriesOf(scripts);
        // The lock's guard is made once by the first writer that waits, and stays.
        entries.removeAll(QStringLiteral("scripts.js.lock.guard"));
        // What was there before plus the lock file that the test itself holds, sorted again as the
        // new name need not come last.
        QStringList expected = QStringList(entriesBefore) << QStringLiteral("scripts.js.lock");
        expected.sort();
        QCOMPARE(entries, expected);
    }
    // The lock is free now, so the temporary file is a leftover and goes. The two files of the
    // running process stay, each with its reason, and because of them the exit code is still 1.
    const Run run = fixture.run({QStringLiteral("--root"), root, QStringLiteral("check"), QStringLiteral("--fix")});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QString());
    QVERIFY2(run.out.contains(
                 QStringLiteral(
                     ".bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save (fixed: removed)")),
        qPrintable(run.out));
    QVERIFY2(
        run.out.contains(
            QStringLiteral("not removed: process %1, which set it aside, may still run").arg(QString::fromLatin1(pid))),
        qPrintable(run.out));
    QVERIFY2(run.out.contains(
                 QStringLiteral("not removed: process %1, which wrote it, still runs").arg(QString::fromLatin1(pid))),
        qPrintable(run.out));
    QStringList expected = entriesBefore;
    expected.removeAll(QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1"));
    QStringList entries = entriesOf(scripts);
    entries.removeAll(QStringLiteral("scripts.js.lock.guard"));
    QCOMPARE(entries, expected);

    // A writer that takes a lock over holds the first byte of the guard for
    // as long as the lock file it set aside is there; the process id in its
    // name tells nothing where that writer runs on another host.
    const QString setAside = QStringLiteral("scripts.js.lock.break-4194999-5eed");
    QVERIFY(writeFile(scripts + QLatin1Char('/') + setAside, "1\n"));
    const int guard = ::open(QFile::encodeName(scripts + QStringLiteral("/scripts.js.lock.guard")).constData(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    QVERIFY(guard >= 0);
    // Starting from zero matters: the kernel wants l_pid to be 0 for this kind of lock, and
    // l_start 0 with length 1 is the first byte. The lock belongs to the open file and not to the
    // process, and it is released when the descriptor is closed after the run.
    struct flock right = {};
    right.l_type = F_WRLCK;
    right.l_whence = SEEK_SET;
    right.l_len = 1;
    QVERIFY(::fcntl(guard, F_OFD_SETLK, &right) == 0);
    const Run breaking
        = fixture.run({QStringLiteral("--root"), root, QStringLiteral("check"), QStringLiteral("--fix")});
    ::close(guard);
    QCOMPARE(breaking.exitCode, 1);
    QVERIFY2(breaking.out.contains(setAside
                 + QStringLiteral(": lock file set aside by a writer that died while taking it over; not removed: a "
                                  "writer is taking the lock over")),
        qPrintable(breaking.out));
    // The message says that the file was not removed; this looks at the directory to see that it
    // is so.
    QVERIFY(entriesOf(scripts).contains(setAside));
}

// The scripts directory's name may be taken by another directory while
// --fix waits for the lock: it removes nothing but beside the lock it took,
// and so never a live save of another bindle.
void tst_Bdl2::checkFixRemovesOnlyBesideItsLock()
{
    const Fixture fixture;
    const Fixture other;
    const QString root = fixture.root();
    const QString otherSave = scriptsLocation(other.root()) + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1");
    QVERIFY(writeFile(otherSave, "{"));
    // The other bindle has a writer at work, so its temporary file is part of a live save. Nothing
    // that --fix does for the first bindle may touch it.
    const ScriptsJsLock otherLock(other.root());
    // An optional, so that the lock can be released at a chosen point in the middle of the test.
    // It is constructed in place.
    std::optional<ScriptsJsLock> lock(std::in_place, root);
    // The run has to wait for the lock while the directories are exchanged, so it goes to a second
    // thread. If a check fails and the test returns early, the future is destroyed before the lock
    // and waits for the run; the limit of 30 seconds that the run was given keeps that from
    // lasting for ever.
    std::future<Run> fix = std::async(std::launch::async, [&] {
        return fixture.run({QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("30"),
            QStringLiteral("check"), QStringLiteral("--fix")});
    });
    // A writer that waits makes the guard, having opened the scripts directory.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(scriptsLocation(root) + QStringLiteral("/scripts.js.lock.guard")), 30000);
    // The name scripts now leads to the other bindle, while the directory that bdl2 opened is
    // called scripts.old. From here on a path would reach the wrong files, and a directory that is
    // already open would not. Releasing the lock after that lets the run go on.
    QVERIFY(QDir().rename(scriptsLocation(root), root + QStringLiteral("/scripts.old")));
    QVERIFY(QFile::link(scriptsLocation(other.root()), scriptsLocation(root)));
    lock.reset();
    const Run run = fix.get();
    // The file of the other bindle is the point of the test. The exit code 1 shows that the run
    // did not report success for a bindle that had been replaced under it.
    QVERIFY2(QFileInfo::exists(otherSave), qPrintable(run.out + run.err));
    QCOMPARE(run.exitCode, 1);
}

// --fix rewrites the index only as it judged it, and prints what it did
// once it is done: a change that another writer makes meanwhile is kept,
// never dropped unseen. The change comes once --fix writes its many
// findings into a pipe that nobody reads yet.
void tst_Bdl2::checkFixRewritesOnlyWhatItShowed()
{
    const Fixture fixture;
    const QString root = fixture.root();
    // A member under another name gives --fix a reason to rewrite the index, which is the step
    // that the second writer's change might be lost to.
    editing(QStringLiteral("scripts/scripts.js"), R"("1.2": {)", R"("zzz": {)")(root);
    // Each directory without a record gives one finding, and 5000 lines are far more than a pipe
    // holds. bdl2 therefore stops in the middle of printing until the test reads on, which leaves
    // time for the change below.
    for (int i = 0; i < 5000; ++i)
        QVERIFY(QDir().mkdir(scriptsLocation(root) + QStringLiteral("/unlisted-%1").arg(i)));
    QProcess fix;
    fix.start(QStringLiteral(BDL2_EXECUTABLE),
        {QStringLiteral("--root"), root, QStringLiteral("check"), QStringLiteral("--fix")});
    // Returns with the first output. By then bdl2 has judged and repaired, as it prints
    // afterwards; the test then does not read until the other change is made.
    QVERIFY(fix.waitForReadyRead(30000));
    {
        // Free by now: the findings are printed after the lock is released.
        const ScriptsJsLock lock(root);
        // Takes the place of another writer, under the lock as a writer would be. The edit adds a
        // member that the record form does not carry, so a rewrite by bdl2 after this point would
        // drop it and be noticed below.
        editing(QStringLiteral("scripts/scripts.js"), R"("scriptName": "Rounding")",
            R"("scriptName": "Rounding", "note": "another writer's")")(root);
    }
    QVERIFY(fix.waitForFinished(30000));
    // The 5000 directories need a person, so the exit code is 1 however well the repair went.
    QCOMPARE(fix.exitCode(), 1);
    QVERIFY(contentOf(fixture.index()).contains(R"("note": "another writer's")"));
}

void tst_Bdl2::invalidUtf8_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("expectedProblem");
    QTest::addColumn<QString>("expectedId");

    const QString message
        = QStringLiteral("invalid UTF-8 (byte 0x%1), which bdl2 shows as U+FFFD; mend the file by hand");
    // The text is split after the byte 0xdf because a hexadecimal escape takes in each hexadecimal
    // digit that follows, and the e of the word is one. The column follows from the line's start:
    // the value begins at 24, 'Rundung Gr' takes ten characters, and 0xfc is at 34. Only the first
    // bad byte is named.
    QTest::newRow("index, in a name") << editing(QStringLiteral("scripts/scripts.js"), "Rounding",
        "Rundung Gr\xFC\xDF"
        "e") << QStringLiteral("<root>/scripts/scripts.js:32:34: ") + message.arg(QStringLiteral("fc"))
                                      << QString();
    // Columns count characters: "é" before it is one.
    QTest::newRow("index, after other text")
        << editing(QStringLiteral("scripts/scripts.js"), "Rounding", "\xC3\xA9\xED\xA0\x80")
        << QStringLiteral("<root>/scripts/scripts.js:32:25: ") + message.arg(QStringLiteral("ed")) << QString();
    // The literal is split for the same reason, as an a follows the byte. The id of the script is
    // expected beside the message, since a topics file belongs to one; the index belongs to none.
    QTest::newRow("topics file") << editing(QStringLiteral("scripts/1.2/topics/topics.js"), "Fractions on the",
        "Fr\xC0"
        "actions on the")
                                 << QStringLiteral("<root>/scripts/1.2/topics/topics.js:5:27: ")
            + message.arg(QStringLiteral("c0"))
                                 << QStringLiteral("1.2");
    // The byte order mark is valid and is not counted, so the byte after it is at column 1. Such a
    // file does not load either, and the bad byte is still reported, which tells more than the
    // failure to load.
    QTest::newRow("index that does not load")
        << writing(QStringLiteral("scripts/scripts.js"), "\xEF\xBB\xBF\xFF{")
        << QStringLiteral("<root>/scripts/scripts.js:1:1: ") + message.arg(QStringLiteral("ff")) << QString();
}

// check names the place of the first byte that is not UTF-8 in each JS
// document, so that nobody loses it to a save that writes U+FFFD.
void tst_Bdl2::invalidUtf8()
{
    QFETCH(Mutation, mutation);
    QFETCH(QString, expectedProblem);
    QFETCH(QString, expectedId);

    const Fixture fixture;
    mutation(fixture.root());
    const Run run
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("check")});
    QCOMPARE(run.exitCode, 1);
    QJsonObject found;
    for (const QJsonValue& problem : QJsonDocument::fromJson(run.out.toUtf8()).array()) {
        // Other findings may stand beside this one, for instance that the index does not load, so
        // the one of this kind is picked out. The check below the loop prints the whole output if
        // there is none.
        if (problem.toObject().value(QLatin1String("kind")) == QLatin1String("invalidUtf8"))
            found = problem.toObject();
    }
    QVERIFY2(!found.isEmpty(), qPrintable(run.out));
    const QString place = QStringLiteral("%1:%2:%3: ")
                              .arg(found.value(QLatin1String("path")).toString(),
                                  QString::number(found.value(QLatin1String("line")).toInt()),
                                  QString::number(found.value(QLatin1String("column")).toInt()));
    QCOMPARE(place + found.value(QLatin1String("message")).toString(),
        QString(expectedProblem).replace(rootMark, fixture.root()));
    QCOMPARE(found.value(QLatin1String("id")).toString(), expectedId);
    // The text form must contain the same place and message. It is searched and not compared,
    // since other findings may surround it.
    const Run text = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check")});
    QVERIFY2(text.out.contains(QString(expectedProblem).replace(rootMark, fixture.root())), qPrintable(text.out));
}

void tst_Bdl2::waitIsAnnounced_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("holderAlive");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedLines");

    // The host and process are those of the test, which holds the lock. The line ends in an
    // ellipsis, and the test compares starts of lines.
    const QString waiting
        = QStringLiteral("bdl2: waiting for the lock held by process %1 (tst_bdl2) on host '%2' \u2026")
              .arg(QString::number(QCoreApplication::applicationPid()), QSysInfo::machineHostName());
    // The time out names the whole wait that was given, not what was left of it after the first try.
    const QString timedOut = QStringLiteral("bdl2: timed out after 0.2 s waiting for lock file ");
    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    QTest::newRow("add") << add << true << 1 << QStringList{waiting, timedOut};
    QTest::newRow("remove") << QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << true << 1
                            << QStringList{waiting, timedOut};
    QTest::newRow("check --fix") << QStringList{QStringLiteral("check"), QStringLiteral("--fix")} << true << 1
                                 << QStringList{waiting, timedOut};
    // --quiet leaves out the announcement, but not the error that ends the run.
    QTest::newRow("--quiet add") << QStringList{QStringLiteral("--quiet")} + add << true << 1 << QStringList{timedOut};
    // A lock whose holder is gone is taken over at once: nobody is waited for.
    QTest::newRow("add, lock left behind") << add << false << 0 << QStringList();
}

// A writer that has to wait for the lock says once on a terminal whose lock
// it waits for; stderr is a real pseudo-terminal here.
void tst_Bdl2::waitIsAnnounced()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, holderAlive);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedLines);

    int master = -1;
    int slave = -1;
    // The pair of descriptors stands for a terminal: what is written to the slave can be read from
    // the master. bdl2 opens the slave by its name as its stderr file, so the test's own
    // descriptor for it is closed once the name is known.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        QSKIP("no pseudo-terminal here");
    const QString terminal = QFile::decodeName(::ttyname(slave));
    ::close(slave);
    const Fixture fixture;
    const QString root = fixture.root();
    std::optional<ScriptsJsLock> lock;
    if (holderAlive) {
        // A holder that lives is this process itself, and its lock lasts until the end of the
        // test. For the other case a child takes the lock and ends without giving it back.
        lock.emplace(root);
    } else {
        const QString took = inChild([&] {
            // Never destroyed: the child ends holding the lock, as a killed writer does.
            new ScriptsJsLock(root);
            ::_exit(0);
            return std::string();
        });
        QVERIFY2(took.isEmpty(), qPrintable(took));
    }
    RunOptions options;
    options.stderrFile = terminal;
    const Run run = fixture.run(
        QStringList{QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("0.2")} + arguments,
        options);
    QCOMPARE(run.exitCode, exitCode);
    // The run has ended; the terminal passes on what it wrote with a delay.
    // Once the lines expected are there, a short look for more.
    QByteArray written;
    pollfd ready{master, POLLIN, 0};
    char buffer[4096];
    // Waits up to five seconds for each piece while lines are still expected, and 0.2 seconds once
    // they are there, so that a line too many is still seen. For the row that expects nothing the
    // short wait applies at once. The loop ends when poll finds nothing to read.
    while (::poll(&ready, 1, written.count('\n') < expectedLines.size() ? 5000 : 200) == 1
        && (ready.revents & POLLIN) != 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // When the other side of a pseudo-terminal is closed, reading from the master ends with an
        // error on Linux. That is the normal end here, so it leaves the loop without failing the
        // test.
        if (n <= 0)
            break;
        written.append(buffer, n);
    }
    ::close(master);
    const QStringList lines = QString::fromUtf8(written).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The number is compared first: an announcement that is repeated, or one that should not be
    // there, fails here even if each line starts as expected.
    QCOMPARE(lines.size(), expectedLines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(expectedLines.at(i)), qPrintable(lines.at(i)));
}

void tst_Bdl2::localeArguments_data()
{
    QTest::addColumn<QString>("locale");
    // The option the bytes are given to: --custom-name, or --root.
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("customName");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");

    // The name is in Latin-1, where ü and ß are one byte each, and is split before the e, which
    // would otherwise belong to the hexadecimal escape. The expected output has the same letters
    // as text: bdl2 prints UTF-8 even in a Latin-1 locale.
    QTest::newRow("Latin-1 text in a Latin-1 locale") << QStringLiteral("latin1") << QStringLiteral("--custom-name")
                                                      << QByteArray("Gr\xFC\xDF"
                                                                    "e")
                                                      << 0
                                                      << QStringLiteral("3.7-Gr\u00FC\u00DF"
                                                                        "e\n");
    QTest::newRow("another Latin-1 text") << QStringLiteral("latin1") << QStringLiteral("--custom-name")
                                          << QByteArray("Gr\xF6\xDF"
                                                        "e")
                                          << 0
                                          << QStringLiteral("3.7-Gr\u00F6\u00DF"
                                                            "e\n");
    QTest::newRow("Latin-1 text in a UTF-8 locale")
        << QStringLiteral("C.UTF-8") << QStringLiteral("--custom-name")
        << QByteArray("Gr\xFC\xDF"
                      "e")
        << 2 << QStringLiteral("bdl2: argument 13 is not valid UTF-8 in this locale: byte 0xfc after 'Gr'\n");
    // The same name in UTF-8 gives the same output as the first row. In the row before it the
    // Latin-1 bytes are refused in this locale. There the number 13 counts the words after the
    // program: --root and its value, add, four options with their values, --custom-name and then
    // the name.
    QTest::newRow("UTF-8 text in a UTF-8 locale") << QStringLiteral("C.UTF-8") << QStringLiteral("--custom-name")
                                                  << QByteArray("Gr\xC3\xBC\xC3\x9F"
                                                                "e")
                                                  << 0
                                                  << QStringLiteral("3.7-Gr\u00FC\u00DF"
                                                                    "e\n");
    // These three bytes follow the pattern of UTF-8 but stand for a surrogate, which UTF-8 does
    // not allow. The message says 'at its start', because no text comes before the bad byte.
    QTest::newRow("a surrogate in a UTF-8 locale")
        << QStringLiteral("C.UTF-8") << QStringLiteral("--custom-name") << QByteArray("\xED\xA0\x80") << 2
        << QStringLiteral("bdl2: argument 13 is not valid UTF-8 in this locale: byte 0xed at its start\n");
    // Qt names files in UTF-8: the converted text would name another
    // directory, and a new bindle would be made there.
    QTest::newRow("a Latin-1 root in a Latin-1 locale")
        << QStringLiteral("latin1") << QStringLiteral("--root")
        << QByteArray("L\xE4"
                      "den")
        << 2
        << QStringLiteral("bdl2: --root: 'L\u00E4den' is not UTF-8 on the command line, and bdl2 names files in "
                          "UTF-8; give the path in UTF-8 or run bdl2 under a UTF-8 locale\n");
}

// An argument is read in the locale's encoding, or refused: never changed.
void tst_Bdl2::localeArguments()
{
    QFETCH(QString, locale);
    QFETCH(QString, option);
    QFETCH(QByteArray, customName);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);

    const Fixture fixture;
    QStringList environment = {QStringLiteral("LC_ALL=") + locale};
    // 'latin1' is the table's own word and no locale. The locale is built below the fixture and
    // found through LOCPATH, so nothing has to be installed, and it vanishes with the fixture.
    if (locale == QLatin1String("latin1")) {
        // Made for the test where the system has none: localedef needs only
        // the locale sources, and writes below the fixture.
        const QString made = fixture.dir() + QStringLiteral("/locales");
        QProcess localedef;
        QDir().mkpath(made);
        localedef.start(QStringLiteral("localedef"),
            {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("ISO-8859-1"),
                made + QStringLiteral("/de_DE.ISO-8859-1")});
        // Where localedef or its sources are missing, or the locale cannot be made, the row is
        // skipped: without such a locale the program would run in another one and test nothing.
        if (!localedef.waitForStarted() || !waitForExit(localedef, 30000).isEmpty() || localedef.exitCode() != 0)
            QSKIP("no Latin-1 locale here, and localedef cannot make one (package locales)");
        environment = {QStringLiteral("LOCPATH=") + made, QStringLiteral("LC_ALL=de_DE.ISO-8859-1")};
    }
    // The bytes go through a file and the shell: QProcess would encode them as UTF-8.
    const QString nameFile = fixture.dir() + QStringLiteral("/name");
    QVERIFY(writeFile(nameFile, customName));
    QProcess process;
    // The environment is set up here and not by the fixture's run, because a shell starts bdl2.
    // HOME is pointed at the fixture's directory all the same.
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : environment)
        variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    variables.insert(QStringLiteral("HOME"), fixture.home());
    process.setProcessEnvironment(variables);
    const QString fields = QStringLiteral(" --exercise-id 3 --exercise-name E --script-id 7 --script-name S");
    // In the shell $0 is bdl2, $1 the fixture's root and $2 the file with the bytes; cat puts them
    // on the command line unchanged. In the case of --root the shell changes into the fixture's
    // root first, so that the relative path would lie within the fixture if bdl2 created it.
    const QString given = option == QLatin1String("--root")
        ? QStringLiteral("cd \"$1\" && exec \"$0\" --root \"$(cat \"$2\")\" add") + fields
        : QStringLiteral("exec \"$0\" --root \"$1\" add") + fields + QStringLiteral(" --custom-name \"$(cat \"$2\")\"");
    process.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), given, QStringLiteral(BDL2_EXECUTABLE), fixture.root(), nameFile});
    QCOMPARE(waitForExit(process, 30000), QString());
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(
        QString::fromUtf8(exitCode == 0 ? process.readAllStandardOutput() : process.readAllStandardError()), expected);
    // After a success the id with its accented letters must be in the index, which shows that the
    // bytes were converted before they were stored. After a refusal the ids must be those of the
    // example.
    if (exitCode == 0)
        QVERIFY(indexIds(fixture.root()).contains(expected.trimmed()));
    else
        QCOMPARE(indexIds(fixture.root()), exampleIds);
}

namespace {

// Every entry below root, with the content of each file and the target of
// each link, so that a run that must write nothing can be checked for it.
QMap<QString, QByteArray> treeOf(const QString& root)
{
    // Paths are relative to the root, so the trees of two fixtures can be compared as well as two
    // states of one. Times and permissions are not part of it; noChangeWritesNothing looks at
    // those that matter to it.
    QMap<QString, QByteArray> tree;
    QDirIterator it(
        root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = QDir(root).relativeFilePath(entry);
        // Links are recognised first, as isDir follows a link and would report a linked directory
        // as a directory. The iterator does not enter linked directories, so what lies behind them
        // is represented by the link's target alone.
        if (info.isSymLink())
            tree.insert(relative, "-> " + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            tree.insert(relative, "<dir>");
        else
            tree.insert(relative, contentOf(entry));
    }
    return tree;
}

// An index of the example's records and one more of exercise 5, script 1,
// with the given custom name.
Mutation withCustomName(const QByteArray& customName)
{
    // The name is put into the JSON as it is, so it has to be in its escaped form: a backslash and
    // a t in it become a tab in the record. The member is called 5.1 whatever the name, so the id
    // of the record, such as 5.1-a followed by a tab and b, differs from it.
    return [customName](const QString& root) {
        const QByteArray record = R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, )"
                                  R"("exerciseId": 5, "exerciseName": "E", "scriptId": 1, "scriptName": "S", )"
                                  R"("scriptCustomName": ")"
            + customName + "\"}";
        QByteArray index = contentOf(scriptsJsLocation(root));
        // The first brace of the file opens the index, so the new member becomes its first one,
        // with a comma to separate it from the example's. Calling this twice gives two members
        // called 5.1 unless the first is renamed in between, as the row 'ambiguous id' does.
        index.insert(index.indexOf('{') + 1, "\n    \"5.1\": " + record + ",");
        QVERIFY(writeFile(scriptsJsLocation(root), index));
    };
}

const QStringList exampleIdsAnd(const QString& id)
{
    // The ids in the order in which a sort as text puts them, as the lists are compared whole.
    QStringList ids = exampleIds;
    ids.append(id);
    ids.sort();
    return ids;
}

} // namespace

void tst_Bdl2::edit_data()
{
    addRunColumns();
    QTest::addColumn<QString>("scriptId");
    // Exercise name, script name and creation time the record has after the run.
    QTest::addColumn<QStringList>("expectedFields");
    const QStringList edit = {QStringLiteral("--root"), rootMark, QStringLiteral("edit")};
    // The names of script 1.1 and its time, 2 March 2026 at 09:15 UTC, in seconds since the epoch.
    // Rows that are refused expect exactly these, which shows that the record was left alone.
    const QStringList exampleFields
        = {QStringLiteral("Fractions"), QStringLiteral("Adding fractions"), QStringLiteral("1772442900")};
    // Lets a row give its words as plain literals after the common start. They are read as UTF-8,
    // so accented letters can be written directly.
    const auto args = [&](std::initializer_list<const char*> words) {
        QStringList list = edit;
        for (const char* word : words)
            list.append(QString::fromUtf8(word));
        return list;
    };

    // Only the script name is given, and the other two fields have to stay. The time in particular
    // must be the old one and not that of the edit.
    QTest::newRow("script name, creation time kept")
        << unchanged() << args({"1.1", "--script-name", "New name"}) << 0 << QStringLiteral("1.1\n") << QString()
        << QStringLiteral("1.1")
        << QStringList{QStringLiteral("Fractions"), QStringLiteral("New name"), QStringLiteral("1772442900")};
    QTest::newRow("creation time") << unchanged()
                                   << args({"1.1", "--created-at", "2020-01-01T00:00:00Z", "--exercise-name", "Brüche"})
                                   << 0 << QStringLiteral("1.1\n") << QString() << QStringLiteral("1.1")
                                   << QStringList{QStringLiteral("Brüche"), QStringLiteral("Adding fractions"),
                                          QStringLiteral("1577836800")};
    // An id option is accepted as long as it does not change the id. With another number the same
    // option is refused further down, and the message leads to rename.
    QTest::newRow("the same exercise id")
        << unchanged() << args({"1.1", "--exercise-id", "1", "--script-name", "N"}) << 0 << QStringLiteral("1.1\n")
        << QString() << QStringLiteral("1.1")
        << QStringList{QStringLiteral("Fractions"), QStringLiteral("N"), QStringLiteral("1772442900")};
    QTest::newRow("id with a tab, given escaped")
        << withCustomName("a\\tb") << args({"5.1-a\\tb", "--script-name", "N"}) << 0 << QStringLiteral("5.1-a\\tb\n")
        << QString() << QStringLiteral("5.1-a\tb")
        << QStringList{QStringLiteral("E"), QStringLiteral("N"), QStringLiteral("5")};
    // The custom name holds one backslash; on the command line and in the output it is doubled.
    // The lookup afterwards uses the real id with a single one.
    QTest::newRow("id with a backslash, given escaped")
        << withCustomName("a\\\\b") << args({"5.1-a\\\\b", "--script-name", "N"}) << 0 << QStringLiteral("5.1-a\\\\b\n")
        << QString() << QStringLiteral("5.1-a\\b")
        << QStringList{QStringLiteral("E"), QStringLiteral("N"), QStringLiteral("5")};
    QTest::newRow("id with a space and non-ASCII")
        << withCustomName("gr\xc3\xbc\xc3\x9f"
                          "e mich")
        << args({"5.1-grüße mich", "--exercise-name", "Ä"}) << 0 << QStringLiteral("5.1-grüße mich\n") << QString()
        << QStringLiteral("5.1-grüße mich")
        << QStringList{QStringLiteral("Ä"), QStringLiteral("S"), QStringLiteral("5")};
    // The id belongs to files and other records, so edit does not change it; this is exit code 2,
    // as the command line asks for something that edit does not do. The suggested command in the
    // next row has the id in its escaped form, ready to be used.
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
    QTest::newRow("nothing named") << unchanged() << args({"1.1"}) << 2 << QString()
                                   << QStringLiteral("bdl2: edit: nothing to change; name a field, such as "
                                                     "--script-name TEXT\n")
                                   << QStringLiteral("1.1") << exampleFields;
    QTest::newRow("empty name") << unchanged() << args({"1.1", "--script-name", ""}) << 2 << QString()
                                << QStringLiteral("bdl2: --script-name is empty; a record needs one\n")
                                << QStringLiteral("1.1") << exampleFields;
    // Without a record there are no fields to compare. The empty list makes the test end after the
    // shared checks.
    QTest::newRow("unknown id") << unchanged() << args({"9.9", "--script-name", "N"}) << 1 << QString()
                                << QStringLiteral("bdl2: script 9.9 is not in the index\n") << QString()
                                << QStringList();
    QTest::newRow("index does not load")
        << writing(QStringLiteral("scripts/scripts.js"), "{\"1.1\": [}") << args({"1.1", "--script-name", "N"}) << 1
        << QString() << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:10: object is missing after a comma\n")
        << QString() << QStringList();
    // The fixture's home directory is beside the root; the upload directory there is a link to the root.
    QTest::newRow("--server") << Mutation([](const QString& root) {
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

void tst_Bdl2::edit()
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
    const QStringList idsBefore = indexIds(fixture.root());
    fixture.run(arguments);
    // Whatever an edit does, the list of ids must be the same before and after. In the refused
    // rows it shows as well that nothing was added.
    QCOMPARE(indexIds(fixture.root()), idsBefore);
    const ExportedScriptInformation esi = ScriptsJsParser(fixture.root(), true).getExportedScriptInformation(scriptId);
    // The three fields are compared as one list of texts, so a failure shows in one place which of
    // them is wrong.
    QCOMPARE((QStringList{esi.exercise.name, esi.script.name, QString::number(esi.createdAt.toSecsSinceEpoch())}),
        expectedFields);
}

void tst_Bdl2::rename_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");
    // Entries of the scripts directory there after the run, and gone.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QStringList rename = {QStringLiteral("--root"), rootMark, QStringLiteral("rename")};
    const QStringList files11 = {QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
    const QStringList filesIntro = {QStringLiteral("1.1-intro"), QStringLiteral("1.1-intro.tar.bz2")};

    // Three outcomes are listed for each row: the ids, entries that must be there and entries that
    // must not. With --keep-files the record gets a new id while directory and archive stay under
    // the old name.
    QTest::newRow("custom name, files stay")
        << unchanged()
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--keep-files")}
        << 0 << QStringLiteral("1.1-intro\n") << QString()
        << QStringList{QStringLiteral("1.1-intro"), QStringLiteral("1.2"), QStringLiteral("2.1-recap")} << files11
        << filesIntro;
    // A rename without either option would separate the record from its files, so bdl2 asks for a
    // decision and names the files. Where there are none, as in the next row, no decision is
    // needed and the rename goes through.
    QTest::newRow("files on disk, neither moved nor kept")
        << unchanged()
        << rename + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro")} << 1
        << QString()
        << QStringLiteral("bdl2: script 1.1 has files on disk ('<root>/scripts/1.1', '<root>/scripts/1.1.tar.bz2'); "
                          "--move-files moves them along, --keep-files leaves them where they are\n")
        << exampleIds << files11 << filesIntro;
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
    // The topics file is listed among the entries expected, which shows that the directory was
    // moved with its content. Without a custom name the id is just the two numbers.
    QTest::newRow("no custom name, files move")
        << unchanged()
        << rename
            + QStringList{QStringLiteral("2.1-recap"), QStringLiteral("--no-custom-name"),
                QStringLiteral("--move-files")}
        << 0 << QStringLiteral("2.1\n") << QString()
        << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("2.1")}
        << QStringList{QStringLiteral("2.1"), QStringLiteral("2.1.tar.bz2"), QStringLiteral("2.1/topics/topics.js")}
        << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2")};
    // The old id is given as bdl2 prints it, the new name with a real tab as a shell would pass
    // it. The output has the tab escaped and the index the real one. This script has no files, so
    // --move-files finds nothing to move.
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
    // The record of script 1.1 would be overwritten, so the rename is refused and the files of 1.2
    // stay. This is a conflict with the state of the index, hence exit code 1.
    QTest::newRow("new id in the index") << unchanged()
                                         << rename
            + QStringList{QStringLiteral("1.2"), QStringLiteral("--script-id"), QStringLiteral("1"),
                QStringLiteral("--move-files")}
                                         << 1 << QString()
                                         << QStringLiteral("bdl2: script 1.1 is in the index already\n") << exampleIds
                                         << QStringList{QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2")}
                                         << QStringList();
    // The target is checked for the directory and, in the row after, for the archive. In both
    // cases neither of the two is moved: a rename that moved one and then failed at the other
    // would leave the script in two halves.
    QTest::newRow("target directory exists")
        << makingDirectory(QStringLiteral("scripts/1.1-intro"))
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 1 << QString() << QStringLiteral("bdl2: '<root>/scripts/1.1-intro' exists already; nothing was changed\n")
        << exampleIds << files11 << QStringList{QStringLiteral("1.1-intro.tar.bz2")};
    QTest::newRow("target archive exists")
        << writing(QStringLiteral("scripts/1.1-intro.tar.bz2"), "x")
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 1 << QString()
        << QStringLiteral("bdl2: '<root>/scripts/1.1-intro.tar.bz2' exists already; nothing was changed\n")
        << exampleIds << files11 << QStringList{QStringLiteral("1.1-intro")};
    // The script has no archive of its own, yet one lies under the new id. After the rename that
    // file would pass for the script's archive, so the place has to be free even where nothing is
    // moved to it.
    QTest::newRow("target archive exists, none to move")
        << both(removing(QStringLiteral("scripts/1.1.tar.bz2")),
               writing(QStringLiteral("scripts/1.1-intro.tar.bz2"), "x"))
        << rename
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("intro"),
                QStringLiteral("--move-files")}
        << 1 << QString()
        << QStringLiteral("bdl2: '<root>/scripts/1.1-intro.tar.bz2' exists already; nothing was changed\n")
        << exampleIds << QStringList{QStringLiteral("1.1")} << QStringList{QStringLiteral("1.1-intro")};
    QTest::newRow("new id names no place")
        << unchanged()
        << rename + QStringList{QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("a/b")} << 1
        << QString() << QStringLiteral("bdl2: script id '1.1-a/b' is not a single path component\n") << exampleIds
        << files11 << QStringList();
    // Compare 'new id in the index': the id is taken there by another script, here by this one.
    // Asking for the id that the script has already is a mistake in the command line, so the exit
    // code is 2.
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

void tst_Bdl2::rename()
{
    runEntriesRow();
}

// The files move before the index is saved; where the save fails, they go
// back, so that the index names them where they are.
void tst_Bdl2::renameMovesFilesBackWhenTheSaveFails()
{
    const Fixture fixture;
    // The whole tree with all contents, so that a file not moved back, or moved to a wrong place,
    // shows in the comparison at the end.
    const QMap<QString, QByteArray> before = treeOf(fixture.root());
    const QString scriptDirectory = scriptLocation(fixture.root(), QStringLiteral("1.1"));
    // Moving a directory away and back would leave the same tree, but the system changes this time
    // at each rename. It therefore tells whether the directory was ever moved.
    const QDateTime changedBefore = QFileInfo(scriptDirectory).metadataChangeTime();
    // The test holds the lock, and a wait of 0 lets the rename fail at once for want of it. The
    // index can thus not be saved, and the files must be where they were.
    const ScriptsJsLock lock(fixture.root());
    const Run run = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--wait"),
        QStringLiteral("0"), QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"),
        QStringLiteral("intro"), QStringLiteral("--move-files")});
    QCOMPARE(run.exitCode, 1);
    // Files move only under the lock: another writer's rename of the record
    // cannot move them meanwhile, nor find them gone.
    QCOMPARE(QFileInfo(scriptDirectory).metadataChangeTime(), changedBefore);
    QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: ")), qPrintable(run.err));
    // The test's own lock file is still there, as the lock is held until the end of the function.
    // Everything with that beginning is taken out before the comparison, which then has to be
    // exact.
    QMap<QString, QByteArray> after = treeOf(fixture.root());
    // The lock file is the test's own.
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith(QLatin1String("scripts/scripts.js.lock")) ? after.erase(it) : std::next(it);
    QCOMPARE(after, before);
}

void tst_Bdl2::removeSeveral_data()
{
    addRunColumns();
    QTest::addColumn<QStringList>("expectedIds");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QStringList remove = {QStringLiteral("--root"), rootMark, QStringLiteral("remove")};
    const QStringList allFiles
        = {QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2"), QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2")};

    QTest::newRow("two, files stay") << unchanged()
                                     << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")} << 0
                                     << QString() << QString() << QStringList{QStringLiteral("2.1-recap")} << allFiles
                                     << QStringList();
    // The option stands between the two ids, so bdl2 has to tell options and ids apart wherever
    // they stand. Directories and archives of both scripts must be gone and those of the third
    // untouched.
    QTest::newRow("two with files") << unchanged()
                                    << remove
            + QStringList{QStringLiteral("1.1"), QStringLiteral("--with-files"), QStringLiteral("1.2")}
                                    << 0 << QString() << QString() << QStringList{QStringLiteral("2.1-recap")}
                                    << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2")}
                                    << allFiles;
    // An id given twice counts once. The second mention must not fail because the first has
    // already removed the record.
    QTest::newRow("one given twice") << unchanged()
                                     << remove
            + QStringList{QStringLiteral("1.1"), QStringLiteral("1.1"), QStringLiteral("--with-files")}
                                     << 0 << QString() << QString()
                                     << QStringList{QStringLiteral("1.2"), QStringLiteral("2.1-recap")}
                                     << QStringList{QStringLiteral("1.2")}
                                     << QStringList{QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
    // One unknown id among the given stops the whole command, with the files kept as well. All ids
    // are resolved before anything is changed.
    QTest::newRow("one unknown among them")
        << unchanged()
        << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("9.9"), QStringLiteral("--with-files")} << 1
        << QString() << QStringLiteral("bdl2: script 9.9 is not in the index; nothing was removed\n") << exampleIds
        << allFiles << QStringList();
    QTest::newRow("two unknown") << unchanged()
                                 << remove
            + QStringList{QStringLiteral("8.8"), QStringLiteral("1.1"), QStringLiteral("9.9")}
                                 << 1 << QString()
                                 << QStringLiteral("bdl2: scripts 8.8, 9.9 are not in the index; nothing was removed\n")
                                 << exampleIds << allFiles << QStringList();
    // The directory's name has a real tab, and the id on the command line is the escaped one. The
    // files are found only if the id is resolved before the paths are built from it.
    QTest::newRow("escaped id with files")
        << both(withCustomName("a\\tb"), makingDirectory(QStringLiteral("scripts/5.1-a\tb/topics")))
        << remove + QStringList{QStringLiteral("5.1-a\\tb"), QStringLiteral("--with-files")} << 0 << QString()
        << QString() << exampleIds << allFiles << QStringList{QStringLiteral("5.1-a\tb")};
    // The text 5.1-a\tb is one record's id as written and the other's as
    // printed: it names neither.
    QTest::newRow("ambiguous id")
        << Mutation([](const QString& root) {
               // The first call adds a record whose name holds a backslash and a t, the second one
               // with a real tab. Both add a member called 5.1, so the first is renamed before the
               // second comes; two members of one name would leave only one record.
               withCustomName("a\\\\tb")(root);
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
        // The link leads to a directory with something in it. The entry '../elsewhere/kept' is
        // looked for afterwards: had the removal gone through the link, it would be gone.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere/kept")));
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
               QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere/kept")));
               QVERIFY(QFile::link(root + QStringLiteral("/elsewhere"),
                   scriptLocation(root, QStringLiteral("1.1")) + QStringLiteral("/topics/linked")));
           })
        << remove + QStringList{QStringLiteral("1.1"), QStringLiteral("--with-files")} << 0 << QString() << QString()
        << QStringList{QStringLiteral("1.2"), QStringLiteral("2.1-recap")}
        << QStringList{QStringLiteral("../elsewhere/kept")}
        << QStringList{QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
}

void tst_Bdl2::removeSeveral()
{
    runEntriesRow();
}

void tst_Bdl2::idsGivenExactly_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedErr");
    QTest::addColumn<QStringList>("expectedIds");
    const QStringList remove = {QStringLiteral("--root"), rootMark, QStringLiteral("remove")};
    // One record whose id holds a tab, and one whose id is that id as bdl2
    // prints it: a backslash and a "t".
    const Mutation twins = [](const QString& root) {
        // The record is left open after its script name, and each member adds its own custom name
        // and the closing brace. The raw strings reach the file as they are, so a\tb there is a
        // JSON escape for a tab and a\\tb one for a backslash and a t.
        const QByteArray record = R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, )"
                                  R"("exerciseId": 5, "exerciseName": "E", "scriptId": 1, "scriptName": "S", )";
        QByteArray index = contentOf(scriptsJsLocation(root));
        index.insert(index.indexOf('{') + 1,
            "\n    \"5.1-a\\tb\": " + record + R"("scriptCustomName": "a\tb"},)" + "\n    \"5.1-a\\\\tb\": " + record
                + R"("scriptCustomName": "a\\tb"},)");
        QVERIFY(writeFile(scriptsJsLocation(root), index));
    };

    QTest::newRow("--id-json of an id with a tab")
        << withCustomName("a\\tb") << remove + QStringList{QStringLiteral("--id-json"), QStringLiteral("\"5.1-a\\tb\"")}
        << QByteArray() << 0 << QString() << exampleIds;
    // As JSON the text has a doubled backslash, so it means the record with the backslash and no
    // other. Given plainly, the same id is ambiguous, as other tables show; the form with
    // --id-json has one reading only. The record with the tab remains.
    QTest::newRow("--id-json where the text is another's printed id")
        << twins << remove + QStringList{QStringLiteral("--id-json"), QStringLiteral("\"5.1-a\\\\tb\"")} << QByteArray()
        << 0 << QString() << exampleIdsAnd(QStringLiteral("5.1-a\tb"));
    QTest::newRow("--id-json twice") << unchanged()
                                     << remove
            + QStringList{QStringLiteral("--id-json"), QStringLiteral("\"1.1\""), QStringLiteral("--id-json"),
                QStringLiteral("\"1.2\"")}
                                     << QByteArray() << 0 << QString() << QStringList{QStringLiteral("2.1-recap")};
    // The records on standard input need no more than their id: the first has one further field,
    // the second none. So a list that was cut down by another program can be used.
    QTest::newRow("- reads the records of bdl2 --json list")
        << unchanged() << remove + QStringList{QStringLiteral("-")}
        << QByteArray(R"([{"id": "1.1", "exerciseId": 1}, {"id": "2.1-recap"}])") << 0 << QString()
        << QStringList{QStringLiteral("1.2")};
    // The id from the command line and those from standard input are taken together. A single
    // object without an array around it is accepted too.
    QTest::newRow("- beside an id") << unchanged() << remove + QStringList{QStringLiteral("1.2"), QStringLiteral("-")}
                                    << QByteArray(R"({"id": "1.1"})") << 0 << QString()
                                    << QStringList{QStringLiteral("2.1-recap")};
    QTest::newRow("- for a command of one id, given two")
        << unchanged() << QStringList{QStringLiteral("--root"), rootMark, QStringLiteral("show"), QStringLiteral("-")}
        << QByteArray(R"([{"id": "1.1"}, {"id": "1.2"}])") << 1
        << QStringLiteral("bdl2: <stdin>: 2 records; show takes one script id\n") << exampleIds;
    // The end of several messages, which says what standard input may hold. It is appended to the
    // particular reason in each row.
    const QString forms = QStringLiteral(
        "give the records that 'bdl2 --json list' prints (an array, or one a line as jq -c '.[]' gives them), or "
        "script ids one a line, as 'bdl2 list --ids' prints them\n");
    QTest::newRow("- without records") << unchanged() << remove + QStringList{QStringLiteral("-")} << QByteArray("[]")
                                       << 1 << QStringLiteral("bdl2: <stdin>: no script ids; ") + forms << exampleIds;
    // The first record is fine and the second has no id, and nothing is removed. The whole input
    // is read and judged before the first record is touched.
    QTest::newRow("- with a record without an id")
        << unchanged() << remove + QStringList{QStringLiteral("-")} << QByteArray(R"([{"id": "1.1"}, {"scriptId": 2}])")
        << 1 << QStringLiteral("bdl2: <stdin>: record 2 has no \"id\" string; ") + forms << exampleIds;
    // The lines end in different ways: the first with carriage return and line feed, then an empty
    // line, and the last without a line end. The second id is in its printed form with a doubled
    // backslash and so names the record with the backslash; the one with the tab stays.
    QTest::newRow("- reads ids one a line, as list --ids prints them")
        << twins << remove + QStringList{QStringLiteral("-")} << QByteArray("1.1\r\n\n5.1-a\\\\tb\n2.1-recap") << 0
        << QString() << QStringList{QStringLiteral("1.2"), QStringLiteral("5.1-a\tb")};
    // One line holds an object and the other just a JSON string, and both give an id. Whether the
    // input is one document, one per line or plain ids is recognised by its content.
    QTest::newRow("- reads JSON lines, as jq -c prints them")
        << unchanged() << remove + QStringList{QStringLiteral("-")}
        << QByteArray("{\"id\": \"1.1\", \"exerciseId\": 1}\n\"2.1-recap\"\n") << 0 << QString()
        << QStringList{QStringLiteral("1.2")};
    QTest::newRow("- with a line that is broken JSON")
        << unchanged() << remove + QStringList{QStringLiteral("-")} << QByteArray("{\"id\": \"1.1\"}\n{\"id\"\n") << 1
        << QStringLiteral("bdl2: <stdin>: line 2 is neither a JSON record nor a script id; ") + forms << exampleIds;
    // Without quotes 1.1 is a JSON number. bdl2 refuses it rather than guess, and the message
    // shows a string with its quotes, which a shell tends to remove.
    QTest::newRow("--id-json that is no JSON string")
        << unchanged() << remove + QStringList{QStringLiteral("--id-json"), QStringLiteral("1.1")} << QByteArray() << 2
        << QStringLiteral("bdl2: --id-json: 1.1 is not a JSON string, such as \"12.5-intro\" with its quotes\n")
        << exampleIds;
    QTest::newRow("--id-json for a command without ids")
        << unchanged()
        << QStringList{QStringLiteral("--root"), rootMark, QStringLiteral("list"), QStringLiteral("--id-json"),
               QStringLiteral("\"1.1\"")}
        << QByteArray() << 2 << QStringLiteral("bdl2: --id-json: list takes no script id\n") << exampleIds;
}

// An id given as JSON, or read from bdl2's own JSON, is taken exactly.
void tst_Bdl2::idsGivenExactly()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);
    QFETCH(QStringList, expectedIds);

    const Fixture fixture;
    mutation(fixture.root());
    RunOptions options;
    options.input = input;
    const Run run = fixture.run(arguments, options);
    // Each row compares the ids that are left, in the failing rows as well, where they must be the
    // example's or those of the mutation.
    QCOMPARE(run.exitCode, exitCode);
    compareError(run.err, expectedErr, fixture.root());
    QCOMPARE(indexIds(fixture.root()), expectedIds);
}

void tst_Bdl2::topicEdits_data()
{
    addRunColumns();
    // The topics listing after the run.
    QTest::addColumn<QString>("expectedTopics");
    const QStringList topics = {QStringLiteral("--root"), rootMark, QStringLiteral("topics")};
    // A complete new topic with values that need care: a negative duration and a description with
    // a tab and an accented letter. It is used for adding to a file, for creating one and,
    // shortened, for a missing option.
    const QStringList add = topics
        + QStringList{QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"), QStringLiteral("9"),
            QStringLiteral("--channel"), QStringLiteral("2"), QStringLiteral("--type"), QStringLiteral("1"),
            QStringLiteral("--start"), QStringLiteral("200"), QStringLiteral("--duration"), QStringLiteral("-1"),
            QStringLiteral("--description"), QStringLiteral("Tab\tand ä")};

    // The listing afterwards is the old one with a line added. Neither a filter nor a file was
    // given, so both cells have a dash, and the widths stay as they were since no cell is longer
    // than before. The tab is shown escaped.
    QTest::newRow("add") << unchanged() << add << 0 << QString() << QString()
                         << QString(exampleTopics
                                + QStringLiteral(
                                    "9   2        1     200    -1        -       -                    Tab\\tand ä\n"));
    // The topics directory is missing altogether and is made with the file. The listing then has
    // the one topic, and the FILE column is as narrow as its header.
    QTest::newRow("add creates the file")
        << removing(QStringLiteral("scripts/1.1/topics")) << add << 0 << QString() << QString()
        << QStringLiteral("ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE  DESCRIPTION\n"
                          "9   2        1     200    -1        -       -     Tab\\tand ä\n");
    QTest::newRow("add an id there already")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"), QStringLiteral("2"),
                QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"), QStringLiteral("1"),
                QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"), QStringLiteral("1"),
                QStringLiteral("--description"), QStringLiteral("d")}
        << 1 << QString() << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js holds a topic 2 already\n")
        << exampleTopics;
    // The last two words are --description and its text, so cutting them off leaves a topic
    // without one. The message names the action too, since other topic actions do not need the
    // option.
    QTest::newRow("add without a description")
        << unchanged() << add.mid(0, add.size() - 2) << 2 << QString()
        << QStringLiteral("bdl2: topics add: missing option --description\n") << exampleTopics;
    // A usage error is one before the index is read or the lock waited for.
    QTest::newRow("add without a description to a script not in the index")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("9.9"), QStringLiteral("add"), QStringLiteral("--id"), QStringLiteral("1")}
        << 2 << QString() << QStringLiteral("bdl2: topics add: missing option --channel\n") << exampleTopics;
    // The ids are given out of order, and the remaining topic keeps its place and its values.
    QTest::newRow("remove two")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("3"), QStringLiteral("1")}
        << 0 << QString() << QString()
        << QStringLiteral(
               "ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE                 DESCRIPTION\n"
               "2   1        2     45     90        2       worked-example.html  Finding a common denominator\n");
    // Topic 1 exists and topic 7 does not, and topic 1 must still be there afterwards. As with
    // scripts, one unknown id stops the whole removal.
    QTest::newRow("remove an unknown one")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("1"), QStringLiteral("7")}
        << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js holds no topic 7; nothing was removed\n")
        << exampleTopics;
    QTest::newRow("remove one given twice")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("3"), QStringLiteral("3")}
        << 0 << QString() << QString()
        << QStringLiteral(
               "ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE                 DESCRIPTION\n"
               "1   1        1     0      45        -       intro.html           Same denominators\n"
               "2   1        2     45     90        2       worked-example.html  Finding a common denominator\n");
    // The caller's own link is followed, as by every read; another user's
    // is refused (the shared-bindle test).
    QTest::newRow("add through the caller's own linked script directory")
        << linkingScriptDirectory() << add << 0 << QString() << QString() << QString();
    // The word none turns the filter into null, which the table shows as a dash. Three fields of
    // topic 2 change at once, and the topics before and after it stay as they are.
    QTest::newRow("set") << unchanged()
                         << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--filter"),
                QStringLiteral("none"), QStringLiteral("--channel"), QStringLiteral("3"), QStringLiteral("--filename"),
                QStringLiteral("w.html")}
                         << 0 << QString() << QString()
                         << QStringLiteral(
                                "ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE        DESCRIPTION\n"
                                "1   1        1     0      45        -       intro.html  Same denominators\n"
                                "2   3        2     45     90        -       w.html      Finding a common denominator\n"
                                "3   2        3     135    30        -       -           Quick quiz\n");
    // The id of a topic may be changed, but not to one that another topic has. Two topics with one
    // id could no longer be told apart by later edits.
    QTest::newRow("set a new id there already")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--id"),
                QStringLiteral("3")}
        << 1 << QString() << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js holds a topic 3 already\n")
        << exampleTopics;
    // The name is joined to the topics directory later on, so it must not lead out of it. It is
    // refused as part of the command line with exit code 2, before the file is read.
    QTest::newRow("set a file name outside the topics directory")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"),
                QStringLiteral("--filename"), QStringLiteral("../../scripts.js")}
        << 2 << QString()
        << QStringLiteral("bdl2: --filename: topic file name '../../scripts.js' is not a single path component\n")
        << exampleTopics;
    QTest::newRow("set the file name ..")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"),
                QStringLiteral("--filename"), QStringLiteral("..")}
        << 2 << QString() << QStringLiteral("bdl2: --filename: topic file name '..' is not a single path component\n")
        << exampleTopics;
    QTest::newRow("set nothing")
        << unchanged() << topics + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2")} << 2
        << QString()
        << QStringLiteral("bdl2: topics set: nothing to change; name a field, such as --description TEXT\n")
        << exampleTopics;
    QTest::newRow("unknown action") << unchanged()
                                    << topics + QStringList{QStringLiteral("1.1"), QStringLiteral("move")} << 2
                                    << QString()
                                    << QStringLiteral("bdl2: topics: unknown action 'move'; give add, remove or set\n")
                                    << exampleTopics;
    QTest::newRow("out of range") << unchanged()
                                  << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--start"),
                QStringLiteral("99999999999")}
                                  << 2 << QString()
                                  << QStringLiteral(
                                         "bdl2: --start: 99999999999 is out of range (-2147483648 to 2147483647)\n")
                                  << exampleTopics;
    // The topic to be removed is the broken one, and it is refused all the same: the file has to
    // be read as a whole before a change is made to it.
    QTest::newRow("a topics file that does not read")
        << writing(QStringLiteral("scripts/1.1/topics/topics.js"), "[{\"id\": 1}]")
        << topics + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:1: topic 1: no element with key: channel\n")
        << QString();
    // Saving would put U+FFFD in place of the byte, even though the edit is about another topic.
    // The message gives line and column so that the file can be mended by hand.
    QTest::newRow("invalid UTF-8 in the topics file")
        << editing(QStringLiteral("scripts/1.1/topics/topics.js"), "Quick quiz", "Quick \xffquiz")
        << topics + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:25:31: byte 0xff is not valid UTF-8, and saving "
                          "would replace it; bdl2 leaves the file as it is\n")
        << QString();
}

// A topics edit is checked whole before the file is replaced: a refused one
// leaves the topics file byte for byte as it was.
void tst_Bdl2::topicEdits()
{
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedTopics);
    const Fixture fixture;
    mutation(fixture.root());
    // The index is covered by runRow; the topics file needs a look of its own. It is read before
    // and after the second run, and in a row that fails the bytes must be equal.
    const QString topicsJs = topicsJsLocation(fixture.root(), QStringLiteral("1.1"));
    const QByteArray before = contentOf(topicsJs);
    fixture.run(arguments);
    if (exitCode != 0)
        QCOMPARE(contentOf(topicsJs), before);
    // Rows without a listing are those whose file does not read afterwards, or where the script
    // directory leads elsewhere.
    if (expectedTopics.isEmpty())
        return;
    const Run listed
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("topics"), QStringLiteral("1.1")});
    QCOMPARE(listed.err, QString());
    QCOMPARE(listed.out, expectedTopics);
    // Written as the library writes an array document, under the name it is read by.
    QVERIFY(contentOf(topicsJs).startsWith("globalThis.topicsJs = \n["));
}

// Members of a topic that bdl2 does not know, and topics an edit does not
// name, come through an edit unchanged.
void tst_Bdl2::topicEditsKeepWhatTheyDoNotName()
{
    const Fixture fixture;
    const QString topicsJs = topicsJsLocation(fixture.root(), QStringLiteral("1.1"));
    // The first topic has a member that bdl2 does not know, with a nested value; the second has
    // the older src in place of a filename. Both must come through an edit of the first topic's
    // description.
    const QJsonArray before = QJsonDocument::fromJson(
        R"([{"id": 1, "channel": 1, "description": "a", "type": 1, "start": 0, "duration": 5, "filter": null, "notes": [1, "x"]},
            {"id": 2, "channel": 1, "description": "b", "type": 1, "start": 5, "duration": 5, "filter": 3, "src": "s.mp4"}])")
                                  .array();
    QVERIFY(writeFile(topicsJs, "globalThis.topicsJs = " + QJsonDocument(before).toJson() + ";"));
    const Run run
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("topics"), QStringLiteral("1.1"),
            QStringLiteral("set"), QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("c")});
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QJsonArray expected = before;
    QJsonObject first = expected.at(0).toObject();
    first.insert(QLatin1String("description"), QLatin1String("c"));
    expected.replace(0, first);
    using ArrayDocument = JsParser<TarnUtils::JsonArray, QJsonArray>;
    // Read through the library and compared as JSON values, so spacing and the order of members do
    // not matter, while each value does.
    QCOMPARE(ArrayDocument::read(QStringLiteral("topicsJs"), topicsJs, true), expected);

    // A file name set is the topic's file: the older "src" goes, which would
    // name another, and the dry run says so.
    const QStringList setFile
        = {QStringLiteral("--root"), fixture.root(), QStringLiteral("topics"), QStringLiteral("1.1"),
            QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--filename"), QStringLiteral("t.mp4")};
    // The dry run names two changes, the new file name and the loss of src. The topic has no
    // filename yet, which is shown as null. Running it before the real one also shows that it left
    // the file alone, since the real run still has both changes to make.
    const Run dry = fixture.run(setFile + QStringList{QStringLiteral("--dry-run")});
    QCOMPARE(dry.out,
        QStringLiteral("would change filename of topic 2 from null to 't.mp4' in '%1'\n"
                       "would drop src of topic 2 ('s.mp4') in '%1'\n")
            .arg(topicsJs));
    QCOMPARE(fixture.run(setFile).exitCode, 0);
    QJsonObject second = expected.at(1).toObject();
    second.remove(QLatin1String("src"));
    second.insert(QLatin1String("filename"), QLatin1String("t.mp4"));
    // expected still has the description from the first edit, so the last comparison covers both
    // edits together.
    expected.replace(1, second);
    QCOMPARE(ArrayDocument::read(QStringLiteral("topicsJs"), topicsJs, true), expected);
}

void tst_Bdl2::dryRun_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedOut");
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // Adds --dry-run at the end of each command, so a row gives only the command itself. dryRun
    // takes the word out again for the real run.
    const auto row = [&](const char* name, const Mutation& mutation, const QStringList& words, int exitCode,
                         const QString& out) {
        QTest::newRow(name) << mutation << root + words + QStringList{QStringLiteral("--dry-run")} << exitCode << out;
    };
    const QStringList addWords = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("1"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")};

    row("init", removing(QStringLiteral("scripts")), {QStringLiteral("init")}, 0,
        QStringLiteral("would create '<root>/scripts/scripts.js'\n"));
    // A dry run meets the same obstacle as the real one and ends with the same code. It must not
    // promise to create what the real run would refuse to create.
    row("init where an index is", unchanged(), {QStringLiteral("init")}, 1, QString());
    row("add", unchanged(), addWords + QStringList{QStringLiteral("--custom-name"), QStringLiteral("n")}, 0,
        QStringLiteral("would add 1.1-n\n"));
    row("add --replace", unchanged(), addWords + QStringList{QStringLiteral("--replace")}, 0,
        QStringLiteral("would replace 1.1\n"));
    row("add an id there already", unchanged(), addWords, 1, QString());
    row("edit", unchanged(),
        {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N")}, 0,
        QStringLiteral("would change script name of 1.1 from 'Adding fractions' to 'N'\n"));
    // The given name equals the stored one, so there is nothing to change. dryRun treats this
    // beginning of the text as a case of its own, because the real run then writes nothing either.
    row("edit to the same", unchanged(),
        {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--exercise-name"), QStringLiteral("Fractions")},
        0, QStringLiteral("would leave 1.1 as it is\n"));
    // The steps are listed in order, the record first and then each file with its old and new
    // path. Without --move-files the files would be in the way, as the example has both.
    row("rename with files", unchanged(),
        {QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("x"),
            QStringLiteral("--move-files")},
        0,
        QStringLiteral("would rename 1.1 to 1.1-x\nwould move '<root>/scripts/1.1' to '<root>/scripts/1.1-x'\n"
                       "would move '<root>/scripts/1.1.tar.bz2' to '<root>/scripts/1.1-x.tar.bz2'\n"));
    row("rename onto a directory", makingDirectory(QStringLiteral("scripts/1.1-x")),
        {QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("x"),
            QStringLiteral("--move-files")},
        1, QString());
    row("remove with files", unchanged(),
        {QStringLiteral("remove"), QStringLiteral("1.2"), QStringLiteral("2.1-recap"), QStringLiteral("--with-files")},
        0,
        QStringLiteral(
            "would remove 1.2\nwould delete '<root>/scripts/1.2'\nwould delete '<root>/scripts/1.2.tar.bz2'\n"
            "would remove 2.1-recap\nwould delete '<root>/scripts/2.1-recap'\n"
            "would delete '<root>/scripts/2.1-recap.tar.bz2'\n"));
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
    // Written out because the hyphen for standard input is the last word here. The input has two
    // records, 1.1 and 3.3: the first is in the index and would be replaced, the second would be
    // added.
    QTest::newRow("import") << unchanged()
                            << root
            + QStringList{QStringLiteral("import"), QStringLiteral("--dry-run"), QStringLiteral("--replace"),
                QStringLiteral("-")}
                            << 0 << QStringLiteral("would replace 1.1\nwould add 3.3\n");
}

// A dry run writes nothing at all, and ends as the real run ends.
void tst_Bdl2::dryRun()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    RunOptions options;
    // Given to every row, though only import reads it. The first record has the id 1.1 and the
    // second 3.3.
    options.input = "[" + recordText(1)
        + R"(, {"createdAt": {"secsSinceEpoch": 5}, "exerciseId": 3, "exerciseName": "E", "scriptId": 3, "scriptName": "S"}])";

    const Fixture dry;
    mutation(dry.root());
    // Covers the directory above the root, so the home directory is included: a dry run must not
    // leave a file there either. The lock's files are not left out, so a dry run may not take the
    // lock by creating a file.
    const QMap<QString, QByteArray> before = treeOf(dry.dir());
    const Run run = dry.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(run.err, QString());
        QCOMPARE(run.out, QString(expectedOut).replace(rootMark, dry.root()));
    }
    QCOMPARE(treeOf(dry.dir()), before);

    const Fixture real;
    mutation(real.root());
    // The same command without the option, on a fresh fixture that had the same mutation. Both
    // exit codes must agree, whether the command succeeds or is refused.
    QStringList realArguments = arguments;
    realArguments.removeAll(QStringLiteral("--dry-run"));
    const Run realRun = real.run(realArguments, options);
    QCOMPARE(realRun.exitCode, exitCode);
    // A real run that leaves everything as it is says so on stderr.
    if (!expectedOut.startsWith(QLatin1String("would leave")))
        QCOMPARE(QString(realRun.err).replace(real.root(), rootMark), QString(run.err).replace(dry.root(), rootMark));
    // The real run changes what the dry run said it would.
    if (exitCode == 0 && !expectedOut.startsWith(QLatin1String("would leave")))
        QVERIFY(treeOf(real.dir()) != treeOf(dry.dir()));
}

void tst_Bdl2::writerJson_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The members of the document printed, and of the dry run's.
    QTest::addColumn<QStringList>("expectedKeys");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("expectedValue");

    // The path is relative because the root was given so. init is the one row with a root of its
    // own, as it needs a place where there is no index.
    QTest::newRow("init") << QStringList{QStringLiteral("init"), QStringLiteral("--root"), QStringLiteral("new")}
                          << QStringList{QStringLiteral("index")} << QStringLiteral("index")
                          << QJsonValue(QStringLiteral("new/scripts/scripts.js"));
    QTest::newRow("edit") << QStringList{QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"),
        QStringLiteral("N")}
                          << QStringList{QStringLiteral("createdAt"), QStringLiteral("exerciseId"),
                                 QStringLiteral("exerciseName"), QStringLiteral("id"), QStringLiteral("scriptId"),
                                 QStringLiteral("scriptName")}
                          << QStringLiteral("scriptName") << QJsonValue(QStringLiteral("N"));
    QTest::newRow("rename") << QStringList{QStringLiteral("rename"), QStringLiteral("1.1"),
        QStringLiteral("--custom-name"), QStringLiteral("x"), QStringLiteral("--keep-files")}
                            << QStringList{QStringLiteral("from"), QStringLiteral("moved"), QStringLiteral("record"),
                                   QStringLiteral("to")}
                            << QStringLiteral("to") << QJsonValue(QStringLiteral("1.1-x"));
    // All deleted paths are listed, script by script with the directory before its archive. They
    // are plain strings, so a program can go through them.
    QTest::newRow("remove") << QStringList{QStringLiteral("remove"), QStringLiteral("1.1"), QStringLiteral("1.2"),
        QStringLiteral("--with-files")}
                            << QStringList{QStringLiteral("deletedFiles"), QStringLiteral("removed")}
                            << QStringLiteral("deletedFiles")
                            << QJsonValue(QJsonArray{QStringLiteral("bindle/scripts/1.1"),
                                   QStringLiteral("bindle/scripts/1.1.tar.bz2"), QStringLiteral("bindle/scripts/1.2"),
                                   QStringLiteral("bindle/scripts/1.2.tar.bz2")});
    // The topic is printed whole and not just its id, so that what was removed can be put back
    // from the output. The missing file name is an empty text and the missing filter null.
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
void tst_Bdl2::writerJson()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedKeys);
    QFETCH(QString, member);
    QFETCH(QJsonValue, expectedValue);
    const Fixture fixture;
    QStringList words = QStringList{QStringLiteral("--json")} + arguments;
    if (!words.contains(QStringLiteral("--root")))
        words += QStringList{QStringLiteral("--root"), QStringLiteral("bindle")};
    // The dry run comes first, on the same fixture: it changes nothing, so the real run still
    // finds the state that the dry run described. The other way round, the second command would
    // find its work done.
    const Run dry = fixture.run(words + QStringList{QStringLiteral("--dry-run")});
    const Run run = fixture.run(words);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8()).object();
    // keys gives the names sorted, so the expected lists are in alphabetical order whatever order
    // bdl2 prints them in. A member too many fails as well.
    QCOMPARE(object.keys(), expectedKeys);
    QCOMPARE(object.value(member), expectedValue);
    QCOMPARE(dry.out, run.out);
}

void tst_Bdl2::writersKeepInvalidUtf8_data()
{
    addRunColumns();
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // The byte is in the exercise name of the third record, while most rows change another one.
    // The column: eight spaces, the name in its quotes, colon, space and quote make 25, 'Dec' goes
    // up to 28 and the byte is the 29th character.
    const Mutation invalid = editing(QStringLiteral("scripts/scripts.js"), "\"Decimals\"", "\"Dec\xe9mals\"");
    const QString err = QStringLiteral("bdl2: <root>/scripts/scripts.js:29:29: byte 0xe9 is not valid UTF-8, and "
                                       "saving would replace it; bdl2 leaves the file as it is\n");
    const auto row = [&](const char* name, const QStringList& words) {
        QTest::newRow(name) << invalid << root + words << 1 << QString() << err;
    };
    row("add",
        {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("5"), QStringLiteral("--exercise-name"),
            QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"), QStringLiteral("--script-name"),
            QStringLiteral("S")});
    row("edit", {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N")});
    // A dry run must refuse as the real one does, since it is meant to say how the real one ends.
    row("edit, dry run",
        {QStringLiteral("edit"), QStringLiteral("1.1"), QStringLiteral("--script-name"), QStringLiteral("N"),
            QStringLiteral("--dry-run")});
    row("rename",
        {QStringLiteral("rename"), QStringLiteral("1.1"), QStringLiteral("--custom-name"), QStringLiteral("x"),
            QStringLiteral("--move-files")});
    row("remove", {QStringLiteral("remove"), QStringLiteral("1.1")});
    row("import", {QStringLiteral("import"), QStringLiteral("-")});
}

// A writer refuses an index it cannot save without replacing bytes, and
// names the first of them.
void tst_Bdl2::writersKeepInvalidUtf8()
{
    RunOptions options;
    // An empty array, for the row with import, which then has nothing to add and still has to
    // refuse because the index as it is could not be saved. The other commands do not read it.
    options.input = "[]";
    runRow(options);
}

void tst_Bdl2::writersDropNothingUnasked_data()
{
    addRunColumns();
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // A further member in the third record. It is valid JSON and the index loads, but the record
    // form has no place for it, so a save would leave it out.
    const Mutation notes = editing(QStringLiteral("scripts/scripts.js"), "\"exerciseName\": \"Decimals\",",
        "\"exerciseName\": \"Decimals\", \"notes\": \"ask Frau K.\",");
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
    // The edit is about script 1.1 and the member belongs to 2.1-recap. The index is written
    // whole, so the refusal does not depend on which record is changed.
    QTest::newRow("edit of another record") << notes << root + edit << 1 << QString() << refused;
    QTest::newRow("edit, dry run") << notes << root + edit + dryRun << 1 << QString() << refused;
    QTest::newRow("rename of the record") << notes
                                          << root
            + QStringList{QStringLiteral("rename"), QStringLiteral("2.1-recap"), QStringLiteral("--custom-name"),
                QStringLiteral("x"), QStringLiteral("--keep-files")}
                                          << 1 << QString() << refused;
    QTest::newRow("rename, dry run") << notes
                                     << root
            + QStringList{QStringLiteral("rename"), QStringLiteral("2.1-recap"), QStringLiteral("--custom-name"),
                QStringLiteral("x"), QStringLiteral("--move-files"), QStringLiteral("--dry-run")}
                                     << 1 << QString() << refused;
    QTest::newRow("remove of another record")
        << notes << root + QStringList{QStringLiteral("remove"), QStringLiteral("1.1")} << 1 << QString() << refused;
    // Removing the record is the request itself, so what goes with it is not lost unasked and no
    // option is needed. The record is gone from the text to be saved, and with it the reason for
    // refusing.
    QTest::newRow("remove of the record drops it whole")
        << notes << root + QStringList{QStringLiteral("--quiet"), QStringLiteral("remove"), QStringLiteral("2.1-recap")}
        << 0 << QString() << QString();
    QTest::newRow("import") << both(notes, writing(QStringLiteral("records.json"), "[" + recordText(8) + "]"))
                            << root + QStringList{QStringLiteral("import"), rootMark + QStringLiteral("/records.json")}
                            << 1 << QString() << refused;
    // With the option the edit goes through, and the loss is reported on stderr, so that stdout
    // has the id alone. In the dry run that follows it is one of the planned changes and stands on
    // stdout.
    QTest::newRow("edit --drop-unknown") << notes << root + edit + dropUnknown << 0 << QStringLiteral("1.1\n")
                                         << QStringLiteral("bdl2: dropped 'notes' of script 2.1-recap\n");
    QTest::newRow("edit --drop-unknown, dry run")
        << notes << root + edit + dropUnknown + dryRun << 0
        << QStringLiteral("would drop 'notes' of script 2.1-recap\n"
                          "would change script name of 1.1 from 'Adding fractions' to 'N'\n")
        << QString();
}

// A save that would drop what the record form does not carry is refused,
// and names it, unless --drop-unknown allows it.
void tst_Bdl2::writersDropNothingUnasked()
{
    RunOptions options;
    options.input = "[]";
    runRow(options);
}

void tst_Bdl2::noChangeWritesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The file that must stay, inode and time too.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");
    const QString index = QStringLiteral("scripts/scripts.js");
    // The same values as script 1.1 has in the example, the time included. Without the time the
    // record would get a new one and would differ.
    const QStringList addSame = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("1"),
        QStringLiteral("--exercise-name"), QStringLiteral("Fractions"), QStringLiteral("--script-id"),
        QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("Adding fractions"),
        QStringLiteral("--created-at"), QStringLiteral("2026-03-02T09:15:00Z"), QStringLiteral("--replace")};
    const QStringList importSame = {QStringLiteral("import"), QStringLiteral("--replace"), QStringLiteral("-")};
    QTest::newRow("edit") << QStringList{QStringLiteral("edit"), QStringLiteral("1.1"),
        QStringLiteral("--exercise-name"), QStringLiteral("Fractions")}
                          << index << QStringLiteral("1.1\n")
                          << QStringLiteral("bdl2: script 1.1 is as given already; nothing was written\n");
    QTest::newRow("add --replace") << addSame << index << QStringLiteral("1.1\n")
                                   << QStringLiteral("bdl2: script 1.1 is in the index as given already; nothing "
                                                     "was written\n");
    QTest::newRow("add --replace, dry run") << addSame + QStringList{QStringLiteral("--dry-run")} << index
                                            << QStringLiteral("would leave 1.1 as it is\n") << QString();
    // The records come from a listing of the same index, so each is equal to what is stored. Their
    // ids are still printed, as they are after an import that writes.
    QTest::newRow("import --replace")
        << importSame << index << QStringLiteral("1.1\n1.2\n2.1-recap\n")
        << QStringLiteral("bdl2: the index holds these records as given already; nothing was written\n");
    QTest::newRow("import --replace, dry run")
        << importSame + QStringList{QStringLiteral("--dry-run")} << index
        << QStringLiteral("would leave 1.1 as it is\nwould leave 1.2 as it is\nwould leave 2.1-recap as it is\n")
        << QString();
    QTest::newRow("topics set") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("set"),
        QStringLiteral("3"), QStringLiteral("--description"), QStringLiteral("Quick quiz")}
                                << QStringLiteral("scripts/1.1/topics/topics.js") << QStringLiteral("3\n")
                                << QStringLiteral("bdl2: topic 3 is as given already; nothing was written\n");
}

// A change that changes nothing writes nothing: the file keeps its inode
// and its time, and the command says so.
void tst_Bdl2::noChangeWritesNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);
    const Fixture fixture;
    RunOptions options;
    // A listing made by bdl2 itself just before, which serves as input for the import rows. It
    // changes nothing, so the file is still the example's.
    options.input
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("list")})
              .out.toUtf8();
    const QString target = path(fixture.root(), file);
    {
        QFile old(target);
        QVERIFY(old.open(QIODevice::ReadWrite));
        // An old time, so that even a write within the same second would be seen: the file's time
        // would jump from 2001 to the present. Without it a quick test could compare two equal
        // times.
        QVERIFY(old.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
    }
    struct stat before
    {
    };
    // Asked of the system directly, because the inode number is needed. A save that puts a new
    // file in place of the old one changes the inode, and a write into the file changes the time;
    // both are compared below.
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &before), 0);
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments, options);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expectedOut);
    QCOMPARE(run.err, expectedErr);
    struct stat after
    {
    };
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mtime, before.st_mtime);
}

namespace {

// One record whose id holds a tab, and one whose id is that id as bdl2
// prints it: a backslash and a "t".
void addTwinIds(const QString& root)
{
    // The two members are named after the ids of their records, so the names differ as well. In
    // the file the one has a single backslash, a JSON escape for a tab, and the other a doubled
    // one.
    const QByteArray record = R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, )"
                              R"("exerciseId": 5, "exerciseName": "E", "scriptId": 1, "scriptName": "S", )";
    QByteArray index = contentOf(scriptsJsLocation(root));
    index.insert(index.indexOf('{') + 1,
        "\n    \"5.1-a\\tb\": " + record + R"("scriptCustomName": "a\tb"},)" + "\n    \"5.1-a\\\\tb\": " + record
            + R"("scriptCustomName": "a\\tb"},)");
    QVERIFY(writeFile(scriptsJsLocation(root), index));
}

} // namespace

void tst_Bdl2::oneRuleForIds_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("expectedErr");
    const QString ambiguous = QStringLiteral("bdl2: script id 5.1-a\\tb is ambiguous: give 5.1-a\\\\tb for the "
                                             "script of that exact text, or the exact text of script 5.1-a\\tb\n");
    const Mutation twins = addTwinIds;
    // The text that a user would copy from the output for the record with the tab. It is at the
    // same time the exact id of the other record, so either could be meant.
    const QString printedTwin = QStringLiteral("5.1-a\\tb");
    QTest::newRow("show, ambiguous") << twins << QStringList{QStringLiteral("show"), printedTwin} << ambiguous;
    QTest::newRow("topics, ambiguous") << twins << QStringList{QStringLiteral("topics"), printedTwin} << ambiguous;
    QTest::newRow("edit, ambiguous") << twins
                                     << QStringList{QStringLiteral("edit"), printedTwin,
                                            QStringLiteral("--script-name"), QStringLiteral("N")}
                                     << ambiguous;
    // A full copy of a script directory that has no record. Its topics file could be read, so only
    // the look into the index can refuse it.
    const Mutation stray = [](const QString& root) {
        QVERIFY(copyTree(scriptLocation(root, QStringLiteral("1.1")), scriptLocation(root, QStringLiteral("99.9"))));
    };
    QTest::newRow("topics of a stray directory")
        << stray << QStringList{QStringLiteral("topics"), QStringLiteral("99.9")}
        << QStringLiteral("bdl2: script 99.9 is not in the index\n");
    QTest::newRow("topics add in a stray directory")
        << stray
        << QStringList{QStringLiteral("topics"), QStringLiteral("99.9"), QStringLiteral("add"), QStringLiteral("--id"),
               QStringLiteral("9"), QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"),
               QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"),
               QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("d")}
        << QStringLiteral("bdl2: script 99.9 is not in the index\n");
}

// Every command that takes a script id resolves it by one rule, against
// the index: a text that is one id and another's printed form is refused
// alike, and a directory without a record is no script.
void tst_Bdl2::oneRuleForIds()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, words);
    QFETCH(QString, expectedErr);
    const Fixture fixture;
    mutation(fixture.root());
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + words);
    // Neither a reader nor a writer may print anything before it refuses. The message is compared
    // exactly, which makes it the same for each command.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, expectedErr);
}

void tst_Bdl2::writersReport_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedOut");
    const QStringList topicFields = {QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"),
        QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"),
        QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("d")};
    // The ids are printed in the order given, not in that of the index, and the repeated one only
    // once.
    QTest::newRow("remove") << QStringList{QStringLiteral("remove"), QStringLiteral("2.1-recap"), QStringLiteral("1.1"),
        QStringLiteral("1.1")}
                            << QStringLiteral("2.1-recap\n1.1\n");
    QTest::newRow("topics add") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"),
                                       QStringLiteral("--id"), QStringLiteral("9")}
            + topicFields << QStringLiteral("9\n");
    QTest::newRow("topics remove") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"),
        QStringLiteral("remove"), QStringLiteral("3"), QStringLiteral("1")}
                                   << QStringLiteral("3\n1\n");
    // The topic has a new id, and that is the one printed, as it is the one to use in the next
    // command.
    QTest::newRow("topics set, a new id") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1"),
        QStringLiteral("set"), QStringLiteral("3"), QStringLiteral("--id"), QStringLiteral("7")}
                                          << QStringLiteral("7\n");
}

// Every writer says what it did, one id a line, and --quiet silences it.
void tst_Bdl2::writersReport()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);
    const QStringList root = {QStringLiteral("--root"), rootMark};
    const Fixture fixture;
    const Run run = fixture.run(root + arguments);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expectedOut);
    // A second fixture, since the command has already been carried out on the first. Comparing the
    // two trees shows that --quiet changes what is printed and not what is done.
    const Fixture quiet;
    const Run quietRun = quiet.run(root + QStringList{QStringLiteral("--quiet")} + arguments);
    QCOMPARE(quietRun.exitCode, 0);
    QCOMPARE(quietRun.out, QString());
    QCOMPARE(treeOf(quiet.dir()), treeOf(fixture.dir()));
}

void tst_Bdl2::checkFixDryRun_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<int>("exitCode");
    const Mutation leftover = writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{");
    // The member's name no longer fits its record, so --fix has a reason to rewrite the index.
    // Together with the leftover file the rows cover both kinds of repair.
    const Mutation renamed = editing(QStringLiteral("scripts/scripts.js"), "\"1.2\": {", "\"zzz\": {");
    QTest::newRow("leftover and a member renamed")
        << both(leftover, renamed)
        << QStringLiteral(
               "would rewrite '<root>/scripts/scripts.js'\nwould remove '<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1'\n")
        << 0;
    // What cannot be repaired is printed as an ordinary finding after the planned steps, and it
    // alone turns the exit code into 1.
    QTest::newRow("and a page missing") << both(
        both(leftover, renamed), removing(QStringLiteral("scripts/1.1/index.html")))
                                        << QStringLiteral(
                                               "would rewrite '<root>/scripts/scripts.js'\n"
                                               "would remove '<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1'\n"
                                               "<root>/scripts/1.1/index.html: page of script 1.1 is missing\n")
                                        << 1;
    // A rewrite would replace the invalid byte: nothing rewrites it.
    QTest::newRow("renamed member in an index with invalid UTF-8")
        << both(renamed, editing(QStringLiteral("scripts/scripts.js"), "\"Decimals\"", "\"Dec\xe9mals\""))
        << QStringLiteral("<root>/scripts/scripts.js:29:29: invalid UTF-8 (byte 0xe9), which bdl2 shows as U+FFFD; "
                          "mend the file by hand\n"
                          "<root>/scripts/scripts.js:13: member 'zzz' holds the record of script 1.2; the next save "
                          "writes it as member '1.2'\n")
        << 1;
    // The rewrite drops what the record form does not carry, as check said.
    QTest::newRow("member the record form does not carry")
        << editing(QStringLiteral("scripts/scripts.js"), "\"exerciseName\": \"Decimals\",",
               "\"exerciseName\": \"Decimals\", \"notes\": \"x\",")
        << QStringLiteral("would rewrite '<root>/scripts/scripts.js'\n") << 0;
    // Without findings the dry run says the same as a plain check.
    QTest::newRow("clean") << unchanged() << QStringLiteral("no problems found\n") << 0;
}

// check --fix --dry-run says what --fix would do and changes nothing; its
// JSON is the document the real run prints, and plain check marks the same
// findings as repairable.
void tst_Bdl2::checkFixDryRun()
{
    QFETCH(Mutation, mutation);
    QFETCH(QString, expectedOut);
    QFETCH(int, exitCode);
    const Fixture fixture;
    mutation(fixture.root());
    const QStringList check = {QStringLiteral("--root"), fixture.root(), QStringLiteral("check")};
    const QMap<QString, QByteArray> before = treeOf(fixture.dir());
    const Run dry = fixture.run(check + QStringList{QStringLiteral("--fix"), QStringLiteral("--dry-run")});
    QCOMPARE(dry.err, QString());
    QCOMPARE(dry.out, QString(expectedOut).replace(rootMark, fixture.root()));
    QCOMPARE(dry.exitCode, exitCode);
    const Run dryJson = fixture.run(
        check + QStringList{QStringLiteral("--json"), QStringLiteral("--fix"), QStringLiteral("--dry-run")});
    // A plain check belongs to the runs that must change nothing, so the tree is compared after
    // all three and before the real repair. The order matters: the real run has to be the last.
    const Run plain = fixture.run(check);
    QCOMPARE(treeOf(fixture.dir()), before);
    const Run real = fixture.run(check + QStringList{QStringLiteral("--json"), QStringLiteral("--fix")});
    QCOMPARE(real.exitCode, exitCode);
    // The dry run's JSON must equal the real run's, with the outcome of each repair included,
    // although nothing has been done yet.
    QCOMPARE(dryJson.out, real.out);
    // Three counts must agree: the marks in the text of a plain check, the findings that JSON
    // calls fixable and those whose fixed is a text and not null. Thus whatever is promised is
    // repaired, and nothing beyond it.
    const int marked = int(plain.out.count(QStringLiteral(" (check --fix repairs this)\n")));
    QCOMPARE(marked, int(real.out.count(QStringLiteral("\"fixable\": true"))));
    QCOMPARE(marked, int(real.out.count(QStringLiteral("\"fixed\": \""))));
}

void tst_Bdl2::readersTakeTheServerBindle_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::newRow("list") << QStringList{QStringLiteral("list")};
    QTest::newRow("list --ids") << QStringList{QStringLiteral("list"), QStringLiteral("--ids")};
    QTest::newRow("topics") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1")};
    QTest::newRow("check") << QStringList{QStringLiteral("check")};
    // The JSON form is taken here, while the other rows use the plain one. The comparison needs
    // only that both runs use the same.
    QTest::newRow("show") << QStringList{QStringLiteral("--json"), QStringLiteral("show"), QStringLiteral("1.1")};
    QTest::newRow("paths") << QStringList{QStringLiteral("paths"), QStringLiteral("1.1")};
}

// --server names the upload directory as the root for every command that
// takes a bindle, as --root names it.
void tst_Bdl2::readersTakeTheServerBindle()
{
    QFETCH(QStringList, words);
    const Fixture fixture;
    const QString uploads = fixture.home() + QStringLiteral("/BDL2-Uploads");
    // The upload directory in the fixture's home is a link to the bindle, so both ways of naming
    // it read the same files without a copy.
    QVERIFY(QFile::link(fixture.root(), uploads));
    const Run server = fixture.run(words + QStringList{QStringLiteral("--server")});
    QCOMPARE(server.err, QString());
    QCOMPARE(server.exitCode, 0);
    // The root is given as the path of the link and not as the fixture's root, because paths are
    // printed as they were given. Only then can the two outputs be equal.
    const Run root = fixture.run(QStringList{QStringLiteral("--root"), uploads} + words);
    QCOMPARE(server.out, root.out);
    // Two empty outputs would be equal as well, so this makes sure that something was printed.
    QVERIFY(!server.out.isEmpty());
}

// A main function with a QCoreApplication and no GUI, which is enough for running processes and
// needs no display. The class with Q_OBJECT is defined in this source file, so the code that moc
// generates for it has to be included after the class.
QTEST_GUILESS_MAIN(tst_Bdl2)
#include "tst_bdl2.moc"
