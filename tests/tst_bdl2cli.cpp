// bdl2 as a command line: usage and help, the global options, the completion
// script, the exit status, output that cannot be written, and arguments in
// the locale's encoding.
#include "bdl2fixture.h"

#include <QtCore/QJsonObject>
#include <QtCore/QStandardPaths>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace Bdl2Test::Tool;

namespace {

// The completion script as bash runs it: the words of a command line, the
// one being completed last, and what it offers, each reply as bash would
// insert it; a reply that asks for no space after it ends in "<nospace>".
QStringList completions(const QStringList& words)
{
    // BDL2_SOURCE_DIR and BDL2_EXECUTABLE are string literals given at build time, joined here by
    // the compiler. The script under test is therefore the one in the source tree, not one that
    // happens to be installed.
    const QString script = QStringLiteral(BDL2_SOURCE_DIR "/cli/bdl2-completion.bash");
    QProcess bash;
    // After -c and its script, the first argument becomes $0 and the second $1. The shift drops
    // the script's path, so "$@" is the executable followed by words: for {"show", "1"} that makes
    // $# 3 and COMP_CWORD 2, the index of "1". The compopt builtin fails outside a running
    // completion, so a function stands in for it and records that it was called, whatever its
    // arguments. Both _bdl2 and this function must run in the same shell, or COMPREPLY and nospace
    // would be lost.
    bash.start(QStringLiteral("bash"),
        QStringList{QStringLiteral("-c"),
            QStringLiteral("compopt() { nospace='<nospace>'; }; source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
                           "COMP_CWORD=$(($# - 1)); _bdl2; "
                           "for reply in \"${COMPREPLY[@]}\"; do printf '%s%s\\n' \"$reply\" \"${nospace-}\"; done"),
            QStringLiteral("bash"), script, QStringLiteral(BDL2_EXECUTABLE)}
            + words);
    const bool finished = bash.waitForFinished(Timeouts::command());
    const QByteArray err = bash.readAllStandardError();
    // Text on stderr counts as a failure even when bash exits with 0, since a user would see it in
    // the middle of the line being typed. The failure comes back as a reply, not as an empty list,
    // because many rows expect no replies and would otherwise pass when bash broke.
    if (!finished || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0 || !err.isEmpty())
        return {QStringLiteral("<bash failed: %1>").arg(QString::fromUtf8(err))};
    // Each reply ends in a newline, so a plain split would leave an empty last element. No replies
    // at all give an empty list.
    return QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The words bash makes of a reply, as it reads the inserted text.
QStringList shellWords(const QString& reply)
{
    QProcess bash;
    // The eval parses the reply a second time as shell text, which resolves its quotes and
    // backslashes and would also run a command substitution left unescaped. The words come back
    // separated by NUL, the one character that a shell word cannot hold, so spaces, tabs and
    // newlines inside a word survive.
    bash.start(QStringLiteral("bash"),
        {QStringLiteral("-c"), QStringLiteral("eval \"set -- $1\"; printf '%s\\0' \"$@\""), QStringLiteral("bash"),
            reply});
    if (!bash.waitForFinished(30000) || bash.exitCode() != 0)
        return {QStringLiteral("<bash failed>")};
    // Each word is followed by a NUL, so the split ends in an empty piece: "a", NUL, "b", NUL
    // gives "a", "b" and "". That last piece is dropped, and a genuine empty word before it is
    // kept.
    QStringList words = QString::fromUtf8(bash.readAllStandardOutput()).split(QChar(0));
    words.removeLast();
    return words;
}

} // namespace

// Tests of the built executable, run as a separate process. Qt Test calls the slots in the order
// they are declared and pairs a test with its rows by name: usage() runs once for each row that
// usage_data() adds. Tests make their own Fixture, so a record added or removed in one row is not
// seen by the next.
class tst_Bdl2Cli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void usage_data();
    void usage();
    void help_data();
    void help();
    void logging_data();
    void logging();
    void quiet_data();
    void quiet();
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
    void mendedMessages_data();
    void mendedMessages();
    void closedPipe();
    void localeArguments_data();
    void localeArguments();
    void printedIdsReadBackInLocale_data();
    void printedIdsReadBackInLocale();
};

// Qt Test calls this once before the first test, and a failure reported here keeps the tests from
// running. The rows below count on the example's contents, such as its three records and their
// ids.
void tst_Bdl2Cli::initTestCase()
{
    verifyExample();
}

// Each row is a command line that must end with status 2, print nothing on stdout and give exactly
// this message on stderr.
void tst_Bdl2Cli::usage_data()
{
    // The columns have to exist before the first newRow, and the row lambda below must stream its
    // values in the same order and with the same types.
    addRunColumns();
    // rootMark is a placeholder for the fixture's directory. The rows are built before the test
    // makes its fixture, so the real path is not known yet.
    const QStringList root = {QStringLiteral("--root"), rootMark};
    // An add command that lacks its two ids. The rows below append them, one of them missing or
    // malformed, so the message can be about that one fault alone.
    const QStringList add = root
        + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-name"), QStringLiteral("E"),
            QStringLiteral("--script-name"), QStringLiteral("S")};
    const auto row = [](const char* name, const QStringList& arguments, const char* err) {
        QTest::newRow(name) << unchanged() << arguments << 2 << QString() << QString::fromUtf8(err);
    };
    row("no command", root, "bdl2: no command given; 'bdl2 --help' lists the commands\n");
    row("unknown command", root + QStringList{QStringLiteral("frob")},
        "bdl2: unknown command 'frob'; 'bdl2 --help' lists the commands\n");
    // 'lst' is one letter short of 'list' and gets a suggestion, while 'frob' above resembles no
    // command and gets none.
    row("mistyped command", root + QStringList{QStringLiteral("lst")},
        "bdl2: unknown command 'lst'; did you mean 'list'? 'bdl2 --help' lists the commands\n");
    // The command word names the context of the message even though the unknown option stands
    // before it. Without a command, as in the next row, the message has no such prefix.
    row("unknown global option", {QStringLiteral("--frob"), QStringLiteral("list")},
        "bdl2: list: Unknown option 'frob'.\n");
    row("unknown option without a command", {QStringLiteral("--frob")}, "bdl2: Unknown option 'frob'.\n");
    // One option stands before the command and the other after it, so the conflict has to be found
    // across both places.
    row("quiet and verbose",
        root + QStringList{QStringLiteral("--quiet"), QStringLiteral("list"), QStringLiteral("--verbose")},
        "bdl2: --quiet and --verbose exclude each other\n");
    row("options of an unknown command", {QStringLiteral("--options"), QStringLiteral("frob")},
        "bdl2: unknown command 'frob'; 'bdl2 --help' lists the commands\n");
    row("unknown command option", root + QStringList{QStringLiteral("list"), QStringLiteral("--frob")},
        "bdl2: list: Unknown option 'frob'.\n");
    // A missing value and an empty one are separate mistakes with separate messages: here --root
    // is the last word, in the next row an empty string follows it.
    row("root without value", {QStringLiteral("--root")}, "bdl2: Missing value after '--root'.\n");
    row("empty root", {QStringLiteral("--root"), QString(), QStringLiteral("init")},
        "bdl2: --root is empty; give a directory, such as . for the current one\n");
    row("wait not a number",
        root + QStringList{QStringLiteral("--wait"), QStringLiteral("soon"), QStringLiteral("list")},
        "bdl2: --wait: 'soon' is not a number of seconds\n");
    // The -1 has to be taken as the value of --wait, not as an option of its own, for the message
    // to quote it.
    row("negative wait", root + QStringList{QStringLiteral("list"), QStringLiteral("--wait"), QStringLiteral("-1")},
        "bdl2: --wait: '-1' is not a number of seconds\n");
    row("show without id", root + QStringList{QStringLiteral("show")},
        "bdl2: show: wrong number of arguments (usage: bdl2 [global options] show [options] SCRIPT-ID)\n");
    row("list with an argument", root + QStringList{QStringLiteral("list"), QStringLiteral("1.1")},
        "bdl2: list: wrong number of arguments (usage: bdl2 [global options] list [options])\n");
    // The message repeats the command's usage line, where the nested brackets say that a topic
    // file can be given only after a script id.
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
    // Zero is a number but no valid id, so the message gives the range instead of "is not a
    // number". The upper end, 2147483647, is the largest 32-bit signed int.
    row("add with exercise id 0",
        add
            + QStringList{QStringLiteral("--exercise-id"), QStringLiteral("0"), QStringLiteral("--script-id"),
                QStringLiteral("3")},
        "bdl2: --exercise-id: 0 is out of range (1 to 2147483647)\n");
    // 99999999999 does not fit a 32-bit int. It must still be reported as out of range with its
    // digits intact, neither wrapped to another id nor called not a number.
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
    // Built from root and not from add, because add already carries --script-name, the option that
    // has to be missing here.
    row("add without script name",
        root
            + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("1"),
                QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
                QStringLiteral("3")},
        "bdl2: missing option --script-name\n");
}

void tst_Bdl2Cli::usage()
{
    runRow();
}

// Each expected word is a piece of the output, or with a leading "!" a piece that must be absent.
// In the --options listings a line holds an option, then a tab and the name of its value if it
// takes one. The newlines around "--replace" therefore prove that it takes none, and the tab in
// "--exercise-id\tN" that it does.
void tst_Bdl2Cli::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expectedWords");

    // The names come from commandNames(), so a command on that list which the help leaves out
    // fails this row.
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
    // An empty value after the equals sign asks for the global options, where a command's name
    // would ask for that command's.
    QTest::newRow("--options=") << QStringList{QStringLiteral("--options=")}
                                << QStringList{QStringLiteral("--root\tDIR\n"), QStringLiteral("\n--version\n")};
    // One line for each argument: its name, a tab, then the fixed words it accepts, separated by
    // spaces. SCRIPT-ID and TOPIC-ID... have no fixed words, so nothing follows their tab.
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
    // The first usage line is the general one and the second belongs to a single command, so
    // --help-all has to hold both the overall help and that of the commands.
    QTest::newRow("--help-all") << QStringList{QStringLiteral("--help-all")}
                                << QStringList{QStringLiteral("Usage: bdl2 [global options] COMMAND"),
                                       QStringLiteral("Usage: bdl2 [global options] check [options]\n"),
                                       QStringLiteral("--fix"), QStringLiteral("--exercise-id <N>")};
    // The newline directly after the version means that nothing may follow it on its line.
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

// The help is compared by pieces and not as a whole, so descriptions can be reworded without
// touching the rows, as long as the listed pieces stay.
void tst_Bdl2Cli::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedWords);

    const Fixture fixture;
    const Run run = fixture.run(arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QString());
    // A word that starts with "!" must not be there.
    for (const QString& word : expectedWords) {
        if (word.startsWith(QLatin1Char('!')))
            QVERIFY2(!run.out.contains(word.mid(1)), qPrintable(word));
        else
            QVERIFY2(run.out.contains(word), qPrintable(word));
    }
}

// What goes to stderr beside errors: nothing by default and under --quiet,
// bdl2's own account of what it does under --verbose, and the library's
// trace only under --debug. stdout stays the same throughout.
void tst_Bdl2Cli::logging_data()
{
    // The option has a column of its own so that the test can run the same arguments with and
    // without it. The expected lines are beginnings of lines, and an empty list means that stderr
    // must be empty.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("expectedLines");

    const QStringList list = {QStringLiteral("--root"), rootMark, QStringLiteral("list")};
    const QStringList check = {QStringLiteral("--root"), rootMark, QStringLiteral("check")};
    // The creation time is fixed because add runs in two fixtures whose outputs are compared. A
    // time taken from the clock could differ between them.
    const QStringList add = {QStringLiteral("--root"), rootMark, QStringLiteral("add"), QStringLiteral("--exercise-id"),
        QStringLiteral("3"), QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
        QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--created-at"),
        QStringLiteral("2026-01-01T00:00:00Z")};
    // Cut off before the measured part, which changes from run to run. The test compares
    // beginnings of lines, so the rest of the line is free.
    const QString read = QStringLiteral("bdl2: read <root>/scripts/scripts.js: 3 records in ");
    const QString trace
        = QStringLiteral("JsParser: file \"<root>/scripts/scripts.js\" ######################## content:");

    QTest::newRow("list") << list << QString() << QStringList();
    QTest::newRow("--quiet list") << list << QStringLiteral("--quiet") << QStringList();
    QTest::newRow("--verbose list") << list << QStringLiteral("--verbose") << QStringList{read};
    QTest::newRow("--verbose check") << check << QStringLiteral("--verbose") << QStringList{read};
    // A writer has two things to tell, in the order they happen: taking the lock and reading the
    // index, then saving it. Both lines stop before their variable part.
    QTest::newRow("--verbose add") << add << QStringLiteral("--verbose")
                                   << QStringList{
                                          QStringLiteral("bdl2: took the lock of <root>/scripts/scripts.js and read 3 "
                                                         "records after "),
                                          QStringLiteral("bdl2: saved <root>/scripts/scripts.js: ")};
    QTest::newRow("--debug list") << list << QStringLiteral("--debug")
                                  << QStringList{trace, QStringLiteral("adding \"1.1\""),
                                         QStringLiteral("adding \"1.2\""), QStringLiteral("adding \"2.1-recap\"")};
    QTest::newRow("--debug check") << check << QStringLiteral("--debug") << QStringList{trace};
}

void tst_Bdl2Cli::logging()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, option);
    QFETCH(QStringList, expectedLines);

    // Two fixtures, because add changes the index: a second run in the same one would start from
    // four records instead of three.
    const Fixture plain;
    const Fixture fixture;
    const Run expected = plain.run(arguments);
    // The option goes after the command and its arguments, so these rows also show that it is
    // accepted in that place.
    const Run run = fixture.run(option.isEmpty() ? arguments : arguments + QStringList{option});
    QCOMPARE(run.exitCode, expected.exitCode);
    // The two fixtures lie in different directories. The path of the first is replaced by that of
    // the second before comparing, as output that names the root would differ otherwise.
    QCOMPARE(run.out, QString(expected.out).replace(plain.root(), fixture.root()));
    if (expectedLines.isEmpty()) {
        QCOMPARE(run.err, QString());
        return;
    }
    const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Taken by value, since the placeholder is replaced in the copy. The loop asks that each
    // expected beginning is found on some line; it does not check the order of the lines or refuse
    // additional ones.
    for (QString line : expectedLines) {
        line.replace(rootMark, fixture.root());
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& each) { return each.startsWith(line); }),
            qPrintable(line + QStringLiteral(" in:\n") + run.err));
    }
    // The loop above tolerates extra lines, so the library's trace has to be ruled out separately
    // for --verbose.
    if (option == QLatin1String("--verbose"))
        QVERIFY2(!run.err.contains(QLatin1String("JsParser")), qPrintable(run.err));
}

// --quiet leaves out what a writer reports; what a reader was asked for stays.
void tst_Bdl2Cli::quiet_data()
{
    // printed is false for the commands that change the index and true for those that show it. The
    // --json row makes sure that a report in JSON is left out just like one in plain text.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("printed");

    const QStringList add = {QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    QTest::newRow("add") << add << false;
    QTest::newRow("--json add") << QStringList{QStringLiteral("--json")} + add << false;
    QTest::newRow("list") << QStringList{QStringLiteral("list")} << true;
    QTest::newRow("show") << QStringList{QStringLiteral("show"), QStringLiteral("1.1")} << true;
}

void tst_Bdl2Cli::quiet()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, printed);

    const Fixture fixture;
    const QStringList root = {QStringLiteral("--root"), rootMark};
    const Run quiet = fixture.run(root + QStringList{QStringLiteral("--quiet")} + arguments);
    QCOMPARE(quiet.exitCode, 0);
    QCOMPARE(quiet.err, QString());
    // A writer succeeds without a word on either stream.
    if (!printed) {
        QCOMPARE(quiet.out, QString());
        return;
    }
    QVERIFY(!quiet.out.isEmpty());
    // The second run uses the same fixture without --quiet. That works because the rows that get
    // this far are list and show, which leave the index as it is.
    QCOMPARE(quiet.out, fixture.run(root + arguments).out);
}

// An entry without an equals sign, "HOME", removes the variable from the environment, while
// "HOME=" sets it to an empty string. bdl2 has to treat both alike.
void tst_Bdl2Cli::environment_data()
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
    QTest::newRow("HOME empty") << QStringList{QStringLiteral("HOME=")} << QStringList{QStringLiteral("init")} << 2
                                << noRoot;
    // With --root given, HOME is not needed to find the index. The paths row after it shows the
    // exception: that command reports directories which depend on HOME, so it fails even with a
    // root.
    QTest::newRow("HOME unset, --root given")
        << QStringList{QStringLiteral("HOME")} << root + QStringList{QStringLiteral("list")} << 0 << QString();
    QTest::newRow("HOME unset, paths")
        << QStringList{QStringLiteral("HOME")} << root + QStringList{QStringLiteral("paths")} << 2
        << QStringLiteral("bdl2: HOME is unset or empty, so localBdlDir and serverBdlDir have no place; set HOME\n");

    // Central European time, as a rule that needs no time zone database:
    // 02:00 to 03:00 is skipped on 29 March 2026, and 02:00 to 03:00 comes
    // twice on 25 October 2026.
    const QStringList europe = {QStringLiteral("TZ=CET-1CEST,M3.5.0,M10.5.0/3")};
    // Ends in --created-at, so each row appends just the time that is to be read.
    const QStringList add = root
        + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
            QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
            QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--created-at")};
    // In the TZ rule CET is one hour ahead of UTC, written as -1, and M3.5.0 is the last Sunday of
    // March, when the change comes at 02:00 by default. The clock goes from 01:59:59 to 03:00:00,
    // so 02:30 names no moment at all.
    QTest::newRow("created in the gap")
        << europe << add + QStringList{QStringLiteral("2026-03-29T02:30:00")} << 2
        << QStringLiteral("bdl2: --created-at: '2026-03-29T02:30:00' is not a local time: it falls in a gap, where "
                          "the clocks skip forward (daylight saving time); give it with an offset, such as +01:00\n");
    // M10.5.0/3 is the last Sunday of October at 03:00. The clock shows 02:30 once at +02:00,
    // which is 00:30 UTC, and again at +01:00, which is 01:30 UTC. Picking one silently could
    // store a time an hour off, so the command refuses.
    QTest::newRow("created in the overlap")
        << europe << add + QStringList{QStringLiteral("2026-10-25T02:30:00")} << 2
        << QStringLiteral("bdl2: --created-at: '2026-10-25T02:30:00' is two local times: the clocks go back over it "
                          "(daylight saving time); give it with its offset, +02:00 or +01:00\n");
    // 03:00:00 is the first local time after the gap, so this row fixes the gap's upper end as not
    // belonging to it.
    QTest::newRow("created after the gap")
        << europe << add + QStringList{QStringLiteral("2026-03-29T03:00:00")} << 0 << QString();
    // The same clock time as in the overlap row, but the offset leaves a single moment, the later
    // one, and the time is accepted.
    QTest::newRow("created in the overlap, with its offset")
        << europe << add + QStringList{QStringLiteral("2026-10-25T02:30:00+01:00")} << 0 << QString();
}

// What the environment decides: where the default root is, and which local
// times exist.
void tst_Bdl2Cli::environment()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    // Read before the command runs, so that a refused command can be shown to have changed
    // nothing.
    const QByteArray indexBefore = contentOf(fixture.index());
    RunOptions options;
    options.environment = environment;
    const Run run = fixture.run(arguments, options);
    QCOMPARE(run.err, expectedErr);
    QCOMPARE(run.exitCode, exitCode);
    // The rows that succeed are checked by their status and empty stderr alone; their output and
    // the new index differ by command.
    if (exitCode != 0) {
        QCOMPARE(run.out, QString());
        QCOMPARE(contentOf(fixture.index()), indexBefore);
    }
}

// stderrFull picks the stream that cannot be written: stderr if true, otherwise stdout. The help
// and version rows are there because output printed without touching an index can fail in the same
// way.
void tst_Bdl2Cli::outputErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("stderrFull");
    QTest::addColumn<int>("exitCode");

    const QStringList root = {QStringLiteral("--root"), rootMark};
    QTest::newRow("list") << root + QStringList{QStringLiteral("list")} << false << 1;
    QTest::newRow("--json list") << root + QStringList{QStringLiteral("--json"), QStringLiteral("list")} << false << 1;
    QTest::newRow("paths") << root + QStringList{QStringLiteral("paths")} << false << 1;
    QTest::newRow("check, clean") << root + QStringList{QStringLiteral("check")} << false << 1;
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << false << 1;
    QTest::newRow("add --help") << QStringList{QStringLiteral("add"), QStringLiteral("--help")} << false << 1;
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << false << 1;
    // stdout can be written here, yet the command fails with 1, because the account that --verbose
    // asks for is lost.
    QTest::newRow("--verbose list, stderr full")
        << root + QStringList{QStringLiteral("--verbose"), QStringLiteral("list")} << true << 1;
    // The usage error keeps its status 2 although its message cannot be written. The write error
    // must not turn it into 1.
    QTest::newRow("usage error, stderr full") << QStringList{QStringLiteral("frob")} << true << 2;
}

// Output that cannot be written fails the command, with the reason where
// stderr can still carry it.
void tst_Bdl2Cli::outputErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, stderrFull);
    QFETCH(int, exitCode);

    const QString full = QStringLiteral("/dev/full");
    // /dev/full is a device on which each write fails for lack of space, which gives the error
    // without filling a disk. Systems that lack it skip the test.
    if (!QFileInfo(full).isWritable())
        QSKIP("no writable /dev/full here");
    const Fixture fixture;
    RunOptions options;
    (stderrFull ? options.stderrFile : options.stdoutFile) = full;
    const Run run = fixture.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    // With stderr full there is no message to read, so those rows rest on the exit status. In the
    // others, the text after the last colon is the system's own for a full device.
    if (!stderrFull)
        QCOMPARE(run.err, QStringLiteral("bdl2: cannot write to standard output: No space left on device\n"));
}

// words leaves out the program's name, which completions() puts in front, and its last element is
// the word under the cursor. An empty string there means that nothing has been typed yet. The
// expected replies are compared in order, not as a set.
void tst_Bdl2Cli::completion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("expected");

    const QStringList root = {QStringLiteral("--root"), rootMark};
    QTest::newRow("commands") << QStringList{QString()} << commandNames();
    QTest::newRow("commands after a global option")
        << root + QStringList{QStringLiteral("i")} << QStringList{QStringLiteral("init"), QStringLiteral("import")};
    // Bash passes --root=DIR as one word where the equals sign does not break words. It must count
    // as an option, so that the next word is still completed as the command.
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
    // The value of --exercise-name is free text, so nothing is offered, and in particular not the
    // options of add.
    QTest::newRow("nothing for an option's value")
        << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-name"), QString()} << QStringList();
    QTest::newRow("script ids") << root + QStringList{QStringLiteral("show"), QString()} << exampleIds;
    // The ids offered come from the topics of script 1.1 in the fixture, so the completion has to
    // find the root and the script id among the words before it.
    QTest::newRow("topic ids for set") << root
            + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("set"), QString()}
                                       << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    // The 3 is already on the line and the 2 is being typed, so further ids after the first are
    // completed as well.
    QTest::newRow("topic ids for remove, after one") << root
            + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("remove"),
                QStringLiteral("3"), QStringLiteral("2")}
                                                     << QStringList{QStringLiteral("2")};
    QTest::newRow("no topic ids for add")
        << root + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QStringLiteral("add"), QString()}
        << QStringList();
    // "--id" is a prefix of both --ids and --id-json, but list accepts no id, so the second is not
    // offered.
    QTest::newRow("no --id-json where no id is taken")
        << QStringList{QStringLiteral("list"), QStringLiteral("--id")} << QStringList{QStringLiteral("--ids")};
    // The root comes after the command here. The ids must still be looked up there and not in the
    // default root, where 2.1-recap need not exist.
    QTest::newRow("script ids, root after the command")
        << QStringList{QStringLiteral("remove"), QStringLiteral("--root"), rootMark, QStringLiteral("2")}
        << QStringList{QStringLiteral("2.1-recap")};
    // By default bash breaks words at the equals sign, so --root=DIR arrives as three words. The
    // completion has to join them again, or it would take "=" for the root and DIR for the
    // command.
    QTest::newRow("script ids, --root=DIR split by bash") << QStringList{QStringLiteral("--root"), QStringLiteral("="),
        rootMark, QStringLiteral("show"), QStringLiteral("2")}
                                                          << QStringList{QStringLiteral("2.1-recap")};
    // The 5 belongs to --wait. A completion that did not know which options take a value would
    // take it for the command and offer no ids.
    QTest::newRow("script ids after a value option") << QStringList{QStringLiteral("--wait"), QStringLiteral("5"),
        QStringLiteral("--root=") + rootMark, QStringLiteral("show"), QStringLiteral("1")}
                                                     << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")};
    QTest::newRow("nothing after the script id")
        << root + QStringList{QStringLiteral("show"), QStringLiteral("1.1"), QString()} << QStringList();
    QTest::newRow("topic actions after the script id")
        << root + QStringList{QStringLiteral("topics"), QStringLiteral("1.1"), QString()}
        << QStringList{QStringLiteral("add"), QStringLiteral("remove"), QStringLiteral("set")};
    // Unlike show, remove goes on accepting ids, so the second one is completed like the first.
    QTest::newRow("remove takes several ids")
        << root + QStringList{QStringLiteral("remove"), QStringLiteral("1.1"), QStringLiteral("2")}
        << QStringList{QStringLiteral("2.1-recap")};
    // The option between the ids does not count as an argument. 1.1 is offered again although it
    // is already on the line: ids given earlier are not filtered out.
    QTest::newRow("several ids, an option between them") << root
            + QStringList{QStringLiteral("remove"), QStringLiteral("1.1"), QStringLiteral("--with-files"),
                QStringLiteral("1.")} << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")};
    QTest::newRow("script ids for rename") << root + QStringList{QStringLiteral("rename"), QStringLiteral("2")}
                                           << QStringList{QStringLiteral("2.1-recap")};
    // The lookup fails here, and completions() treats any text on stderr as a failure. The row
    // thus asks for both no replies and no error message.
    QTest::newRow("no ids where the index does not load")
        << QStringList{QStringLiteral("--root"), rootMark + QStringLiteral("/none"), QStringLiteral("show"), QString()}
        << QStringList();
    // A directory is completed with a slash and without a space after it, so that the user can go
    // on typing a path below it.
    QTest::newRow("directories for --root DIR") << QStringList{QStringLiteral("--root"),
        rootMark + QStringLiteral("/scr")} << QStringList{rootMark + QStringLiteral("/scripts/<nospace>")};
    // When the word was not split, the reply has to repeat the --root= in front, because bash
    // replaces the whole word.
    QTest::newRow("directories for --root=DIR")
        << QStringList{QStringLiteral("--root=") + rootMark + QStringLiteral("/scr")}
        << QStringList{QStringLiteral("--root=") + rootMark + QStringLiteral("/scripts/<nospace>")};
    // When bash has split the word, it replaces just the part after the equals sign. A reply that
    // repeated --root= would double it on the line.
    QTest::newRow("directories for --root=DIR split by bash")
        << QStringList{QStringLiteral("--root"), QStringLiteral("="), rootMark + QStringLiteral("/scr")}
        << QStringList{rootMark + QStringLiteral("/scripts/<nospace>")};
}

void tst_Bdl2Cli::completion()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    // The placeholder is replaced on both sides, since the directory rows expect the fixture's
    // path in the replies.
    QCOMPARE(completions(substituted(words, fixture.root())), substituted(expected, fixture.root()));
}

// typed is the last word as it stands on the command line, with its quotes and backslashes still
// in it, and an open quote is not closed yet. The ids all start with 9.1-, followed by customName.
void tst_Bdl2Cli::completionOfAwkwardIds_data()
{
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("typed");

    QTest::newRow("space") << QStringLiteral("with space") << QStringLiteral("9.1-with");
    QTest::newRow("space, typed escaped") << QStringLiteral("with space") << QStringLiteral("9.1-with\\ s");
    QTest::newRow("space, typed in quotes") << QStringLiteral("with space") << QStringLiteral("'9.1-with s");
    QTest::newRow("single quote") << QStringLiteral("it's") << QStringLiteral("9.1-it");
    QTest::newRow("one double quote") << QStringLiteral("say \"hi") << QStringLiteral("9.1-s");
    QTest::newRow("backslash") << QStringLiteral("back\\slash") << QStringLiteral("9.1-b");
    QTest::newRow("tab") << QStringLiteral("tab\there") << QStringLiteral("9.1-t");
    // Inserted without escaping, this name would run a command as soon as the line is executed.
    // The check through shellWords() would then see the command's output instead of the name.
    QTest::newRow("dollar and backquote") << QStringLiteral("$(echo x)`y`") << QStringLiteral("9.1-");
    QTest::newRow("non-ASCII") << QStringLiteral("Grüße 漢字") << QStringLiteral("9.1-G");
    // The typed star must match just the star in the id and must not act as a pattern, nor may the
    // reply be expanded to file names.
    QTest::newRow("glob characters") << QStringLiteral("*?[a]") << QStringLiteral("9.1-*");
    QTest::newRow("space, typed in double quotes") << QStringLiteral("mit Leerzeichen") << QStringLiteral("\"9.1-mit");
    QTest::newRow("single quote, typed in single quotes") << QStringLiteral("it's") << QStringLiteral("'9.1-it");
    QTest::newRow("double quote, typed in double quotes") << QStringLiteral("say \"hi") << QStringLiteral("\"9.1-say");
    // Inside double quotes the dollar, the backquote and the backslash keep their meaning and need
    // a backslash each. The name also ends in a backslash, which would otherwise escape the
    // closing quote.
    QTest::newRow("dollar, backquote and backslash, typed in double quotes")
        << QStringLiteral("$(echo x)`y`\\") << QStringLiteral("\"9.1-$");
}

// An id completes to one shell word that bdl2 takes back: inserted into a
// command line, it names the record, and one double quote in an id does not
// swallow the ids after it.
void tst_Bdl2Cli::completionOfAwkwardIds()
{
    QFETCH(QString, customName);
    QFETCH(QString, typed);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    // An example record serves as the base, so the fields that this test does not care about are
    // valid. Exercise id 9 keeps its id apart from those of the example.
    QJsonObject record = QJsonDocument::fromJson(recordText(1)).object();
    record.insert(QLatin1String("exerciseId"), 9);
    record.insert(QLatin1String("scriptCustomName"), customName);
    const QByteArray awkward = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // writing() returns a mutation, which is applied to the fixture at once. The key "9.1-a"
    // differs from the id that is expected later, which is built from the record's fields. The
    // second record is changed by text replacement, which depends on the exact spacing in
    // recordText(): if nothing matched, its id would not become 9.2.
    writing(QStringLiteral("scripts/scripts.js"),
        indexText({{"9.1-a", awkward}, {"9.2", recordText(2).replace("\"exerciseId\": 1", "\"exerciseId\": 9")}}))(
        fixture.root());

    const QStringList replies = completions({QStringLiteral("--root"), fixture.root(), QStringLiteral("show"), typed});
    // 9.2 does not begin with what was typed, so one reply is left. An id cut at its space or
    // newline would show up as more than one.
    QCOMPARE(replies.size(), 1);
    // In an open quote readline replaces what follows the quote and closes
    // it after the one match.
    const QString quote
        = typed.startsWith(QLatin1Char('\'')) || typed.startsWith(QLatin1Char('"')) ? typed.left(1) : QString();
    // Puts together what the line would hold after completion. For the typed '9.1-with s the quote
    // is ' and a reply of 9.1-with space becomes '9.1-with space', a single word. Without an open
    // quote the reply has to bring its own escaping.
    const QStringList words = shellWords(quote + replies.first() + quote);
    QCOMPARE(words.size(), 1);
    // The word goes to bdl2 as an argument of its own, with no shell in between, so it has to be
    // the exact id by now. --json gives that id back in a form that can be compared without
    // knowing the layout of the plain output.
    const Run show = fixture.run(
        {QStringLiteral("--root"), rootMark, QStringLiteral("--json"), QStringLiteral("show"), words.first()});
    QCOMPARE(show.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(show.out.toUtf8()).object().value(QLatin1String("id")).toString(),
        QStringLiteral("9.1-") + customName);
    // With nothing typed both records are offered. That 9.2 comes back whole shows that a quote or
    // backslash in the id before it did not run on into it.
    const QStringList all = completions({QStringLiteral("--root"), fixture.root(), QStringLiteral("show"), QString()});
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.last(), QStringLiteral("9.2"));
}

void tst_Bdl2Cli::completionOptions_data()
{
    QTest::addColumn<QString>("command");
    for (const QString& command : commandNames())
        QTest::newRow(qPrintable(command)) << command;
}

// The completion offers every option that a command's help lists.
void tst_Bdl2Cli::completionOptions()
{
    QFETCH(QString, command);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    const Run help = fixture.run({command, QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    // Matches a help line that begins with spaces, an optional short form and then the long
    // option, which is captured: "  -h, --help  Text" gives --help. Multiline mode lets ^ match at
    // each line, so an option mentioned within a description is not taken for a listed one.
    static const QRegularExpression option(
        QStringLiteral("^ +(?:-\\w, )?(--[\\w-]+)"), QRegularExpression::MultilineOption);
    QStringList listed;
    for (auto it = option.globalMatch(help.out); it.hasNext();)
        listed << it.next().captured(1);
    // Guards the comparison below: if the help's layout changed and the pattern matched nothing,
    // an equally empty completion would pass.
    QVERIFY(listed.contains(QStringLiteral("--root")));
    QStringList offered = completions({command, QStringLiteral("--")});
    listed.sort();
    offered.sort();
    // Sorted first, because the help and the completion may use different orders. Equality works
    // both ways, so the completion may not offer an option that the help leaves out, nor offer one
    // twice.
    QCOMPARE(offered, listed);
}

// The rows that import read from standard input, which the messages call <stdin>; the others break
// a file of the fixture through their mutation or ask for an id that does not exist.
void tst_Bdl2Cli::mendedMessages_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expectedErr");

    const QStringList import = {QStringLiteral("import"), QStringLiteral("-")};
    // time and names are pieces of a record without braces. Each import row joins them with its
    // own exerciseId, or leaves a piece out, so the record has the one fault that the message
    // names.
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
    // 2.5 is a JSON number, so the message differs from that for text. It must not be cut to 2,
    // which would file the record under another exercise.
    QTest::newRow("exercise id not whole")
        << unchanged() << import << "[{" + time + R"(, "exerciseId": 2.5, )" + names + "}]"
        << QStringLiteral("bdl2: <stdin>:1: record 1: \"exerciseId\" is 2.5, not a whole number\n");
    // Spells out the fields that names holds in the other rows, because scriptName has to be empty
    // here.
    QTest::newRow("script name empty") << unchanged() << import
                                       << "[{" + time
            + R"(, "exerciseId": 3, "exerciseName": "E", "scriptId": 7, )"
              R"("scriptName": ""}])" << QStringLiteral("bdl2: <stdin>:1: record 1: \"scriptName\" is empty\n");
    QTest::newRow("empty import") << unchanged() << import << QByteArray()
                                  << QStringLiteral("bdl2: <stdin>: is empty\n");
    // White space alone is told apart from no input at all, which has its own message in the row
    // above.
    QTest::newRow("import of white space")
        << unchanged() << import << QByteArray("\n  \n") << QStringLiteral("bdl2: <stdin>: holds only white space\n");
    // A byte order mark is no character: lines and columns stay the editor's.
    QTest::newRow("import with a byte order mark")
        << unchanged() << import << "\xEF\xBB\xBF[\n" + recordText(8) + ",\n{" + time + "}\n]"
        << QStringLiteral("bdl2: <stdin>:3: record 2: no \"exerciseId\"\n");
    // Column 4 is the 2: the bracket is column 1, the 1 is column 2 and the space is column 3.
    // Counting the three bytes of the mark would give 7.
    QTest::newRow("broken import with a byte order mark")
        << unchanged() << import << QByteArray("\xEF\xBB\xBF[1 2]")
        << QStringLiteral("bdl2: <stdin>:1:4: missing value separator\n");
    // The index is a script that assigns an object. null is valid there but is no object, so the
    // file loads as text and still holds no index.
    QTest::newRow("index without an object")
        << writing(QStringLiteral("scripts/scripts.js"), "globalThis.scriptsJs = null;")
        << QStringList{QStringLiteral("list")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js: holds no JSON object\n");
    QTest::newRow("index of white space")
        << writing(QStringLiteral("scripts/scripts.js"), "\n\n") << QStringList{QStringLiteral("list")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js: holds only white space\n");
    QTest::newRow("topics file without an array")
        << writing(QStringLiteral("scripts/1.1/topics/topics.js"), "\xEF\xBB\xBFglobalThis.topicsJs = {};")
        << QStringList{QStringLiteral("topics"), QStringLiteral("1.1")} << QByteArray()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js: holds no JSON array\n");
    // The root's path now leads to a file, so scripts cannot be created below it. The end of the
    // message is the system's own text for that error.
    QTest::newRow("a file where the root should be")
        << Mutation([](const QString& root) {
               // Inside a lambda QVERIFY returns from the lambda alone, but the failure is
               // recorded and the row fails all the same.
               QVERIFY(QDir(root).removeRecursively());
               QVERIFY(writeFile(root, QByteArray()));
           })
        << QStringList{QStringLiteral("init")} << QByteArray()
        << QStringLiteral("bdl2: cannot create the directory '<root>/scripts': Not a directory\n");
}

// Where the library's text names its inner functions or its shorthand, or no
// file, bdl2 says what is wrong and where, in lower case as all its messages.
void tst_Bdl2Cli::mendedMessages()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    mutation(fixture.root());
    // Read after the mutation, so the comparison at the end covers just what bdl2 did and not what
    // the row itself wrote.
    const QByteArray indexBefore = contentOf(fixture.index());
    RunOptions options;
    options.input = input;
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + arguments, options);
    QCOMPARE(run.err, QString(expectedErr).replace(rootMark, fixture.root()));
    // Bad data and failed operations end with 1, while a wrong command line ends with 2, as in
    // usage().
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString());
    QCOMPARE(contentOf(fixture.index()), indexBefore);
}

// Where SIGPIPE is ignored, a reader that went away is named as such.
void tst_Bdl2Cli::closedPipe()
{
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (shell.isEmpty())
        QSKIP("bash is not installed");
    const Fixture fixture;
    // The listing has to be long enough for bdl2 to be still writing after head has taken its byte
    // and gone. A short one could fit into the pipe's buffer, and then no write would fail.
    QByteArray records = "[";
    for (int script = 1; script <= 3000; ++script)
        records += (script > 1 ? ",\n" : "") + recordText(script);
    RunOptions options;
    options.input = records + ']';
    // The fixture comes with an index already, so init is expected to refuse with status 1. The
    // import below then works on that existing index.
    QCOMPARE(fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("init")}).exitCode, 1);
    // Without a file name import reads standard input. --replace is needed because the records for
    // scripts 1 and 2 have the ids 1.1 and 1.2, which the example already uses.
    const Run imported = fixture.run(
        {QStringLiteral("--root"), fixture.root(), QStringLiteral("import"), QStringLiteral("--replace")}, options);
    QCOMPARE(imported.exitCode, 0);

    QProcess process;
    // An ignored signal stays ignored in the programs that the shell starts. bdl2 is therefore not
    // killed by SIGPIPE, and its write fails with an error that it can report. The status of the
    // pipeline is that of head, so the check below is on stderr.
    process.start(shell,
        {QStringLiteral("-c"), QStringLiteral("trap '' PIPE; \"$0\" --root \"$1\" list | head -c 1 >/dev/null"),
            QStringLiteral(BDL2_EXECUTABLE), fixture.root()});
    QCOMPARE(waitForExit(process, 30000), QString());
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
        QStringLiteral("bdl2: cannot write to standard output: Broken pipe\n"));
}

namespace {

// The variables of a German locale of charmap, made for the test where the
// system has none: localedef needs only the locale sources, and writes below
// the fixture. Empty where it cannot.
QStringList madeLocale(const Fixture& fixture, const QString& charmap)
{
    // Kept below the fixture's directory, so no system directory is written to and no special
    // rights are needed.
    const QString made = fixture.dir() + QStringLiteral("/locales");
    const QString name = QStringLiteral("de_DE.") + charmap;
    QProcess localedef;
    QDir().mkpath(made);
    // A name with a slash in it makes localedef write the locale to that directory instead of the
    // system's archive.
    localedef.start(QStringLiteral("localedef"),
        {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), charmap, made + QLatin1Char('/') + name});
    // Three ways to fail lead to the same empty result, on which the callers skip: localedef is
    // not installed, it does not finish in time, or it exits with an error, for instance because
    // the sources of de_DE are missing.
    if (!localedef.waitForStarted() || !waitForExit(localedef, 30000).isEmpty() || localedef.exitCode() != 0)
        return QStringList();
    // LOCPATH tells the C library where to look for locales, and the value of LC_ALL must equal
    // the directory's name made above. LC_ALL is used because it overrides LANG and the other LC_
    // variables of the machine running the tests.
    return {QStringLiteral("LOCPATH=") + made, QStringLiteral("LC_ALL=") + name};
}

// Runs bdl2 through the shell with the variables and the bytes of argument
// given as they are: QProcess would encode them as UTF-8.
QProcess* startedInLocale(QProcess& process, const Fixture& fixture, const QStringList& environment,
    const QString& script, const QByteArray& argument)
{
    // The bytes travel in a file, and the script reads them with cat inside a command
    // substitution, which keeps them as they are except for newlines at the end.
    const QString argumentFile = fixture.dir() + QStringLiteral("/argument");
    if (!writeFile(argumentFile, argument))
        return nullptr;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    // Splits at the first equals sign: the name is the part before it and the value is everything
    // after it, including any further equals signs.
    for (const QString& variable : environment)
        variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    // Set after the caller's variables, so the fixture's home directory wins over any other HOME.
    variables.insert(QStringLiteral("HOME"), fixture.home());
    process.setProcessEnvironment(variables);
    // In the script $0 is bdl2, $1 the root and $2 the file with the bytes. The returned pointer
    // is the caller's own process, started but not waited for; it is null if the file could not be
    // written, which the callers check with QVERIFY.
    process.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), script, QStringLiteral(BDL2_EXECUTABLE), fixture.root(), argumentFile});
    return &process;
}

} // namespace

void tst_Bdl2Cli::localeArguments_data()
{
    QTest::addColumn<QString>("locale");
    // The option the bytes are given to: --custom-name, or --root.
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("customName");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");

    // The byte literals are split before the e because a hexadecimal escape takes in all hex
    // digits that follow: "\xDFe" would be read as one escape. The same bytes are refused in the
    // UTF-8 row below, so the result depends on the locale and not on a guess from the text.
    QTest::newRow("Latin-1 text in a Latin-1 locale") << QStringLiteral("latin1") << QStringLiteral("--custom-name")
                                                      << QByteArray("Gr\xFC\xDF"
                                                                    "e")
                                                      << 0
                                                      << QStringLiteral("3.7-Gr\u00FC\u00DF"
                                                                        "e\n");
    // A second umlaut, so a conversion that turned each byte it did not know into the same
    // character could not pass both rows.
    QTest::newRow("another Latin-1 text") << QStringLiteral("latin1") << QStringLiteral("--custom-name")
                                          << QByteArray("Gr\xF6\xDF"
                                                        "e")
                                          << 0
                                          << QStringLiteral("3.7-Gr\u00F6\u00DF"
                                                            "e\n");
    // The arguments are counted from 1 after the program's name: --root, its value, add, four
    // options with their values, then --custom-name as the twelfth and the bytes as the
    // thirteenth. Adding an option to the command in the test shifts this number.
    QTest::newRow("Latin-1 text in a UTF-8 locale")
        << QStringLiteral("C.UTF-8") << QStringLiteral("--custom-name")
        << QByteArray("Gr\xFC\xDF"
                      "e")
        << 2 << QStringLiteral("bdl2: argument 13 is not valid UTF-8 in this locale: byte 0xfc after 'Gr'\n");
    QTest::newRow("UTF-8 text in a UTF-8 locale") << QStringLiteral("C.UTF-8") << QStringLiteral("--custom-name")
                                                  << QByteArray("Gr\xC3\xBC\xC3\x9F"
                                                                "e")
                                                  << 0
                                                  << QStringLiteral("3.7-Gr\u00FC\u00DF"
                                                                    "e\n");
    // These three bytes follow the pattern of UTF-8 but encode U+D800, half of a surrogate pair,
    // which UTF-8 does not allow. Nothing valid precedes them, hence "at its start".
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
void tst_Bdl2Cli::localeArguments()
{
    QFETCH(QString, locale);
    QFETCH(QString, option);
    QFETCH(QByteArray, customName);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);

    const Fixture fixture;
    // C.UTF-8 is used by its name, while the Latin-1 locale is made first, since few systems have
    // one installed.
    QStringList environment = {QStringLiteral("LC_ALL=") + locale};
    if (locale == QLatin1String("latin1")) {
        environment = madeLocale(fixture, QStringLiteral("ISO-8859-1"));
        if (environment.isEmpty())
            QSKIP("no Latin-1 locale here, and localedef cannot make one (package locales)");
    }
    // The bytes go through a file and the shell: QProcess would encode them as UTF-8.
    const QString nameFile = fixture.dir() + QStringLiteral("/name");
    QVERIFY(writeFile(nameFile, customName));
    QProcess process;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : environment)
        variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    variables.insert(QStringLiteral("HOME"), fixture.home());
    process.setProcessEnvironment(variables);
    const QString fields = QStringLiteral(" --exercise-id 3 --exercise-name E --script-id 7 --script-name S");
    // For --root the shell first changes to the fixture, so the relative name would be looked up,
    // or wrongly created, inside it. exec replaces the shell, so the status read below is that of
    // bdl2 itself.
    const QString given = option == QLatin1String("--root")
        ? QStringLiteral("cd \"$1\" && exec \"$0\" --root \"$(cat \"$2\")\" add") + fields
        : QStringLiteral("exec \"$0\" --root \"$1\" add") + fields + QStringLiteral(" --custom-name \"$(cat \"$2\")\"");
    process.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), given, QStringLiteral(BDL2_EXECUTABLE), fixture.root(), nameFile});
    QCOMPARE(waitForExit(process, 30000), QString());
    QCOMPARE(process.exitCode(), exitCode);
    // bdl2 writes in the locale's encoding, as it reads its arguments.
    const QByteArray printed = exitCode == 0 ? process.readAllStandardOutput() : process.readAllStandardError();
    QCOMPARE(locale == QLatin1String("latin1") ? QString::fromLatin1(printed) : QString::fromUtf8(printed), expected);
    // The printed id could be right while the stored one is not, so the index is read as well;
    // trimmed() takes off the newline of the printed line. After a refusal the index must hold the
    // example's ids and nothing else.
    if (exitCode == 0)
        QVERIFY(indexIds(fixture.root()).contains(expected.trimmed()));
    else
        QCOMPARE(indexIds(fixture.root()), exampleIds);
}

void tst_Bdl2Cli::printedIdsReadBackInLocale_data()
{
    QTest::addColumn<QString>("charmap");
    QTest::addColumn<QString>("printed");
    // The doubled backslash makes these escapes literal text, the form in which bdl2 prints what
    // the locale cannot hold. Each one is a whole code point in hexadecimal, so 1f600 appears once
    // and not as two surrogates.
    const QString rest = QStringLiteral("\\u{65e5}\\u{672c}\\u{1f600}");
    // Latin-1 holds the umlauts, not the rest; ISO-8859-15 is read as ASCII.
    QTest::newRow("Latin-1 locale") << QStringLiteral("ISO-8859-1") << QStringLiteral("3.7-Gr\u00FC\u00DF") + rest;
    // Here the umlauts are escaped too, with four digits and leading zeros, although ISO-8859-15
    // itself has them.
    QTest::newRow("ISO-8859-15 locale") << QStringLiteral("ISO-8859-15")
                                        << QStringLiteral("3.7-Gr\\u{00fc}\\u{00df}") + rest;
}

// In a locale that is not UTF-8, an id is printed in the locale's encoding,
// with what it cannot hold escaped, and reads back as the argument of a
// command and on standard input.
void tst_Bdl2Cli::printedIdsReadBackInLocale()
{
    QFETCH(QString, charmap);
    QFETCH(QString, printed);
    const Fixture fixture;
    // Written as UTF-8 bytes: the two umlaut letters that Latin-1 holds, two characters beyond it,
    // and one beyond the 16-bit range, which takes two QChars.
    const QString id = QString::fromUtf8("3.7-Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80");
    // The record is added through fixture.run(), outside the locale made below, so its name is
    // stored unescaped. mid(4) cuts off "3.7-", which bdl2 builds itself from the exercise and
    // script ids.
    const Run added = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("add"),
        QStringLiteral("--exercise-id"), QStringLiteral("3"), QStringLiteral("--exercise-name"), QStringLiteral("E"),
        QStringLiteral("--script-id"), QStringLiteral("7"), QStringLiteral("--script-name"), QStringLiteral("S"),
        QStringLiteral("--custom-name"), id.mid(4)});
    QCOMPARE(added.exitCode, 0);
    const QStringList environment = madeLocale(fixture, charmap);
    if (environment.isEmpty())
        QSKIP("no such locale here, and localedef cannot make one (package locales)");
    // The listing for ISO-8859-15 should be plain ASCII, which reads the same as UTF-8, so just
    // the Latin-1 output needs its own decoding.
    const auto decoded = [&](const QByteArray& bytes) {
        return charmap == QLatin1String("ISO-8859-1") ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes);
    };

    QProcess list;
    // The script does not use $2, so the argument is empty.
    QVERIFY(startedInLocale(list, fixture, environment, QStringLiteral("exec \"$0\" --root \"$1\" list --ids"), {}));
    QCOMPARE(waitForExit(list, 30000), QString());
    const QByteArray listed = list.readAllStandardOutput();
    // Compared line by line, so the escaped id must be a whole line and not just a part of one.
    QVERIFY2(decoded(listed).split(QLatin1Char('\n')).contains(printed), qPrintable(decoded(listed)));

    // The printed id as an argument, in the bytes the locale gives it.
    const QByteArray asPrinted = charmap == QLatin1String("ISO-8859-1") ? printed.toLatin1() : printed.toUtf8();
    QProcess show;
    // The escaped form goes in and the real id has to come out, which shows that bdl2 resolves the
    // escapes in an argument. This runs before the removal below, which deletes the record.
    QVERIFY(startedInLocale(show, fixture, environment,
        QStringLiteral("exec \"$0\" --root \"$1\" --json show \"$(cat \"$2\")\""), asPrinted));
    QCOMPARE(waitForExit(show, 30000), QString());
    QCOMPARE(show.exitCode(), 0);
    // QJsonDocument expects UTF-8, so JSON output has to be readable as such even in a locale with
    // another encoding.
    QCOMPARE(QJsonDocument::fromJson(show.readAllStandardOutput()).object().value(QLatin1String("id")).toString(), id);

    // The listing on standard input.
    QProcess remove;
    // The "-" makes remove read the ids from standard input, one to a line, as list --ids prints
    // them.
    QVERIFY(startedInLocale(remove, fixture, environment,
        QStringLiteral("exec \"$0\" --root \"$1\" remove - < \"$2\""), asPrinted + '\n'));
    QCOMPARE(waitForExit(remove, 30000), QString());
    QCOMPARE(remove.exitCode(), 0);
    // The example's ids alone are left, so the escaped line removed the added record and no other.
    QCOMPARE(indexIds(fixture.root()), exampleIds);
}

// The guiless main makes a QCoreApplication, so the tests run without a display. The generated
// .moc file is included after it because the class with Q_OBJECT is defined in a source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_Bdl2Cli)
#include "tst_bdl2cli.moc"
