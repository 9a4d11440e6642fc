// What bdl2 reads and prints: list, show, paths and the topics listing, and
// the ids it prints and takes back.
#include <js_parser.h>

#include "bdl2fixture.h"

#include <QtCore/QJsonObject>
#include <QtCore/QStandardPaths>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace Bdl2Test::Tool;

namespace {

// One record whose id holds a tab, and one whose id is that id as bdl2
// prints it: a backslash and a "t".
void addTwinIds(const QString& root)
{
    // The shared part ends in a comma, so each record is completed by its own "scriptCustomName"
    // below. Exercise 5 and script 1 make both ids start with 5.1-a.
    const QByteArray record = R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, )"
                              R"("exerciseId": 5, "exerciseName": "E", "scriptId": 1, "scriptName": "S", )";
    // The text goes in right after the first '{', ahead of the records already there. Both new
    // members end in a comma, so the index must hold at least one record for the result to stay
    // valid JSON.
    QByteArray index = contentOf(scriptsJsLocation(root));
    index.insert(index.indexOf('{') + 1,
        "\n    \"5.1-a\\tb\": " + record + R"("scriptCustomName": "a\tb"},)" + "\n    \"5.1-a\\\\tb\": " + record
            + R"("scriptCustomName": "a\\tb"},)");
    // QVERIFY returns from this helper alone. On a failed write the failure is recorded, but the
    // calling test runs on with the index as it was.
    QVERIFY(writeFile(scriptsJsLocation(root), index));
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls a slot once for each row
// its _data partner adds. The tests build a Fixture of their own, change its bindle through the
// row's Mutation where there is one, run bdl2 as a separate process and compare exit code, output
// and errors. Several then run the --json form of the same command and compare it with the table,
// so a change to one form has to be made in the other as well.
class tst_Bdl2Reading : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void rootBehindAnotherUsersLink_data();
    void rootBehindAnotherUsersLink();

    void list_data();
    void list();
    void listFitsTheTerminal();
    void listSelects_data();
    void listSelects();
    void show_data();
    void show();
    void paths_data();
    void paths();
    void printedIdsGivenBack_data();
    void printedIdsGivenBack();
    void topics_data();
    void topics();
    void idsGivenExactly_data();
    void idsGivenExactly();
    void oneRuleForIds_data();
    void oneRuleForIds();
    void readersTakeTheServerBindle_data();
    void readersTakeTheServerBindle();
    void oversizedIndexRefused_data();
    void oversizedIndexRefused();
};

void tst_Bdl2Reading::initTestCase()
{
    // Runs once before the first test. When initTestCase() fails, Qt Test runs none of the other
    // test functions, so the rows below can rely on the example.
    verifyExample();
}

// A --root that is another user's link is refused by the link alone: the
// answer is the same whether a bindle stands behind it or nothing does.
void tst_Bdl2Reading::rootBehindAnotherUsersLink_data()
{
    // The two rows differ in nothing but this flag. The expected error is built from one text for
    // both, with the link's target as its last part.
    QTest::addColumn<bool>("toTheBindle");
    QTest::newRow("to a bindle") << true;
    QTest::newRow("to nothing") << false;
}

void tst_Bdl2Reading::rootBehindAnotherUsersLink()
{
    QFETCH(bool, toTheBindle);
    if (::geteuid() != 0)
        QSKIP("only root can give a link to another user");
    const Fixture fixture;
    // The link lies beside the bindle and not in it, which is why the mutation below is called
    // with fixture.dir() where other tests pass fixture.root().
    const QString link = fixture.dir() + QStringLiteral("/elsewhere");
    const QString target = toTheBindle ? fixture.root() : fixture.dir() + QStringLiteral("/none");
    linkOfAnotherUser(QStringLiteral("elsewhere"), target)(fixture.dir());
    const Run run = fixture.run({QStringLiteral("--root"), link, QStringLiteral("list")});
    QCOMPARE(run.exitCode, 1);
    // All three values go into one arg() call, which replaces the places in a single pass. With
    // chained calls a '%' followed by a digit in a path would be taken for a further place.
    QCOMPARE(run.err,
        QStringLiteral("bdl2: cannot open the scripts directory '%1/scripts': '%1' is a link owned by user %2, not by "
                       "you or root; not followed (give the path it leads to, '%3', where you trust it)\n")
            .arg(link, userName(anotherUser), target));
}

void tst_Bdl2Reading::list_data()
{
    // The rows stream their values in the order of these columns: mutation, arguments, exitCode,
    // expectedOut, expectedErr. A value of another type than its column makes Qt Test abort, so
    // new rows must keep the order.
    addRunColumns();
    // The root is not known before a fixture exists, so the arguments hold the mark, and the real
    // path takes its place when the row runs.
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
    // An index without records is no error: the header is printed alone, each column as wide as
    // its own title, and the exit code is 0.
    QTest::newRow("empty index")
        << writing(index, emptyIndex) << list << 0
        << QStringLiteral("SCRIPT-ID  EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME  CUSTOM-NAME  CREATED-AT\n")
        << QString();
    // On failure nothing goes to standard output; the message goes to standard error and the exit
    // code is 1. The rows for unreadable indexes below keep to this.
    QTest::newRow("missing index") << removing(index) << list << 1 << QString()
                                   << QStringLiteral("bdl2: file '<root>/scripts/scripts.js' doesn't exist\n");
    // A file of no bytes gets a message of its own, apart from a file with text in it but no
    // object.
    QTest::newRow("empty index file") << writing(index, QByteArray()) << list << 1 << QString()
                                      << QStringLiteral("bdl2: <root>/scripts/scripts.js: is empty\n");
    // The text holds an array and no '{' at all, so there is no place in it to point at and the
    // message carries neither line nor column.
    QTest::newRow("no object") << writing(index, "globalThis.scriptsJs = [];") << list << 1 << QString()
                               << QStringLiteral("bdl2: <root>/scripts/scripts.js: holds no JSON object\n");
    // Lines and columns count from 1 and cover the whole file, not just the JSON in it.
    // "globalThis.scriptsJs = " takes columns 1 to 23, the outer '{' is 24, "1.1" is 25 to 29, the
    // inner {} is 32 and 33, and the ';' where a ',' or '}' was due is 34.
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
    // The outer '{' is column 24, the name with its quotes 25 to 28, the colon 29 and the x 31.
    // Counted in bytes the x would be at 33, as the two characters of the name take four bytes.
    QTest::newRow("value Qt cannot read after non-ASCII")
        << writing(index, "globalThis.scriptsJs = {\"é½\": x}") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:31: illegal number\n");
    // The object {} is complete at columns 24 and 25, and the x at 27 is the first character after
    // it that is no white space. The last '}' of the text must not hide the x from the reader.
    QTest::newRow("text after the JSON")
        << writing(index, "globalThis.scriptsJs = {} x }") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:1:27: garbage at the end of the document\n");
    QTest::newRow("literal cut before CR LF")
        << writing(index, "globalThis.scriptsJs = {\r\n    \"1.1\": tru\r\n}") << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:2:15: illegal value\n");
    // The text parses as JSON, so the fault is found while a record is converted. Such messages
    // name the line and the member in place of a column.
    QTest::newRow("bad record") << writing(
        index, "{\"1.1\": {\"createdAt\": {\"secsSinceEpoch\": 5}, \"exerciseId\": 1}}")
                                << list << 1 << QString()
                                << QStringLiteral("bdl2: <root>/scripts/scripts.js:1: member '1.1': no "
                                                  "\"exerciseName\"\n");
    // Both "1.2" and "zz" are bad, and the message is about "1.2" alone: reading stops at the
    // first record that cannot be converted. The range starts at 1, so a script id of 0 is
    // refused.
    QTest::newRow("bad record on a later line")
        << writing(index, indexText({{"1.1", recordText(1)}, {"1.2", recordText(0)}, {"zz", "{\"createdAt\": 7}"}}))
        << list << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/scripts.js:4: member '1.2': \"scriptId\" is 0, out of range (1 to "
                          "2147483647)\n");
    // The member is called "x", yet the table shows 1.1-a...: the id is made from the record's
    // numbers and custom name, not from the member's name. The raw string passes its escapes on to
    // the JSON, so the name holds a real newline, tab, escape character and direction override.
    // Printed as they are, the newline would put "no problems found" at the start of a line of its
    // own; escaped, the record stays one row.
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
    // The records are written in another order than the one expected. Numbers compare as numbers,
    // so 1.2 comes before 1.10, where plain text order would turn them round. With equal numbers
    // the record without a custom name comes first, then a before b. A missing custom name is
    // shown as "-".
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
    // The file has to go first, since no directory can be made under a name that a file still
    // holds. The expected text ends in '*' in place of the reason, which is the system's wording.
    QTest::newRow("index is a directory")
        << both(removing(index), makingDirectory(index)) << list << 1 << QString()
        << QStringLiteral("bdl2: unable to read file at <root>/scripts/scripts.js: *");
}

void tst_Bdl2Reading::list()
{
    // The row's plain run is left to runRow(). What follows adds the JSON form, and just for rows
    // that succeed, as a failed one printed no table to compare with.
    runRow();

    QFETCH(int, exitCode);
    QFETCH(QStringList, arguments);
    if (exitCode != 0)
        return;
    // The JSON form holds each record's own JSON form and its script id, in table order.
    const Fixture fixture;
    // This has to come before the index is read below: the row's mutation is not applied in this
    // function, so the parser sees the index as runJsonForm() left it. The rows come without the
    // header, which is why their number can equal that of the array.
    const auto [json, array, rows] = runJsonForm(fixture);
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(array.size(), rows.size());
    // The row for the default root gives no --root and reads the copy in the home directory, so
    // the library must be pointed at the same place.
    const QString root = arguments.contains(rootMark) ? fixture.root() : fixture.home() + QStringLiteral("/BDL2");
    // The library reads the index a second time, inside the test process. Its records are the
    // measure for what bdl2 printed from the same file.
    const auto records = ScriptsJsParser(root, true).getExportedScriptInformations();
    // QCOMPARE needs the same type on both sides, hence the cast.
    QCOMPARE(qsizetype(records.size()), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // The position comes from the JSON array and is checked against the table row with the
        // same number. An id with a backslash or a control character is left out of that check,
        // but its record is still compared in full below.
        const QString id = array.at(i).toObject().value(QLatin1String("id")).toString();
        // The table shows ids escaped; JSON holds them as they are.
        if (!id.contains(QRegularExpression(QStringLiteral("[\\\\\\x00-\\x1f]"))))
            QVERIFY2(rows.at(i).startsWith(id + QLatin1Char(' ')), qPrintable(rows.at(i)));
        // The lookup goes by id and not by position, so the order in which the library holds its
        // records plays no part.
        const ExportedScriptInformation& esi = records.value(id);
        // The expected object is toJson() plus the id. Whole objects are compared, so a key that
        // is missing or one too many in the output fails the row.
        QJsonObject expected = esi.toJson().toObject();
        expected.insert(QLatin1String("id"), esi.id());
        QCOMPARE(array.at(i).toObject(), expected);
    }
}

void tst_Bdl2Reading::listSelects_data()
{
    // Rows give the mutation, the options put after "list", the exit code and the ids in the order
    // they must appear. For a row with another exit code than 0 the list of ids is not looked at.
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedIds");
    // A record of exercise 1 created first, named "A", with a custom name.
    const Mutation early = editing(QStringLiteral("scripts/scripts.js"), "{\n    \"1.1\"",
        "{\n    \"1.3-early\": " + recordText(3, R"(, "scriptCustomName": "early")").replace("\"S\"", "\"A\"")
            + ",\n    \"1.1\"");
    // The options below are lists of single words that can be joined with +, so a row can combine
    // several without any shell quoting.
    const QString reverse = QStringLiteral("--reverse");
    const auto sort = [](const char* key) { return QStringList{QStringLiteral("--sort"), QString::fromUtf8(key)}; };
    const auto exercise = [](const char* id) {
        return QStringList{QStringLiteral("--exercise"), QString::fromUtf8(id)};
    };
    const auto customName = [](const char* pattern) {
        return QStringList{QStringLiteral("--custom-name"), QString::fromUtf8(pattern)};
    };
    // The early record stands first in the index and is the oldest, yet it comes third: without
    // --sort the numbers of the id decide, and 1.3 follows 1.2.
    QTest::newRow("id order") << early << QStringList() << 0
                              << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.3-early"),
                                     QStringLiteral("2.1-recap")};
    // Newest first. The early record was created five seconds into 1970 and so comes last,
    // although its id would put it second in reversed id order.
    QTest::newRow("by time, reversed") << early << sort("time") + QStringList{reverse} << 0
                                       << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("1.2"),
                                              QStringLiteral("1.1"), QStringLiteral("1.3-early")};
    // The early record carries the script name "A", which puts it ahead of the others; the sort
    // looks at names before ids.
    QTest::newRow("by name") << early << sort("name") << 0
                             << QStringList{QStringLiteral("1.3-early"), QStringLiteral("1.1"), QStringLiteral("1.2"),
                                    QStringLiteral("2.1-recap")};
    QTest::newRow("one exercise") << early << exercise("2") << 0 << QStringList{QStringLiteral("2.1-recap")};
    // A second --exercise widens the selection and does not replace the first. The order in which
    // the two are given does not count: the result is the id order of all four records, reversed.
    QTest::newRow("two exercises, reversed") << early << exercise("2") + exercise("1") + QStringList{reverse} << 0
                                             << QStringList{QStringLiteral("2.1-recap"), QStringLiteral("1.3-early"),
                                                    QStringLiteral("1.2"), QStringLiteral("1.1")};
    // The pattern is a wildcard: both "early" and "recap" hold an e. Records without a custom name
    // do not match it.
    QTest::newRow("custom name pattern") << early << customName("*e*") << 0
                                         << QStringList{QStringLiteral("1.3-early"), QStringLiteral("2.1-recap")};
    // "re" is the start of "recap" but not the whole of it, so nothing matches. A selection that
    // comes out empty still ends with exit code 0.
    QTest::newRow("custom name pattern, whole name") << early << customName("re") << 0 << QStringList();
    // An empty pattern picks the records that have no custom name. Different options narrow each
    // other: exercise 1 has three records here, and 1.3-early drops out for its name.
    QTest::newRow("no custom name") << early << customName("") + exercise("1") << 0
                                    << QStringList{QStringLiteral("1.1"), QStringLiteral("1.2")};
    // Options that make no sense end with exit code 2, apart from the 1 used for a bindle that
    // cannot be read.
    QTest::newRow("unknown sort key") << early << sort("size") << 2 << QStringList();
    QTest::newRow("exercise that is no id") << early << exercise("x") << 2 << QStringList();
}

// list selects and orders the records it read; the table, --ids and --json
// list the same records in the same order.
void tst_Bdl2Reading::listSelects()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedIds);
    const Fixture fixture;
    mutation(fixture.root());
    const QStringList list = {QStringLiteral("--root"), fixture.root(), QStringLiteral("list")};
    // The first of three runs over one fixture. list changes nothing in the bindle, so the runs
    // can share it.
    const Run ids = fixture.run(list + options + QStringList{QStringLiteral("--ids")});
    QCOMPARE(ids.exitCode, exitCode);
    if (exitCode != 0)
        return;
    QCOMPARE(ids.err, QString());
    // Each id ends in a newline, so a plain split would leave an empty last entry; SkipEmptyParts
    // drops it. With no ids at all the result is an empty list, as the row for a whole-name
    // pattern expects.
    QCOMPARE(ids.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), expectedIds);
    const Run table = fixture.run(list + options);
    // mid(1) drops the header line, and what is left is one row for each record.
    QStringList rows = table.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
    // The first cell ends at the first space. That holds because none of the ids in these rows has
    // a space in it.
    for (QString& row : rows)
        row = row.section(QLatin1Char(' '), 0, 0);
    QCOMPARE(rows, expectedIds);
    // --json belongs to bdl2 itself and so goes ahead of the command, while --ids above belongs to
    // list and follows it.
    const Run json = fixture.run(QStringList{QStringLiteral("--json")} + list + options);
    QStringList jsonIds;
    // array() returns an object of its own, which the loop keeps alive after the temporary
    // document is gone.
    for (const QJsonValue& record : QJsonDocument::fromJson(json.out.toUtf8()).array())
        jsonIds.append(record.toObject().value(QLatin1String("id")).toString());
    QCOMPARE(jsonIds, expectedIds);
}

// On a terminal the table fits its width, the script ids and the times
// whole while the text columns can give way; COLUMNS names the width, and
// with --wide, or piped, COLUMNS or not, the table stays whole.
void tst_Bdl2Reading::listFitsTheTerminal()
{
    // The width comes from a terminal, and a child process started with pipes has none. The script
    // program runs its command on a pseudo-terminal and passes the output on.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script (util-linux) is not installed; it gives bdl2 a terminal");
    const Fixture fixture;
    // Returns the lines that bdl2 wrote on a terminal of the given width. On a timeout or a failed
    // command it returns the single line "<failed>", which matches no expected line, so the
    // comparison that follows shows the failure.
    const auto onTerminal = [&](int columns, const QString& options, const QStringList& environment = {}) {
        QProcess terminal;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        // Times are expected with a Z at the end, so the zone is set to UTC whatever the machine
        // uses.
        variables.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        // A COLUMNS inherited from the shell that runs the tests would win over the width set by
        // stty, so it goes before the call's own variables are put in.
        variables.remove(QStringLiteral("COLUMNS"));
        // Entries have the form NAME=value. section() from 1 on takes everything after the first
        // '=', so the value may itself hold one.
        for (const QString& variable : environment)
            variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        terminal.setProcessEnvironment(variables);
        // -q drops script's own messages, -e passes on the exit code of the command, -c gives that
        // command, and /dev/null takes the typescript file. stty sets the width before exec puts
        // bdl2 on the same terminal. The options stand unquoted at the end, so they may be empty
        // or several words.
        terminal.start(script,
            {QStringLiteral("-qec"),
                QStringLiteral("stty cols %3 && exec '%1' --root '%2' list %4")
                    .arg(QStringLiteral(BDL2_EXECUTABLE), fixture.root(), QString::number(columns), options),
                QStringLiteral("/dev/null")});
        // Closing the channel gives script an end of input at once, so it does not wait for
        // someone to type.
        terminal.closeWriteChannel();
        if (!terminal.waitForFinished(30000) || terminal.exitCode() != 0)
            return QStringList{QStringLiteral("<failed>")};
        // A terminal turns each newline into CR LF, so that pair separates the lines. The last
        // entry is empty, as the output ends in a newline.
        return QString::fromUtf8(terminal.readAllStandardOutput()).split(QStringLiteral("\r\n"));
    };
    // The widths are 9, 8, 9, 6, 8, 8 and 20 with six gaps of two, which is 80 exactly. The id and
    // the time keep their full 9 and 20; what is missing is taken from the three name columns.
    // value() gives an empty string past the end, so a short result fails the comparison and does
    // not crash.
    const QStringList at80 = onTerminal(80, QString());
    QCOMPARE(at80.value(0), QStringLiteral("SCRIPT-ID  EXERCISE  EXERCISE…  SCRIPT  SCRIPT-…  CUSTOM-…  CREATED-AT"));
    QCOMPARE(at80.value(3),
        QStringLiteral("2.1-recap  2         Decimals   1       Rounding  recap     2026-03-10T08:00:00Z"));
    // Now the widths are 9, 7, 3, 3, 3, 3 and 20, with the gaps 60 again. The narrow text columns
    // are down to two characters and the ellipsis, and the exercise column gives way as well.
    const QStringList at60 = onTerminal(60, QString());
    QCOMPARE(at60.value(0), QStringLiteral("SCRIPT-ID  EXERCI…  EX…  SC…  SC…  CU…  CREATED-AT"));
    QCOMPARE(at60.value(3), QStringLiteral("2.1-recap  2        De…  1    Ro…  re…  2026-03-10T08:00:00Z"));
    // Too narrow for the times: they are cut, the key stays whole.
    const QStringList at40 = onTerminal(40, QString());
    // The key column is 9 wide and followed by its gap of two, so each line must start with the
    // whole id padded to 11 characters.
    const QStringList keys = {QStringLiteral("SCRIPT-ID  "), QStringLiteral("1.1        "),
        QStringLiteral("1.2        "), QStringLiteral("2.1-recap  ")};
    for (qsizetype i = 0; i < keys.size(); ++i)
        QVERIFY2(at40.value(i).size() <= 40 && at40.value(i).startsWith(keys.at(i)), qPrintable(at40.value(i)));
    // The example has a header and three records, so mid(0, 4) leaves out the empty entry after
    // the last line break. The added newline makes up for the one that join() does not put at the
    // end.
    QCOMPARE(
        onTerminal(40, QStringLiteral("--wide")).mid(0, 4).join(QLatin1Char('\n')) + QLatin1Char('\n'), exampleList);
    // The terminal is 40 wide and COLUMNS says 200: the table comes out whole, so the variable
    // wins over the terminal's own width.
    QCOMPARE(onTerminal(40, QString(), {QStringLiteral("COLUMNS=200")}).mid(0, 4).join(QLatin1Char('\n'))
            + QLatin1Char('\n'),
        exampleList);

    // The run options are filled by position, and the third is the environment. Output to a pipe
    // is read by programs, so a COLUMNS of 20 must not cut anything.
    const Run piped = fixture.run({QStringLiteral("--root"), rootMark, QStringLiteral("list")},
        {nullptr, {}, {QStringLiteral("COLUMNS=20")}, {}, {}});
    QCOMPARE(piped.out, exampleList);
}

void tst_Bdl2Reading::show_data()
{
    addRunColumns();
    // A relative root keeps the columns of the expected text the same in every fixture.
    const QStringList show = {QStringLiteral("--root"), QStringLiteral("bindle"), QStringLiteral("show")};
    // The part of the output that comes from the index. The rows below change files around the
    // record but not its values, so they share this text.
    const QString record = QStringLiteral("script id         2.1-recap\n"
                                          "exercise id       2\n"
                                          "exercise name     Decimals\n"
                                          "script id number  1\n"
                                          "script name       Rounding\n"
                                          "custom name       recap\n"
                                          "created at        2026-03-10T08:00:00Z\n");
    // The states of page, archive and topics file are filled in by each row, while the script
    // directory is there in all of them. The second column is as wide as the longest path, the one
    // of topics.js with 41 characters, and the states line up behind it.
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
    // Missing files are something show reports, not a reason to fail: the exit code stays 0 and
    // the error output stays empty. The topics are still counted, as their file is untouched.
    QTest::newRow("missing page and archive")
        << both(removing(QStringLiteral("scripts/2.1-recap/index.html")),
               removing(QStringLiteral("scripts/2.1-recap.tar.bz2")))
        << show + QStringList{QStringLiteral("2.1-recap")} << 0
        << record + locations.arg(QStringLiteral("missing"), QStringLiteral("missing"), QStringLiteral("present"))
            + QStringLiteral("topics            1\n")
        << QString();
    const QString fifo = QStringLiteral("not a regular file (FIFO)");
    // Opening a FIFO to read waits for a writer, and here none comes. The kind of file has to be
    // found out before it is opened, or this row would hang. The topics line then gives the reason
    // in place of a number.
    QTest::newRow("FIFOs in place of page, archive and topics file")
        << both(both(makingFifo(QStringLiteral("scripts/2.1-recap/index.html")),
                    makingFifo(QStringLiteral("scripts/2.1-recap.tar.bz2"))),
               makingFifo(QStringLiteral("scripts/2.1-recap/topics/topics.js")))
        << show + QStringList{QStringLiteral("2.1-recap")} << 0
        << record + locations.arg(fifo, fifo, fifo)
            + QStringLiteral("topics            unreadable                                 Unable to read file at "
                             "bindle/scripts/2.1-recap/topics/topics.js: not a regular file (FIFO)\n")
        << QString();
    // The same file shows up twice: as "missing" among the locations, and again as the reason why
    // there is no number of topics.
    QTest::newRow("missing topics file") << removing(QStringLiteral("scripts/2.1-recap/topics/topics.js"))
                                         << show + QStringList{QStringLiteral("2.1-recap")} << 0
                                         << record
            + locations.arg(QStringLiteral("present"), QStringLiteral("present"), QStringLiteral("missing"))
            + QStringLiteral("topics            unreadable                                 File "
                             "'bindle/scripts/2.1-recap/topics/topics.js' doesn't exist\n")
                                         << QString();
    // Another user's link is not followed: what show prints of it is the
    // same whether anything stands behind it or not.
    if (::geteuid() == 0) {
        // Both rows take their whole output from here, so they can differ in the target alone. The
        // inner text is complete before it is passed to locations.arg(), which fills its places in
        // one pass and does not look for more of them in the inserted text.
        const auto notFollowed = [&](const QString& target) {
            return record + locations.arg(QStringLiteral("present"),
                                QStringLiteral("'bindle/scripts/2.1-recap.tar.bz2' is a link owned by user %1, not by "
                                               "you or root; not followed (give the path it leads to, '%2', where "
                                               "you trust it)")
                                    .arg(userName(anotherUser), target),
                                QStringLiteral("present"))
                + QStringLiteral("topics            1\n");
        };
        // These two rows are added when the tests run as root, since it takes root to give a link
        // to another user. For other users they do not exist and are not counted as skipped.
        QTest::newRow("another user's link as the archive, to a root-only file")
            << linkOfAnotherUser(QStringLiteral("scripts/2.1-recap.tar.bz2"), QStringLiteral("/etc/shadow"))
            << show + QStringList{QStringLiteral("2.1-recap")} << 0 << notFollowed(QStringLiteral("/etc/shadow"))
            << QString();
        QTest::newRow("another user's link as the archive, to nothing")
            << linkOfAnotherUser(QStringLiteral("scripts/2.1-recap.tar.bz2"), QStringLiteral("/nonexistent/x"))
            << show + QStringList{QStringLiteral("2.1-recap")} << 0 << notFollowed(QStringLiteral("/nonexistent/x"))
            << QString();
    }
    // The index has 2.1-recap, but an id must be given whole: its numbers alone do not find a
    // record with a custom name.
    QTest::newRow("unknown id") << unchanged() << show + QStringList{QStringLiteral("2.1")} << 1 << QString()
                                << QStringLiteral("bdl2: bindle/scripts/scripts.js: no record with script id '2.1'\n");
    // The id becomes part of a path, so one that would lead out of the scripts directory is
    // refused for its form, with a message that does not mention the index.
    QTest::newRow("traversal id") << unchanged() << show + QStringList{QStringLiteral("..")} << 1 << QString()
                                  << QStringLiteral("bdl2: script id '..' is not a single path component\n");
    // A lone '{' has no closing brace, so no object is found in the text at all. That gives this
    // message, without the line and column that a damaged object gets in list_data().
    QTest::newRow("broken index") << writing(QStringLiteral("scripts/scripts.js"), "{")
                                  << show + QStringList{QStringLiteral("1.1")} << 1 << QString()
                                  << QStringLiteral("bdl2: bindle/scripts/scripts.js: holds no JSON object\n");
}

void tst_Bdl2Reading::show()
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
    // The plain run has had its own fixture, so the change is made again here before the JSON form
    // is run.
    mutation(fixture.root());
    const Run json = fixture.run(QStringList{QStringLiteral("--json")} + arguments);
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // Holds because the rows put the script id last among their arguments.
    QCOMPARE(object.value(QLatin1String("id")).toString(), arguments.last());
    const QJsonObject locations = object.value(QLatin1String("locations")).toObject();
    // The loop below looks up just the keys it knows, so this count is what catches a location
    // added to the JSON and not to the table.
    QCOMPARE(locations.size(), 4);
    // JSON keys are camelCase: "script directory" is scriptDirectory.
    const QHash<QString, QString> keys = {{QStringLiteral("script directory"), QStringLiteral("scriptDirectory")},
        {QStringLiteral("page"), QStringLiteral("page")}, {QStringLiteral("archive"), QStringLiteral("archive")},
        {QStringLiteral("topics file"), QStringLiteral("topicsFile")}};
    // The expected table text is taken apart again, so the rows need no second set of expected
    // values for the JSON form.
    for (const QString& line : expectedOut.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Columns are parted by two or more spaces. An odd number leaves one behind: the 19 spaces
        // between the script directory and "present" split into nine pairs and one space that
        // sticks to the cell, hence the trimmed() below.
        const QStringList cells = line.split(QStringLiteral("  "), Qt::SkipEmptyParts);
        if (!keys.contains(cells.first()))
            continue;
        const QJsonObject location = locations.value(keys.value(cells.first())).toObject();
        // An absent key would come back as an empty object, with an empty path and "exists" false.
        // Checking here names the missing key in the failure message.
        QVERIFY2(!location.isEmpty(), qPrintable(cells.first()));
        QCOMPARE(location.value(QLatin1String("path")).toString(), cells.at(1).trimmed());
        // "exists" is true for the state "present" and no other. A FIFO or a link that is not
        // followed counts as false, although something has that name.
        QCOMPARE(location.value(QLatin1String("exists")).toBool(), cells.at(2).trimmed() == QLatin1String("present"));
    }
    // The label is followed by twelve spaces here, so the "topics file" line, where a single space
    // follows the word, does not match. What is left is a number, or "unreadable" and the reason.
    const QString topics = expectedOut.section(QStringLiteral("topics            "), -1).trimmed();
    // A failed read is null in the JSON form and not 0, so a reader can tell it from a script
    // without topics. The reason is the same text that ends the line of the table.
    if (topics.startsWith(QLatin1String("unreadable"))) {
        QVERIFY(object.value(QLatin1String("topics")).isNull());
        QVERIFY(topics.endsWith(object.value(QLatin1String("topicsError")).toString()));
    } else {
        QCOMPARE(QString::number(object.value(QLatin1String("topics")).toInt()), topics);
    }
}

void tst_Bdl2Reading::paths_data()
{
    addRunColumns();
    // These six lines come first in each successful output, whatever else is asked for. A tab
    // parts name and path, which lets paths() cut a line without counting spaces.
    const QString fixed = QStringLiteral("localBdlDir\t<home>/BDL2\n"
                                         "serverBdlDir\t<home>/BDL2-Uploads\n"
                                         "bdlOverview\t/shd/WQZ/WS/share/Tarn/BDL-overview\n"
                                         "root\t<root>\n"
                                         "scripts\t<root>/scripts\n"
                                         "scriptsJs\t<root>/scripts/scripts.js\n");
    // Added when a script id is given. Everything here follows from the root and the id by name
    // alone.
    const QString script = QStringLiteral("script\t<root>/scripts/12.5-intro\n"
                                          "scriptHtml\t<root>/scripts/12.5-intro/index.html\n"
                                          "scriptArchive\t<root>/scripts/12.5-intro.tar.bz2\n"
                                          "topics\t<root>/scripts/12.5-intro/topics\n"
                                          "topicsJs\t<root>/scripts/12.5-intro/topics/topics.js\n");
    const QStringList paths = {QStringLiteral("--root"), rootMark, QStringLiteral("paths")};

    QTest::newRow("root") << unchanged() << paths << 0 << fixed << QString();
    // The index has no 12.5-intro, and the paths are printed all the same with exit code 0: this
    // command works out names and does not ask for a record.
    QTest::newRow("script id, not in the index")
        << unchanged() << paths + QStringList{QStringLiteral("12.5-intro")} << 0 << fixed + script << QString();
    QTest::newRow("topic file") << unchanged()
                                << paths + QStringList{QStringLiteral("12.5-intro"), QStringLiteral("a.mp4")} << 0
                                << fixed + script + QStringLiteral("topic\t<root>/scripts/12.5-intro/topics/a.mp4\n")
                                << QString();
    // Nothing is printed before the id has been checked, so not even the six fixed lines appear
    // when it is refused.
    QTest::newRow("script id with a slash")
        << unchanged() << paths + QStringList{QStringLiteral("12.5-a/b")} << 1 << QString()
        << QStringLiteral("bdl2: script id '12.5-a/b' is not a single path component\n");
    // The script id is fine here; the second word is held to the same rule, as it becomes the last
    // part of a path too.
    QTest::newRow("topic file ..") << unchanged() << paths + QStringList{QStringLiteral("1.1"), QStringLiteral("..")}
                                   << 1 << QString()
                                   << QStringLiteral("bdl2: topic file name '..' is not a single path component\n");
}

void tst_Bdl2Reading::paths()
{
    // This test runs the command itself and does not use runRow(), because the expected text also
    // has the home directory in it, which is known once the fixture exists.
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
    // QFETCH makes a local copy, so replacing the marks in place does not touch the row's data.
    QCOMPARE(run.out, expectedOut.replace(QStringLiteral("<home>"), fixture.home()).replace(rootMark, fixture.root()));
    compareError(run.err, expectedErr, fixture.root());

    if (exitCode == 0) {
        // The same fixture serves again, so both forms print the same paths and can be compared
        // word for word.
        const Run json = fixture.run(QStringList{QStringLiteral("--json")} + arguments);
        QCOMPARE(json.exitCode, 0);
        const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // With equal counts and each line found under its name, the object can hold nothing that
        // the text form does not.
        QCOMPARE(object.size(), lines.size());
        for (const QString& line : lines)
            QCOMPARE(
                object.value(line.section(QLatin1Char('\t'), 0, 0)).toString(), line.section(QLatin1Char('\t'), 1));
    }
}

void tst_Bdl2Reading::printedIdsGivenBack_data()
{
    // customName is the name as bytes, with a real tab or escape character in it; printed is the
    // id in the escaped form that bdl2 shows. Both are C++ literals, so "\\t" in the second is a
    // backslash and a t.
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("printed");
    QTest::newRow("tab") << QStringLiteral("tab\there") << QStringLiteral("3.7-tab\\there");
    // The backslash itself is doubled when printed. Without that, a name with a backslash and a t
    // would look the same as one with a tab.
    QTest::newRow("backslash") << QStringLiteral("back\\slash") << QStringLiteral("3.7-back\\\\slash");
    QTest::newRow("escape character") << QStringLiteral("esc\x1b") << QStringLiteral("3.7-esc\\x1b");
    QTest::newRow("right-to-left override")
        << QString(QStringLiteral("rtl") + QChar(0x202e)) << QStringLiteral("3.7-rtl\\u{202e}");
}

// Every id that bdl2 prints, escaped, is taken back as it was printed.
void tst_Bdl2Reading::printedIdsGivenBack()
{
    QFETCH(QString, customName);
    QFETCH(QString, printed);
    const Fixture fixture;
    const QStringList root = {QStringLiteral("--root"), fixture.root()};
    // Exercise 3 and script 7 give the id 3.7-, followed by the custom name. add prints the new
    // id, so its output is the first check of the escaped form.
    const Run added = fixture.run(root
        + QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
            QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("7"),
            QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--custom-name"), customName});
    QCOMPARE(added.err, QString());
    QCOMPARE(added.out, printed + QLatin1Char('\n'));

    // show comes before remove, as it needs the record to be there. Both get the text exactly as
    // add printed it.
    const Run shown = fixture.run(root + QStringList{QStringLiteral("show"), printed});
    QCOMPARE(shown.err, QString());
    QCOMPARE(shown.exitCode, 0);
    const Run removed = fixture.run(root + QStringList{QStringLiteral("remove"), printed});
    QCOMPARE(removed.err, QString());
    QCOMPARE(removed.exitCode, 0);
    // The index is back to the example's ids, so remove took the added record and left the others.
    QCOMPARE(indexIds(fixture.root()), exampleIds);
}

void tst_Bdl2Reading::topics_data()
{
    addRunColumns();
    const QStringList topics = {QStringLiteral("--root"), rootMark, QStringLiteral("topics")};
    // The rows replace the topics file of script 1.1 alone and ask for that script.
    const QString topicsJs = QStringLiteral("scripts/1.1/topics/topics.js");
    // The object is left open: the rows close it with a filter, with a filter and a src, or with
    // nothing more, which makes the missing key an error.
    const QByteArray topic = R"({"id": 4, "channel": 1, "description": "d", "type": 1, "start": 0, "duration": 5)";

    QTest::newRow("example") << unchanged() << topics + QStringList{QStringLiteral("1.1")} << 0 << exampleTopics
                             << QString();
    QTest::newRow("src names the file") << writing(topicsJs, "[" + topic + R"(, "filter": -1, "src": "s.mp4"}])")
                                        << topics + QStringList{QStringLiteral("1.1")} << 0
                                        << QStringLiteral(
                                               "ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE   DESCRIPTION\n"
                                               "4   1        1     0      5         -1      s.mp4  d\n")
                                        << QString();
    // A script without topics is no error and gives the header alone, as an empty index does for
    // list.
    QTest::newRow("no topics") << writing(topicsJs, "globalThis.topicsJs = [];")
                               << topics + QStringList{QStringLiteral("1.1")} << 0
                               << QStringLiteral("ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE  DESCRIPTION\n")
                               << QString();
    QTest::newRow("missing topics file") << removing(topicsJs) << topics + QStringList{QStringLiteral("1.1")} << 1
                                         << QString()
                                         << QStringLiteral(
                                                "bdl2: file '<root>/scripts/1.1/topics/topics.js' doesn't exist\n");
    // The '[' is column 23, the '{' 24, "id" with its quotes 25 to 28, the 1 is 31 and the comma
    // 32. After the comma another name was due, so the place is the ']' at 33.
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
    // The key has to be there even when a topic has no filter. A null, as the first topic of the
    // next row has it, is accepted; leaving the key out is not.
    QTest::newRow("topic without filter")
        << writing(topicsJs, "[" + topic + "}]") << topics + QStringList{QStringLiteral("1.1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:1: topic 1: no element with key: filter\n");
    QTest::newRow("second topic bad")
        << writing(topicsJs, "globalThis.topicsJs = [\n" + topic + R"(, "filter": null},)" + "\n    7\n];")
        << topics + QStringList{QStringLiteral("1.1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:3: topic 2: no element with key: id\n");
    // A number in quotes is not converted: the type must be right as well as the key.
    QTest::newRow("string id") << writing(topicsJs, R"([{"id": "4"}])") << topics + QStringList{QStringLiteral("1.1")}
                               << 1 << QString()
                               << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:1: topic 1: JSON value "
                                                 "not of type Int - key: id\n");
    // show refuses such an id for its form, while topics looks for it in the index and reports
    // that it is not there.
    QTest::newRow("traversal id") << unchanged() << topics + QStringList{QStringLiteral(".")} << 1 << QString()
                                  << QStringLiteral("bdl2: script . is not in the index\n");
}

void tst_Bdl2Reading::topics()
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
        // The header gives the order of the cells: ID is 0, FILTER is 5 and DESCRIPTION is the
        // last. Counting works as long as no cell is empty, since empty parts are dropped; a
        // missing filter is printed as "-" and keeps its place.
        const QStringList cells = rows.at(i).split(QStringLiteral("  "), Qt::SkipEmptyParts);
        QCOMPARE(QString::number(object.value(QLatin1String("id")).toInt()), cells.at(0).trimmed());
        // No filter is null in JSON and "-" in the table. A filter of -1 is a value like any other
        // and must come out as a number in both.
        QCOMPARE(object.value(QLatin1String("filter")).isNull(), cells.at(5).trimmed() == QLatin1String("-"));
        QCOMPARE(object.value(QLatin1String("description")).toString(), cells.last().trimmed());
    }
}

void tst_Bdl2Reading::oversizedIndexRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");

    // The limit is the largest 32-bit signed number, 2147483647, and the file is one byte over it.
    // arg() puts the root mark in for %1, and the test replaces it by the real path later.
    const QString refusal = QStringLiteral("unable to read file at %1/scripts/scripts.js: 2147483648 bytes is more "
                                           "than a JS document can hold (at most 2147483647 bytes)")
                                .arg(rootMark);
    QTest::newRow("list") << QStringList{QStringLiteral("list")} << QString()
                          << QStringLiteral("bdl2: ") + refusal + QLatin1Char('\n');
    // Each text serves as the row's name and, split at its spaces, as the command line. For check
    // the index that does not load is a finding, so the refusal goes to standard output and the
    // error output stays empty, the other way round from list.
    for (const char* name : {"check", "check --fix"}) {
        QTest::newRow(name) << QString::fromLatin1(name).split(QLatin1Char(' '))
                            << QStringLiteral("%1/scripts/scripts.js: index does not load: %2\n").arg(rootMark, refusal)
                            << QString();
    }
}

// An index one byte larger than Qt's parser takes, mostly a hole, is refused
// by its size before any reader takes it into memory: the load and the
// tool's own looks at the text alike.
void tst_Bdl2Reading::oversizedIndexRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    {
        // The block closes the file before bdl2 is started. ReadWrite keeps what the file holds,
        // so it still begins as a proper index.
        QFile index(fixture.index());
        QVERIFY(index.open(QIODevice::ReadWrite));
        // resize() makes the file longer without writing the new bytes, so the test needs neither
        // the time nor, where the file system supports holes, the disk space for 2 GiB.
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

void tst_Bdl2Reading::idsGivenExactly_data()
{
    // Rows give the change to the bindle, the arguments, the text for standard input, the exit
    // code, the error and the ids left in the index afterwards. That last column is compared for
    // refused commands too.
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
        // These are the same two records that addTwinIds() writes for oneRuleForIds_data(); a
        // change to the one should be made to the other.
        const QByteArray record = R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, )"
                                  R"("exerciseId": 5, "exerciseName": "E", "scriptId": 1, "scriptName": "S", )";
        QByteArray index = contentOf(scriptsJsLocation(root));
        index.insert(index.indexOf('{') + 1,
            "\n    \"5.1-a\\tb\": " + record + R"("scriptCustomName": "a\tb"},)" + "\n    \"5.1-a\\\\tb\": " + record
                + R"("scriptCustomName": "a\\tb"},)");
        QVERIFY(writeFile(scriptsJsLocation(root), index));
    };

    // The argument is the JSON text "5.1-a\tb" with its quotes, and decoding turns \t into a real
    // tab. The added record is found and removed, which leaves the example's ids.
    QTest::newRow("--id-json of an id with a tab")
        << withCustomName("a\\tb") << remove + QStringList{QStringLiteral("--id-json"), QStringLiteral("\"5.1-a\\tb\"")}
        << QByteArray() << 0 << QString() << exampleIds;
    // The JSON text has two backslashes and so decodes to one backslash and a t. That exact id
    // goes, and the twin with the tab stays, although its printed form is the very text that was
    // meant.
    QTest::newRow("--id-json where the text is another's printed id")
        << twins << remove + QStringList{QStringLiteral("--id-json"), QStringLiteral("\"5.1-a\\\\tb\"")} << QByteArray()
        << 0 << QString() << exampleIdsAnd(QStringLiteral("5.1-a\tb"));
    // The option adds up when repeated: both records go in one call.
    QTest::newRow("--id-json twice") << unchanged()
                                     << remove
            + QStringList{QStringLiteral("--id-json"), QStringLiteral("\"1.1\""), QStringLiteral("--id-json"),
                QStringLiteral("\"1.2\"")}
                                     << QByteArray() << 0 << QString() << QStringList{QStringLiteral("2.1-recap")};
    // Just "id" is read from each record. The first has another member and the second has none,
    // and both are taken.
    QTest::newRow("- reads the records of bdl2 --json list")
        << unchanged() << remove + QStringList{QStringLiteral("-")}
        << QByteArray(R"([{"id": "1.1", "exerciseId": 1}, {"id": "2.1-recap"}])") << 0 << QString()
        << QStringList{QStringLiteral("1.2")};
    // Ids from standard input are added to those on the command line. A single object is accepted
    // as well as an array of them.
    QTest::newRow("- beside an id") << unchanged() << remove + QStringList{QStringLiteral("1.2"), QStringLiteral("-")}
                                    << QByteArray(R"({"id": "1.1"})") << 0 << QString()
                                    << QStringList{QStringLiteral("2.1-recap")};
    // The number of ids is checked after reading, as it cannot be known from the '-' alone. The
    // message counts the records and names the command.
    QTest::newRow("- for a command of one id, given two")
        << unchanged() << QStringList{QStringLiteral("--root"), rootMark, QStringLiteral("show"), QStringLiteral("-")}
        << QByteArray(R"([{"id": "1.1"}, {"id": "1.2"}])") << 1
        << QStringLiteral("bdl2: <stdin>: 2 records; show takes one script id\n") << exampleIds;
    const QString forms = QStringLiteral(
        "give the records that 'bdl2 --json list' prints (an array, or one a line as jq -c '.[]' gives them), or "
        "script ids one a line, as 'bdl2 list --ids' prints them\n");
    // An empty list is an error and not a successful run that does nothing, so a pipeline that
    // selected no records is noticed.
    QTest::newRow("- without records") << unchanged() << remove + QStringList{QStringLiteral("-")} << QByteArray("[]")
                                       << 1 << QStringLiteral("bdl2: <stdin>: no script ids; ") + forms << exampleIds;
    // The first record is sound and its script still stays in the index: the whole input is read
    // and checked before anything is removed.
    QTest::newRow("- with a record without an id")
        << unchanged() << remove + QStringList{QStringLiteral("-")} << QByteArray(R"([{"id": "1.1"}, {"scriptId": 2}])")
        << 1 << QStringLiteral("bdl2: <stdin>: record 2 has no \"id\" string; ") + forms << exampleIds;
    // The lines end in CR LF, in LF and in nothing, with an empty one between, and all are taken.
    // Plain lines are read in printed form, so 5.1-a\\tb means the id with one backslash, and the
    // twin with the tab stays.
    QTest::newRow("- reads ids one a line, as list --ids prints them")
        << twins << remove + QStringList{QStringLiteral("-")} << QByteArray("1.1\r\n\n5.1-a\\\\tb\n2.1-recap") << 0
        << QString() << QStringList{QStringLiteral("1.2"), QStringLiteral("5.1-a\tb")};
    // Each line is a JSON value of its own, and the kinds can be mixed: the first is a record, the
    // second a bare string.
    QTest::newRow("- reads JSON lines, as jq -c prints them")
        << unchanged() << remove + QStringList{QStringLiteral("-")}
        << QByteArray("{\"id\": \"1.1\", \"exerciseId\": 1}\n\"2.1-recap\"\n") << 0 << QString()
        << QStringList{QStringLiteral("1.2")};
    // The first line is a good record, but the second is cut off after its key. Again nothing is
    // removed, so 1.1 is still in the index.
    QTest::newRow("- with a line that is broken JSON")
        << unchanged() << remove + QStringList{QStringLiteral("-")} << QByteArray("{\"id\": \"1.1\"}\n{\"id\"\n") << 1
        << QStringLiteral("bdl2: <stdin>: line 2 is neither a JSON record nor a script id; ") + forms << exampleIds;
    // Without quotes 1.1 is a JSON number and not a string. That is a mistake in the command line,
    // hence exit code 2 and not 1.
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
void tst_Bdl2Reading::idsGivenExactly()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedErr);
    QFETCH(QStringList, expectedIds);

    const Fixture fixture;
    mutation(fixture.root());
    // The row's input becomes the standard input of bdl2; rows that do not read from it pass an
    // empty one.
    RunOptions options;
    options.input = input;
    const Run run = fixture.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    compareError(run.err, expectedErr, fixture.root());
    // The index is read back from disk after success and failure alike, so a refused command that
    // still changed it is caught.
    QCOMPARE(indexIds(fixture.root()), expectedIds);
}

void tst_Bdl2Reading::oneRuleForIds_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("expectedErr");
    // The typed text 5.1-a\tb, with a backslash and a t, is the exact id of one twin and the
    // printed form of the other. The message offers 5.1-a\\tb, which is the printed form of the
    // first and nothing else. In this source each of those backslashes is doubled once more.
    const QString ambiguous = QStringLiteral("bdl2: script id 5.1-a\\tb is ambiguous: give 5.1-a\\\\tb for the "
                                             "script of that exact text, or the exact text of script 5.1-a\\tb\n");
    const Mutation twins = addTwinIds;
    const QString printedTwin = QStringLiteral("5.1-a\\tb");
    QTest::newRow("show, ambiguous") << twins << QStringList{QStringLiteral("show"), printedTwin} << ambiguous;
    QTest::newRow("topics, ambiguous") << twins << QStringList{QStringLiteral("topics"), printedTwin} << ambiguous;
    // The row gives edit something to change, so it is the id and not a missing option that stops
    // it.
    QTest::newRow("edit, ambiguous") << twins
                                     << QStringList{QStringLiteral("edit"), printedTwin,
                                            QStringLiteral("--script-name"), QStringLiteral("N")}
                                     << ambiguous;
    // A complete copy of the directory of 1.1, topics file included, under an id that has no
    // record. The files could be read, so a refusal can come from the index alone.
    const Mutation stray = [](const QString& root) {
        QVERIFY(copyTree(scriptLocation(root, QStringLiteral("1.1")), scriptLocation(root, QStringLiteral("99.9"))));
    };
    QTest::newRow("topics of a stray directory")
        << stray << QStringList{QStringLiteral("topics"), QStringLiteral("99.9")}
        << QStringLiteral("bdl2: script 99.9 is not in the index\n");
    // All the values of a topic are given, so none that is missing can be the reason for the
    // refusal.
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
void tst_Bdl2Reading::oneRuleForIds()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, words);
    QFETCH(QString, expectedErr);
    const Fixture fixture;
    mutation(fixture.root());
    // The rows hold just the words from the command on, and the root is put in front of them here.
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), fixture.root()} + words);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString());
    // Compared directly, without compareError(): these messages name scripts and hold no path of
    // the fixture.
    QCOMPARE(run.err, expectedErr);
}

void tst_Bdl2Reading::readersTakeTheServerBindle_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::newRow("list") << QStringList{QStringLiteral("list")};
    QTest::newRow("list --ids") << QStringList{QStringLiteral("list"), QStringLiteral("--ids")};
    QTest::newRow("topics") << QStringList{QStringLiteral("topics"), QStringLiteral("1.1")};
    QTest::newRow("check") << QStringList{QStringLiteral("check")};
    QTest::newRow("show") << QStringList{QStringLiteral("--json"), QStringLiteral("show"), QStringLiteral("1.1")};
    QTest::newRow("paths") << QStringList{QStringLiteral("paths"), QStringLiteral("1.1")};
}

// --server names the upload directory as the root for every command that
// takes a bindle, as --root names it.
void tst_Bdl2Reading::readersTakeTheServerBindle()
{
    QFETCH(QStringList, words);
    const Fixture fixture;
    const QString uploads = fixture.home() + QStringLiteral("/BDL2-Uploads");
    // The upload directory is made as a link to the example bindle, so --server finds the example
    // under its own path. It belongs to the user who runs the test, so it is followed.
    QVERIFY(QFile::link(fixture.root(), uploads));
    const Run server = fixture.run(words + QStringList{QStringLiteral("--server")});
    QCOMPARE(server.err, QString());
    QCOMPARE(server.exitCode, 0);
    // The root is given as the path of the link and not as fixture.root(). check, show and paths
    // can print paths, which would differ if the bindle were named in another way.
    const Run root = fixture.run(QStringList{QStringLiteral("--root"), uploads} + words);
    QCOMPARE(server.out, root.out);
    // Two empty outputs would be equal too, so the comparison needs this to mean anything.
    QVERIFY(!server.out.isEmpty());
}

// The tests use no window system, so the guiless main is enough. The class is declared in this
// source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(tst_Bdl2Reading)
#include "tst_bdl2reading.moc"
