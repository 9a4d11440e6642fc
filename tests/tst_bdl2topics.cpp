// How bdl2 edits a script's topics.
#include "bdl2fixture.h"

#include <QtCore/QJsonObject>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace Bdl2Test::Tool;

// Runs the bdl2 program on throwaway bindles and checks what topics add, remove and set print and
// what they leave in topics.js. topicEdits_data() fills a table of commands, and topicEdits()
// takes each row twice: through runRow(), then on a fixture of its own where the file itself can
// be looked at. The last test writes a topics file by hand, with members bdl2 has no option for,
// and compares the parsed array after two edits in a row. The tests share no state, but a row's
// mutation must be applied before its command runs.
class tst_Bdl2Topics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot ahead of the others, and a failure here keeps the test functions
    // from running, so a broken example is reported once and not row by row.
    void initTestCase();

    // Qt Test pairs these two by name: the _data slot fills the table, then the slot without the
    // suffix runs once a row.
    void topicEdits_data();
    void topicEdits();
    void topicEditsKeepWhatTheyDoNotName();
};

void tst_Bdl2Topics::initTestCase()
{
    verifyExample();
}

void tst_Bdl2Topics::topicEdits_data()
{
    // Rows must stream their values in this order: mutation, arguments, exit code, standard
    // output, standard error, then the listing added below.
    addRunColumns();
    // The topics listing after the run.
    QTest::addColumn<QString>("expectedTopics");
    const QStringList topics = {QStringLiteral("--root"), rootMark, QStringLiteral("topics")};
    // The values sit at edges: a duration of -1, which must not be taken for an option, and a
    // description with a tab and a letter beyond ASCII.
    const QStringList add = topics
        + QStringList{QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"), QStringLiteral("9"),
            QStringLiteral("--channel"), QStringLiteral("2"), QStringLiteral("--type"), QStringLiteral("1"),
            QStringLiteral("--start"), QStringLiteral("200"), QStringLiteral("--duration"), QStringLiteral("-1"),
            QStringLiteral("--description"), QStringLiteral("Tab\tand ä")};

    // The listing shows the tab as a backslash and a t, so a topic stays on one line. The new
    // topic comes after the three of the example.
    QTest::newRow("add") << unchanged() << add << 0 << QString() << QString()
                         << QString(exampleTopics
                                + QStringLiteral(
                                    "9   2        1     200    -1        -       -                    Tab\\tand ä\n"));
    // With the topics directory gone, add has to make both the directory and the file. The FILE
    // column is narrower than in the row above because no topic here has a file name.
    QTest::newRow("add creates the file")
        << removing(QStringLiteral("scripts/1.1/topics")) << add << 0 << QString() << QString()
        << QStringLiteral("ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE  DESCRIPTION\n"
                          "9   2        1     200    -1        -       -     Tab\\tand ä\n");
    // Topic 2 is one of the example's three, so this add is refused and the topic there is not
    // overwritten.
    QTest::newRow("add an id there already")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("add"), QStringLiteral("--id"), QStringLiteral("2"),
                QStringLiteral("--channel"), QStringLiteral("1"), QStringLiteral("--type"), QStringLiteral("1"),
                QStringLiteral("--start"), QStringLiteral("0"), QStringLiteral("--duration"), QStringLiteral("1"),
                QStringLiteral("--description"), QStringLiteral("d")}
        << 1 << QString() << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js holds a topic 2 already\n")
        << exampleTopics;
    // Cutting the last two words takes away --description and its value. A usage error ends with
    // 2, where an id already taken ends with 1.
    QTest::newRow("add without a description")
        << unchanged() << add.mid(0, add.size() - 2) << 2 << QString()
        << QStringLiteral("bdl2: topics add: missing option --description\n") << exampleTopics;
    // A usage error is one before the index is read or the lock waited for.
    QTest::newRow("add without a description to a script not in the index")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("9.9"), QStringLiteral("add"), QStringLiteral("--id"), QStringLiteral("1")}
        << 2 << QString() << QStringLiteral("bdl2: topics add: missing option --channel\n") << exampleTopics;
    // The ids are given out of file order; topic 2 is what stays.
    QTest::newRow("remove two")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("3"), QStringLiteral("1")}
        << 0 << QString() << QString()
        << QStringLiteral(
               "ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE                 DESCRIPTION\n"
               "2   1        2     45     90        2       worked-example.html  Finding a common denominator\n");
    // Topic 1 exists and topic 7 does not. A removal is all or nothing, so topic 1 stays too.
    QTest::newRow("remove an unknown one")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("1"), QStringLiteral("7")}
        << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js holds no topic 7; nothing was removed\n")
        << exampleTopics;
    // The second 3 must not be looked up after the first has removed the topic, or the command
    // would fail with "holds no topic 3".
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
    // The word none clears the filter, which the listing shows as a dash. Fields not named, such
    // as start 45 and duration 90 of topic 2, stay.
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
    // Renumbering topic 2 to 3 would leave two topics with one id.
    QTest::newRow("set a new id there already")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--id"),
                QStringLiteral("3")}
        << 1 << QString() << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js holds a topic 3 already\n")
        << exampleTopics;
    // Seen from scripts/1.1/topics, this path climbs two levels to scripts/scripts.js, the index
    // itself.
    QTest::newRow("set a file name outside the topics directory")
        << unchanged()
        << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"),
                QStringLiteral("--filename"), QStringLiteral("../../scripts.js")}
        << 2 << QString()
        << QStringLiteral("bdl2: --filename: topic file name '../../scripts.js' is not a single path component\n")
        << exampleTopics;
    // This name holds no slash, so a check that looks for slashes alone would let it through.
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
    // The limits are those of a signed 32-bit integer. A larger number is refused with the range
    // named, not cut to fit.
    QTest::newRow("out of range") << unchanged()
                                  << topics
            + QStringList{QStringLiteral("1.1"), QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--start"),
                QStringLiteral("99999999999")}
                                  << 2 << QString()
                                  << QStringLiteral(
                                         "bdl2: --start: 99999999999 is out of range (-2147483648 to 2147483647)\n")
                                  << exampleTopics;
    // The one topic has an id but no channel, so the file does not load. The empty listing skips
    // the comparison by listing; the bytes are still compared, as the exit code is not 0.
    QTest::newRow("a topics file that does not read")
        << writing(QStringLiteral("scripts/1.1/topics/topics.js"), "[{\"id\": 1}]")
        << topics + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:1: topic 1: no element with key: channel\n")
        << QString();
    // The byte 0xff occurs in no valid UTF-8 text. The escape ends before the q, which is no hex
    // digit, so one byte goes in ahead of "quiz". It sits in topic 3, yet removing topic 1 is
    // refused, since saving rewrites the whole file.
    QTest::newRow("invalid UTF-8 in the topics file")
        << editing(QStringLiteral("scripts/1.1/topics/topics.js"), "Quick quiz", "Quick \xffquiz")
        << topics + QStringList{QStringLiteral("1.1"), QStringLiteral("remove"), QStringLiteral("1")} << 1 << QString()
        << QStringLiteral("bdl2: <root>/scripts/1.1/topics/topics.js:25:31: byte 0xff is not valid UTF-8, and saving "
                          "would replace it; bdl2 leaves the file as it is\n")
        << QString();
}

// A topics edit is checked whole before the file is replaced: a refused one
// leaves the topics file byte for byte as it was.
void tst_Bdl2Topics::topicEdits()
{
    // runRow() keeps its fixture to itself, so the command runs again below on one whose files can
    // be read.
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedTopics);
    const Fixture fixture;
    // The mutation makes the starting state, so it comes before the bytes are taken that a refused
    // edit must keep.
    mutation(fixture.root());
    const QString topicsJs = topicsJsLocation(fixture.root(), QStringLiteral("1.1"));
    const QByteArray before = contentOf(topicsJs);
    fixture.run(arguments);
    if (exitCode != 0)
        QCOMPARE(contentOf(topicsJs), before);
    // An empty listing marks the rows that compare none: those with an unreadable topics file and
    // the one with a linked script directory.
    if (expectedTopics.isEmpty())
        return;
    // The result is read back through bdl2's own listing of script 1.1, also for the row whose
    // command names 9.9.
    const Run listed
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("topics"), QStringLiteral("1.1")});
    QCOMPARE(listed.err, QString());
    QCOMPARE(listed.out, expectedTopics);
    // Written as the library writes an array document, under the name it is read by.
    QVERIFY(contentOf(topicsJs).startsWith("globalThis.topicsJs = \n["));
}

// Members of a topic that bdl2 does not know, and topics an edit does not
// name, come through an edit unchanged.
void tst_Bdl2Topics::topicEditsKeepWhatTheyDoNotName()
{
    const Fixture fixture;
    const QString topicsJs = topicsJsLocation(fixture.root(), QStringLiteral("1.1"));
    // Topic 1 carries "notes", which the set action has no option for, and topic 2 an "src" in
    // place of a file name. Both must last through the edit of topic 1.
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
    // Built from the array that was written, with one value changed, so a member lost or added in
    // either topic shows as a difference.
    QJsonArray expected = before;
    // toObject() gives a copy, so the change reaches the array only by the replace() below.
    QJsonObject first = expected.at(0).toObject();
    first.insert(QLatin1String("description"), QLatin1String("c"));
    expected.replace(0, first);
    using ArrayDocument = JsParser<TarnUtils::JsonArray, QJsonArray>;
    QCOMPARE(ArrayDocument::read(QStringLiteral("topicsJs"), topicsJs, true), expected);

    // A file name set is the topic's file: the older "src" goes, which would
    // name another, and the dry run says so.
    const QStringList setFile
        = {QStringLiteral("--root"), fixture.root(), QStringLiteral("topics"), QStringLiteral("1.1"),
            QStringLiteral("set"), QStringLiteral("2"), QStringLiteral("--filename"), QStringLiteral("t.mp4")};
    // The dry run has to come before the real one, while topic 2 still has its "src" and no
    // "filename"; hence "from null" in the message.
    const Run dry = fixture.run(setFile + QStringList{QStringLiteral("--dry-run")});
    QCOMPARE(dry.out,
        QStringLiteral("would change filename of topic 2 from null to 't.mp4' in '%1'\n"
                       "would drop src of topic 2 ('s.mp4') in '%1'\n")
            .arg(topicsJs));
    QCOMPARE(fixture.run(setFile).exitCode, 0);
    // Goes on from the array the first edit left, so the description "c" of topic 1 must last
    // through the second edit as well.
    QJsonObject second = expected.at(1).toObject();
    second.remove(QLatin1String("src"));
    second.insert(QLatin1String("filename"), QLatin1String("t.mp4"));
    expected.replace(1, second);
    QCOMPARE(ArrayDocument::read(QStringLiteral("topicsJs"), topicsJs, true), expected);
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_Bdl2Topics)
#include "tst_bdl2topics.moc"
