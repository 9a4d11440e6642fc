// What bdl2 check finds, and what check --fix repairs and leaves alone.
#include <scripts_js_lock.h>

#include "bdl2fixture.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QSysInfo>

#include <future>
#include <optional>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace Bdl2Test::Tool;

namespace {

// A symbolic link at relative whose text is target.
Mutation linking(const QString& relative, const QString& target)
{
    // The paths are captured by value, as the data function that builds this object has returned
    // by the time a test runs it on its fixture. The target is written into the link as given, so
    // a relative one counts from the link's own directory: "../../1.1" at scripts/1.2/topics/
    // leads to scripts/1.1. A failed QCOMPARE leaves just this lambda, not the test that called
    // it.
    return [relative, target](const QString& root) {
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(root, relative)).constData()), 0);
    };
}

// Every entry below root but the lock's files, with its size: what check
// must leave as it found it.
QStringList treeBesideTheLock(const QString& root)
{
    QStringList tree;
    // Hidden brings in names that start with a dot, such as .bdl2-temp-*, and System brings in
    // FIFOs and links that lead nowhere; without the two flags, changes to such entries would pass
    // unseen. FollowSymlinks is not given, so the walk stays out of directories behind links.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The prefix test works at whatever depth the name occurs and drops the lock file together
        // with its .guard, .rmlock and .break- companions. Leftovers of the lock that a row plants
        // are therefore outside this comparison as well.
        if (!it.fileName().startsWith(QLatin1String("scripts.js.lock")))
            tree << QDir(root).relativeFilePath(it.filePath()) + QLatin1Char(' ') + QString::number(it.fileInfo().size());
    }
    // QDirIterator promises no order, so two lists of an unchanged tree compare equal only once
    // they are sorted.
    tree.sort();
    return tree;
}

} // namespace

// Qt Test calls initTestCase first, then the test slots, running a slot once for each row of the
// _data slot named after it. Each call builds a Fixture of its own, applies the row's mutation to
// it and runs the bdl2 program on it, so rows share no files and can be run singly. What the
// program prints is compared word for word, so a changed message must be changed in the rows too.
class tst_Bdl2Check : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Being a private slot is what makes a function part of the run: Qt Test finds tests through
    // the meta-object. A test that takes rows needs a slot of the same name with _data appended,
    // or its QFETCH finds no column.
    void initTestCase();

    void checkFixDryRun_data();
    void checkFixDryRun();
    void check_data();
    void check();
    void checkNeverWaitsForTheLock();
    void checkCreatesNothing();
    void lockLeftBehind_data();
    void lockLeftBehind();
    void lockFilesThisUserCannotOpen_data();
    void lockFilesThisUserCannotOpen();
    void checkFix_data();
    void checkFix();
    void checkFixLeavesALiveWritersFiles();
    void checkFixRemovesOnlyBesideItsLock();
    void checkFixRewritesOnlyWhatItShowed();
    void invalidUtf8_data();
    void invalidUtf8();
};

void tst_Bdl2Check::initTestCase()
{
    // After a failure in initTestCase Qt Test runs none of the test functions, so a problem found
    // here shows once and not as a failure of row after row.
    verifyExample();
}

// A row is one change to a fresh example and the findings that plain check must list for it, in
// the order it prints them, since check() compares by position. For one script that order is
// directory, page, archive, topics file. An expectation that ends in '*' is compared as a prefix.
void tst_Bdl2Check::check_data()
{
    // A Mutation is stored here and called later with the root of the fixture, which does not
    // exist yet while the rows are made. For the same reason the expected texts carry the mark
    // <root>, which the test replaces once it knows the path.
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("expectedProblems");

    const QString index = QStringLiteral("<root>/scripts/scripts.js");
    // An empty list stands for a bindle with nothing to report: check() then expects exit code 0
    // and the single line "no problems found".
    QTest::newRow("clean") << unchanged() << QStringList();
    // Another user's link is named once and never followed: the places
    // behind it, and the topic files, are not judged.
    if (::geteuid() == 0) {
        // The marker %1 takes the owner's name and %2 the text of the link. The rows in this block
        // are added only when the tests run as root; for other users they are absent from the run,
        // not skipped within it.
        const QString notFollowed = QStringLiteral(
            "<root>/scripts/1.2: script directory of script 1.2: '<root>/scripts/1.2' is a link owned by user %1, not "
            "by you or root; not followed (give the path it leads to, '%2', where you trust it)");
        QTest::newRow("another user's link as a script directory")
            << linkOfAnotherUser(QStringLiteral("scripts/1.2"), QStringLiteral("/root"))
            << QStringList{notFollowed.arg(userName(anotherUser), QStringLiteral("/root"))};
        // The link leads to a place that does not exist, and the finding differs from that of the
        // row above in the path alone. What lies behind another user's link thus makes no
        // difference to what check says.
        QTest::newRow("another user's link as a script directory, to nothing")
            << linkOfAnotherUser(QStringLiteral("scripts/1.2"), QStringLiteral("/nonexistent"))
            << QStringList{notFollowed.arg(userName(anotherUser), QStringLiteral("/nonexistent"))};
        // Just the topics file is a link here, so the script's directory and page still count as
        // present. The single expected finding also shows that the topic files are not looked for:
        // the list that names them is not read.
        QTest::newRow("another user's link as a topics file")
            << linkOfAnotherUser(QStringLiteral("scripts/1.2/topics/topics.js"), QStringLiteral("/etc/shadow"))
            << QStringList{QStringLiteral("<root>/scripts/1.2/topics/topics.js: topics file of script 1.2: "
                                          "'<root>/scripts/1.2/topics/topics.js' is a link owned by user %1, not by "
                                          "you or root; not followed (give the path it leads to, '/etc/shadow', "
                                          "where you trust it)")
                       .arg(userName(anotherUser))};
        // The topics file itself is the user's own and is read, which is how check knows that this
        // name belongs to topic 1. The refusal then concerns that one file, and the script's other
        // places give no finding.
        QTest::newRow("another user's link as a topic's file")
            << linkOfAnotherUser(QStringLiteral("scripts/1.2/topics/number-line.html"), QStringLiteral("/etc/shadow"))
            << QStringList{QStringLiteral("<root>/scripts/1.2/topics/number-line.html: file of topic 1: "
                                          "'<root>/scripts/1.2/topics/number-line.html' is a link owned by user %1, "
                                          "not by you or root; not followed (give the path it leads to, "
                                          "'/etc/shadow', where you trust it)")
                       .arg(userName(anotherUser))};
    }
    // A script directory that is not there holds neither page nor topics.
    const QStringList directoryOf12Missing
        = QStringList{QStringLiteral("<root>/scripts/1.2: script directory of script 1.2 is missing"),
            QStringLiteral("<root>/scripts/1.2/index.html: page of script 1.2 is missing"),
            QStringLiteral("<root>/scripts/1.2/topics/topics.js: topics file of script 1.2 is missing")};
    // The archive scripts/1.2.tar.bz2 lies beside the directory, not in it, so it is still there
    // and is missing from the expected list. No topic file is listed either, as the topics file
    // that would name them is gone with the directory.
    QTest::newRow("missing script directory") << removing(QStringLiteral("scripts/1.2")) << directoryOf12Missing;
    // The helper both() joins two mutations into one; rows that need three nest it. The two
    // findings belong to different scripts and come in the order of the scripts, 1.1 before
    // 2.1-recap.
    QTest::newRow("missing page and archive")
        << both(removing(QStringLiteral("scripts/1.1/index.html")),
               removing(QStringLiteral("scripts/2.1-recap.tar.bz2")))
        << QStringList{QStringLiteral("<root>/scripts/1.1/index.html: page of script 1.1 is missing"),
               QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: archive of script 2.1-recap is missing")};
    // Something that is there but no regular file is named as what it is,
    // and never opened for reading, which would block on a FIFO.
    QTest::newRow("FIFOs in place of page, archive and topics file")
        << both(both(makingFifo(QStringLiteral("scripts/1.1/index.html")),
                    makingFifo(QStringLiteral("scripts/1.2.tar.bz2"))),
               makingFifo(QStringLiteral("scripts/2.1-recap/topics/topics.js")))
        << QStringList{QStringLiteral("<root>/scripts/1.1/index.html: page of script 1.1 is not a regular file (FIFO)"),
               QStringLiteral("<root>/scripts/1.2.tar.bz2: archive of script 1.2 is not a regular file (FIFO)"),
               QStringLiteral("<root>/scripts/2.1-recap/topics/topics.js: topics do not read: unable to read file at "
                              "<root>/scripts/2.1-recap/topics/topics.js: not a regular file (FIFO)")};
    // The document is well-formed JSON, but its one topic has nothing beyond an id, so reading
    // stops at the first key it lacks. The finding has a line and no column, hence ":1:" after the
    // path. Without a list that reads there are no file names to look for, and no further finding
    // follows.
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
    // The name ".." leads from topics/ to scripts/1.2, which exists, so a mere test for presence
    // would pass it. The name itself is judged, and it has to be a single component of a path.
    QTest::newRow("topic file outside the topics directory") << writing(QStringLiteral("scripts/1.2/topics/topics.js"),
        R"([{"id": 1, "channel": 1, "description": "d", "type": 1, "start": 0, "duration": 5, "filter": null, "filename": ".."}])")
                                                             << QStringList{QStringLiteral(
                                                                    "<root>/scripts/1.2/topics/topics.js: topic file "
                                                                    "name '..' is not a single path component")};
    // Links that belong to the user who runs check are followed, unlike those of another user
    // above. A directory or an archive found behind one counts as present, so nothing is reported.
    QTest::newRow("script directory and archive behind links")
        << both(linkingFrom(QStringLiteral("scripts/1.1"), QStringLiteral("elsewhere")),
               linkingFrom(QStringLiteral("scripts/2.1-recap.tar.bz2"), QStringLiteral("elsewhere.tar.bz2")))
        << QStringList();
    // The second mutation takes away what the link leads to. A link to nothing is then reported
    // just as an absent directory is, with the same three findings.
    QTest::newRow("links that lead nowhere") << both(linkingFrom(QStringLiteral("scripts/1.2"), QStringLiteral("gone")),
        removing(QStringLiteral("gone"))) << directoryOf12Missing;
    // One entry gives two findings. Script 2.1-recap expects an archive under this name and a
    // directory does not count as one; looked at as a directory, it is called 2.1-recap.tar.bz2,
    // an id that no record has.
    QTest::newRow("archive that is a directory")
        << both(removing(QStringLiteral("scripts/2.1-recap.tar.bz2")),
               makingDirectory(QStringLiteral("scripts/2.1-recap.tar.bz2")))
        << QStringList{QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: archive of script 2.1-recap is missing"),
               QStringLiteral("<root>/scripts/2.1-recap.tar.bz2: script directory that no record names")};
    // The directory 9.9 is made first and reported last, as entries without a record come in the
    // order of their names and not of their making.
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
    // The same two kinds of leftovers are looked for beside each topics.js. The mutation writes
    // into 1.2 first, while the findings follow the paths, so the one in 1.1 leads.
    QTest::newRow("save leftovers in a topics directory")
        << both(writing(QStringLiteral("scripts/1.2/topics/.bdl2-temp-Ab3xQ9Zz0Lm1"), "["),
               makingDirectory(QStringLiteral("scripts/1.1/topics/.bdl2-save-Ab3xYz7Qp0Lm")))
        << QStringList{QStringLiteral("<root>/scripts/1.1/topics/.bdl2-save-Ab3xYz7Qp0Lm: temporary directory left by "
                                      "an interrupted save"),
               QStringLiteral(
                   "<root>/scripts/1.2/topics/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save")};
    // The three files belong to different stages of losing or taking over a lock, and each kind
    // has its own text. The name starting with a dot sorts before those starting with "scripts",
    // which is why the FUSE file leads the list though it is written last.
    QTest::newRow("leftovers of the lock")
        << both(writing(QStringLiteral("scripts/scripts.js.lock.break-4242-5eed"), "4242\n"),
               both(writing(QStringLiteral("scripts/scripts.js.lock.rmlock"), "4242\n"),
                   writing(QStringLiteral("scripts/.fuse_hidden0000002a00000001"), "4242\n")))
        << QStringList{
               QStringLiteral("<root>/scripts/.fuse_hidden0000002a00000001: file that a FUSE mount kept for a file "
                              "removed while open; it goes when the process that holds it open ends, and stays where "
                              "the mount ended first: remove it by hand then"),
               QStringLiteral("<root>/scripts/scripts.js.lock.break-4242-5eed: lock file set aside by a writer that "
                              "died while taking it over"),
               QStringLiteral("<root>/scripts/scripts.js.lock.rmlock: breaker's file left by a writer that died while "
                              "taking a lock over")};
    // The name starts with .bdl2-save- and belongs to a directory, where .bdl2-temp- belongs to a
    // file. The two texts differ in that one word.
    QTest::newRow("save interrupted in a shared directory")
        << makingDirectory(QStringLiteral("scripts/.bdl2-save-Ab3xYz7Qp0Lm"))
        << QStringList{QStringLiteral(
               "<root>/scripts/.bdl2-save-Ab3xYz7Qp0Lm: temporary directory left by an interrupted save")};
    // A directory where the lock file belongs cannot be taken for a lock of a live or a dead
    // writer, so it has a finding of its own that asks for removal by hand. treeBesideTheLock()
    // passes over this name.
    QTest::newRow("directory in place of the lock file")
        << Mutation([](const QString& root) { QDir().mkpath(scriptsJsLockLocation(root)); })
        << QStringList{QStringLiteral("<root>/scripts/scripts.js.lock: lock file that is not a regular file; writers "
                                      "are refused until it is gone; remove it by hand")};
    QTest::newRow("broken index")
        << both(writing(QStringLiteral("scripts/scripts.js"), "globalThis.scriptsJs = \n{\"1.1\"};"),
               writing(QStringLiteral("scripts/.bdl2-temp-000000000000"), "{}"))
        << QStringList{index + QStringLiteral(":2:7: index does not load: missing name separator"),
               QStringLiteral("<root>/scripts/.bdl2-temp-000000000000: temporary file left by an interrupted save")};
    // With the whole directory gone the one finding is that the index does not load. It carries no
    // line or column, as no text was read.
    QTest::newRow("missing scripts directory") << removing(QStringLiteral("scripts"))
                                               << QStringList{index + QStringLiteral(": index does not load: file '")
                                                      + index + QStringLiteral("' doesn't exist")};
    // An id is made of exerciseId, scriptId and the custom name: 1, 1 and "/etc" give "1.1-/etc".
    // The slash makes it unusable as a name in scripts/, so no directory or archive is looked for
    // under it. This record replaces those of the example, which leaves the three directories and
    // three archives there without one: six findings after the two on the index.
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
    // Several rows add members behind this text on the same line. The line count of the index
    // stays as it was, so the numbers 3, 13 and 23 in the expected findings still hold.
    const QByteArray firstName = R"("scriptName": "Adding fractions")";
    // The key of a member is not what identifies a script; the id comes from the fields of the
    // record. So 'zzz' still stands for 1.2, whose files are found, and the one finding concerns
    // the key that the next save would change.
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
    // Here the repeated member has the right key, so keeping the later one needs no renaming and
    // one finding is enough, placed at the member that gets lost and naming the line of the other.
    QTest::newRow("one name twice") << editing(
        indexFile, R"(    "1.2": {)", "    \"1.1\": " + recordText(1) + ",\n    \"1.2\": {")
                                    << QStringList{index
                                           + QStringLiteral(
                                               ":3: member '1.1' appears again on line 13; only that one is read, and "
                                               "the next save drops this one")};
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
    // Both texts mean the same instant: 16:40 at two hours ahead of UTC is 14:40Z, which is
    // 1772635200 seconds. It is reported all the same, since the next save would replace the text
    // by the form it writes itself.
    QTest::newRow("iso that the next save rewrites")
        << editing(indexFile, "2026-03-04T14:40:00Z", "2026-03-04T16:40:00+02:00")
        << QStringList{index
               + QStringLiteral(":13: member '1.2': \"createdAt.iso\" is '2026-03-04T16:40:00+02:00', not the time of "
                                "\"secsSinceEpoch\", 2026-03-04T14:40:00Z; the next save writes that")};
    // The mutation has to read the index before it can change the line ends, so it is a lambda of
    // its own; the inner writing() builds a second mutation and calls it at once. The two findings
    // come before the members are judged, and the records themselves still load.
    QTest::newRow("byte order mark and CRLF line ends")
        << Mutation([](const QString& root) {
               QByteArray content = contentOf(scriptsJsLocation(root));
               writing(QStringLiteral("scripts/scripts.js"), "\xef\xbb\xbf" + content.replace("\n", "\r\n"))(root);
           })
        << QStringList{index + QStringLiteral(":1:1: byte order mark; the next save drops it"),
               index + QStringLiteral(":1: CRLF line ends; the next save writes line feeds only")};
    // The index holds the JSON escape \n, so the custom name contains a real line feed, while the
    // expected text has a backslash and an n. Printed as it is, the name would put "no problems
    // found" on a line of its own in the middle of a list of problems. The id is still one path
    // component, so its places are looked for and reported missing.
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
    // The id is "1.1-" and 250 letters, 254 bytes; ".tar.bz2" adds 8, which makes the 262 of the
    // message. It is the archive's name that is too long first, so that is the one measured. The
    // limit is left open by the '*' at the end of the expectation.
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
    // The text stops after "check --fix " with its space, as what follows depends on the change: a
    // rename is completed or undone, a removal can only be completed.
    const QString byDeadWriter = QStringLiteral(" by process %1 on host '%2', which is gone; check --fix ")
                                     .arg(deadPid)
                                     .arg(QSysInfo::machineHostName());
    // The planted change is recorded in a hidden file under this name. Its finding comes after
    // those of the places that records name, and before those of entries that no record names, as
    // the two rows below show.
    const QString record = QStringLiteral("<root>/scripts/.bdl2-intent-Ab3xQ9Zz0Lm1: ");
    // The files have been moved to 1.2-moved while the index still says 1.2. Plain check does not
    // fold the seven effects together: four places are missing, one record explains why, and two
    // entries have no record.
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
    // The index has no script 3.1, so its removal was saved and just the files were left. Making
    // scripts/3.1/topics also makes the directory above it, and without a record nobody misses the
    // page.
    QTest::newRow("interrupted removal")
        << both(both(makingDirectory(QStringLiteral("scripts/3.1/topics")),
                    writing(QStringLiteral("scripts/3.1.tar.bz2"), "BZh9")),
               interruptedChange({}, {QStringLiteral("3.1")}, false))
        << QStringList{record + QStringLiteral("an interrupted removal of the files of 3.1") + byDeadWriter
                + QStringLiteral("completes it"),
               QStringLiteral("<root>/scripts/3.1: script directory that no record names"),
               QStringLiteral("<root>/scripts/3.1.tar.bz2: archive that no record names")};
    // The name "1.1-a.tar.bz2" would serve as the directory of this script and as the archive of a
    // script "1.1-a". The id is refused, its places are not looked for, and what belonged to 1.1
    // is left without a record.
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
void tst_Bdl2Check::check()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, expectedProblems);

    // The fixture is a new copy for this row, so the mutation can break it at will. It has to live
    // to the end of the function, as both runs and the comparisons after them read from it.
    const Fixture fixture;
    mutation(fixture.root());
    // Both snapshots are taken after the mutation and before the first run. They hold what check
    // was given, and the comparison at the end covers the text run and the JSON run together.
    const QByteArray indexBefore = contentOf(fixture.index());
    const QStringList treeBefore = treeBesideTheLock(fixture.root());
    expectedProblems = substituted(expectedProblems, fixture.root());

    const Run run = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check")});
    QCOMPARE(run.err, QString());
    // The exit code tells the result without a look at the output: 0 for no finding, 1 for at
    // least one. Nothing goes to the error output in either case, as findings are the regular
    // output of check.
    QCOMPARE(run.exitCode, expectedProblems.isEmpty() ? 0 : 1);
    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The line "no problems found" is no finding, so a count of lines would be one too high for an
    // empty list. For the other rows the equal sizes matter to the loop below, which reads the
    // lines by index.
    if (expectedProblems.isEmpty())
        QCOMPARE(lines, QStringList{QStringLiteral("no problems found")});
    else
        QCOMPARE(lines.size(), expectedProblems.size());

    const Run json
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("check")});
    QCOMPARE(json.exitCode, run.exitCode);
    // Output that does not parse gives an empty document and so an empty array. Where findings are
    // expected, the size comparison after it then stops the test before the loop reads an element.
    const QJsonArray problems = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(problems.size(), expectedProblems.size());

    // The three lists are walked by one index: expectation, line of text and JSON object at i must
    // be about the same finding. This ties the two output forms to one order.
    for (qsizetype i = 0; i < expectedProblems.size(); ++i) {
        // A copy is taken as the '*' may be cut off its end below.
        QString expected = expectedProblems.at(i);
        // What --fix would repair is marked; checkFixDryRun checks which.
        const bool fixable = problems.at(i).toObject().value(QLatin1String("fixable")).toBool();
        const QString mark = QStringLiteral(" (check --fix repairs this)");
        // The mark must be on a line exactly when the JSON says the finding can be repaired. It is
        // then cut off, so that the rows need not repeat it and the comparison with the JSON
        // message below works on the bare text.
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
        // QJsonObject::keys() returns the names sorted, hence the alphabetical list. A finding
        // without a line or a column still has those keys, with null as the value, so readers of
        // the JSON meet one form throughout. The parentheses keep the commas of the list from
        // splitting the macro's arguments.
        QCOMPARE(problem.keys(),
            (QStringList{QStringLiteral("column"), QStringLiteral("fixable"), QStringLiteral("fixed"),
                QStringLiteral("id"), QStringLiteral("kind"), QStringLiteral("line"), QStringLiteral("message"),
                QStringLiteral("path")}));
        // The pattern asks for at least one capital after the first word: "lockHeld" and
        // "invalidUtf8" match, a plain "lock" or "lock-held" does not. Being static, it is
        // compiled once for the whole run.
        static const QRegularExpression camelCase(QStringLiteral("^[a-z]+(?:[A-Z][a-z0-9]*)+$"));
        QVERIFY2(camelCase.match(problem.value(QLatin1String("kind")).toString()).hasMatch(),
            qPrintable(problem.value(QLatin1String("kind")).toString()));
        // Without --fix nothing was tried, so the value is null. A missing key would not pass
        // here, as isNull() is false for an undefined value.
        QVERIFY(problem.value(QLatin1String("fixed")).isNull());
        QString place = problem.value(QLatin1String("path")).toString();
        for (const QLatin1String key : {QLatin1String("line"), QLatin1String("column")}) {
            if (!problem.value(key).isNull())
                place += QLatin1Char(':') + QString::number(problem.value(key).toInt());
        }
        // The text form shows a line feed escaped; the JSON form keeps it.
        QString asText = place + QStringLiteral(": ") + problem.value(QLatin1String("message")).toString();
        QCOMPARE(asText.replace(QLatin1Char('\n'), QLatin1String("\\n")), lines.at(i));
    }
    // The tree holds names and sizes but no contents, so the index, which a careless check might
    // rewrite at equal length, is compared byte by byte as well.
    QCOMPARE(contentOf(fixture.index()), indexBefore);
    QCOMPARE(treeBesideTheLock(fixture.root()), treeBefore);
}

// check never waits for the lock: held by a writer, the lock is one more
// finding, every other problem is still listed, and the save files beside
// the index are left alone.
void tst_Bdl2Check::checkNeverWaitsForTheLock()
{
    const Fixture fixture;
    const QString root = fixture.root();
    // Without a lock in the way this file would be a finding of its own. It is absent from the
    // expected output below, as a temporary file may belong to the writer that holds the lock
    // right now.
    QVERIFY(writeFile(scriptsLocation(root) + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    QVERIFY(QFile::remove(root + QStringLiteral("/scripts/1.1/index.html")));
    // The test's own process is the live writer, and it holds the lock until the function ends,
    // through both runs. Its process id, program and host are what check has to name.
    const ScriptsJsLock lock(root);
    QElapsedTimer timer;
    timer.start();
    // A wait of 60 seconds is allowed on purpose. A check that honoured it would take that long,
    // twice the 30 seconds of the limit below, so slow machines and real waiting are easily told
    // apart.
    const Run run = fixture.run(
        {QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("60"), QStringLiteral("check")});
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out,
        QStringLiteral("%1/1.1/index.html: page of script 1.1 is missing\n"
                       "%2: lock held by process %3 (%4) on host '%5'; check did not wait for it, and does not "
                       "judge the temporary files of a save while it is held\n")
            .arg(scriptsLocation(root), lock.fileName(), QString::number(QCoreApplication::applicationPid()),
                ownProgram(), QSysInfo::machineHostName()));
    // The page and the lock are again the two findings. The kind lets a program recognise a held
    // lock without reading the message.
    const Run json = fixture.run({QStringLiteral("--root"), root, QStringLiteral("--json"), QStringLiteral("check")});
    const QJsonArray problems = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(problems.size(), 2);
    QCOMPARE(problems.at(1).toObject().value(QLatin1String("kind")).toString(), QStringLiteral("lockHeld"));
}

// A reader creates nothing, not even for a moment: a check killed at any
// point leaves no lock file for the next one to trip over.
void tst_Bdl2Check::checkCreatesNothing()
{
    const Fixture fixture;
    const QString scripts = scriptsLocation(fixture.root());
    // The file is planted before the watch is set up, so its own making causes no event. It also
    // gives check something to look into: with a leftover to judge, it has a reason to ask about
    // the lock.
    QVERIFY(writeFile(scripts + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    // A watch sees a file that is made and removed again within one run, which comparing the
    // directory before and after would miss. IN_NONBLOCK is needed for the read at the end: with
    // no events queued, a blocking one would hang the test.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // The comparisons return from the function when they fail, so closing is left to a scope guard
    // and not to a last line that might not be reached.
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    // The watch covers the entries of the scripts directory itself, where the lock's files live,
    // and not those of the directories below it. A file renamed into place counts as well as one
    // that is created.
    QVERIFY(
        ::inotify_add_watch(watch, QFile::encodeName(scripts).constData(), IN_CREATE | IN_DELETE | IN_MOVED_TO) >= 0);
    const Run run = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check")});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out,
        scripts
            + QStringLiteral(
                "/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save (check --fix repairs this)\n"));
    char events[4096];
    // The program has ended by now, so whatever it did would be queued. A read of -1 with EAGAIN
    // means that the queue is empty; one event would give a positive length.
    QCOMPARE(::read(watch, events, sizeof events), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

void tst_Bdl2Check::lockLeftBehind_data()
{
    // The two texts in the middle are the endings of the two output lines, for the lock file and
    // for the temporary file. That way one expected output serves both rows.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("lockFixed");
    QTest::addColumn<QString>("saveFixed");
    QTest::addColumn<int>("exitCode");

    const QString repairs = QStringLiteral(" (check --fix repairs this)");
    // Plain check promises repair for both, as the process that held the lock is gone. It leaves
    // them where they are and reports them through exit code 1.
    QTest::newRow("check") << QStringList{QStringLiteral("check")} << repairs << repairs << 1;
    // --fix takes the lock over, as any writer, and removes what its save left.
    QTest::newRow("check --fix") << QStringList{QStringLiteral("check"), QStringLiteral("--fix")}
                                 << QStringLiteral(" (fixed: taken over and removed)")
                                 << QStringLiteral(" (fixed: removed)") << 0;
}

// A writer that died holding the lock left its lock file: check names it and
// whose it was, and does not take it, or a save's temporary file beside it,
// for anything else.
void tst_Bdl2Check::lockLeftBehind()
{
    const Fixture fixture;
    const QString root = fixture.root();
    QVERIFY(writeFile(scriptsLocation(root) + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    // The lock must be held by a process that no longer exists, so it is taken in a child. _exit()
    // ends the child at once, without destructors or exit handlers, and so leaves the lock file
    // behind.
    const QString took = inChild([&] {
        // Never destroyed: the child ends holding the lock, as a killed writer does.
        new ScriptsJsLock(root);
        ::_exit(0);
        // This is not reached after _exit(); it gives the lambda its return type. An empty result
        // in the parent means that the child had nothing to complain about.
        return std::string();
    });
    QVERIFY2(took.isEmpty(), qPrintable(took));
    // The state is confirmed before check is run. If the child had released the lock, or its
    // process were still taken for alive, the output below would be wrong for reasons that have
    // nothing to do with check.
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
    // This form of arg() fills its markers in one pass, so a percent sign in a path or host name
    // is not taken for a marker. The numbers follow the argument list and not the text, hence %5
    // before %4.
    QCOMPARE(run.out,
        QStringLiteral("%1: lock file left by process %2 on host %3, which is gone%5\n"
                       "%4/.bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save%6\n")
            .arg(scriptsJsLockLocation(root), QString::number(holder->pid), QSysInfo::machineHostName(),
                scriptsLocation(root), lockFixed, saveFixed));
    // The lock's state on disk must agree with the text: after "(fixed" the holder is gone, and
    // after plain check, whose ending starts with "(check", it is still there.
    QCOMPARE(ScriptsJsLock::holder(root).has_value(), !lockFixed.startsWith(QLatin1String(" (fixed")));
}

void tst_Bdl2Check::lockFilesThisUserCannotOpen_data()
{
    // The word picks the file that is made unusable. With "guard" a dead writer's lock is set up
    // beside it, with "lock" the lock file is itself the unreadable one.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("arguments");

    const QStringList check{QStringLiteral("check")};
    const QStringList fix{QStringLiteral("check"), QStringLiteral("--fix")};
    QTest::newRow("guard, beside a lock left behind: check") << "guard" << check;
    // --fix cannot take that lock over either, and repairs nothing.
    QTest::newRow("guard, beside a lock left behind: check --fix") << "guard" << fix;
    QTest::newRow("lock file") << "lock" << check;
}

// Another user's lock file or guard of mode 0000, which this user cannot
// open: check names it, its owner and why, and promises no repair; a guard
// that keeps a lock left behind keeps --fix from waiting for it.
void tst_Bdl2Check::lockFilesThisUserCannotOpen()
{
    QFETCH(QString, file);
    QFETCH(QStringList, arguments);
    if (::geteuid() != 0)
        QSKIP("another user's files are made with chown, which needs root");
    const Fixture fixture;
    const QString root = fixture.root();
    const QString lockPath = scriptsJsLockLocation(root);
    const QString guardPath = lockPath + QStringLiteral(".guard");
    // The value is set in the guard case alone, where a real process held the lock. The other case
    // has no holder to name, as the lock file cannot be read.
    qint64 pid = 0;
    if (file == QLatin1String("guard")) {
        // An unusable guard matters where a lock has to be taken over, so a dead writer's lock
        // comes first. The guard is written by hand afterwards, as a child that found the lock
        // free had no need to wait and so to make one.
        const QString took = inChild([&] {
            // Never destroyed: the child ends holding the lock, as a killed writer does.
            new ScriptsJsLock(root);
            ::_exit(0);
            return std::string();
        });
        QVERIFY2(took.isEmpty(), qPrintable(took));
        QVERIFY(ScriptsJsLock::holder(root));
        pid = ScriptsJsLock::holder(root)->pid;
        QVERIFY(writeFile(guardPath, QByteArray()));
    } else {
        // The lines give a process id, a program and a host. None of them turns up in the expected
        // message: the 4242 there is the user id set below, not this number.
        QVERIFY(writeFile(lockPath, "4242\nbdl2\nelsewhere\n"));
    }
    const QByteArray unusable = QFile::encodeName(file == QLatin1String("guard") ? guardPath : lockPath);
    // The mode is taken away after the change of owner, so that the file ends up with both. A
    // process of root could still open it, which is why the program is run as another user further
    // down.
    QVERIFY(::chown(unusable.constData(), 4242, 4242) == 0 && ::chmod(unusable.constData(), 0) == 0);
    // Others may read and enter, which the unprivileged program needs on the way to the bindle.
    // The two directories above scripts/ get no more than that.
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadOther | QFileDevice::ExeOther;
    for (const QString& dir : {fixture.dir(), root})
        QVERIFY(QFile::setPermissions(dir, open));
    // Here others may write too. The program could thus make and remove files beside the index,
    // and whatever it refuses is down to the one file it cannot open and not to the directory.
    QVERIFY(QFile::setPermissions(scriptsLocation(root), open | QFileDevice::WriteOther));
    // This has to outlive the run below, as the options hold a pointer to it. Where the machine
    // does not let the test run the program as another user, the test is skipped with the reason.
    const UnprivilegedPrograms unprivileged({QStringLiteral(BDL2_EXECUTABLE)});
    if (!unprivileged.failure().isEmpty())
        QSKIP(qPrintable(unprivileged.failure()));
    RunOptions options;
    options.unprivileged = &unprivileged;

    QElapsedTimer took;
    took.start();
    const Run run = fixture.run(QStringList{QStringLiteral("--root"), root} + arguments, options);
    // The limit shows that a guard that cannot be used ends the attempt at once. With --fix in
    // particular, waiting would bring nothing, as the lock would still be there afterwards.
    QVERIFY2(took.elapsed() < 10000, "check waited");
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 1);
    // The user id 4242 may or may not have a name on the machine. Without one the text is "owned
    // by uid 4242, mode 0000"; with one the name comes first, as in "owned by user 'x', uid 4242,
    // mode 0000".
    const QString owner = QFileInfo(QFile::decodeName(unusable)).owner();
    const QString ownedBy = QStringLiteral("owned by %1uid 4242, mode 0000")
                                .arg(owner.isEmpty() ? QString() : QStringLiteral("user '%1', ").arg(owner));
    if (file == QLatin1String("guard")) {
        QCOMPARE(run.out,
            QStringLiteral("%1: lock file left by process %2 on host %3, which is gone\n"
                           "%4: guard of the lock %5, which this user's writers cannot use: Permission denied; this user's "
                           "writers are refused where a lock is left behind, as they cannot take it over; give it "
                           "the mode of the index, or remove it while no writer runs\n")
                .arg(lockPath, QString::number(pid), QSysInfo::machineHostName(), guardPath, ownedBy));
        // The dead writer's lock must still be there, also after the row with --fix. Its line in
        // the output has no mark about repair either, since this user could not carry one out.
        QCOMPARE(ScriptsJsLock::holder(root)->pid, pid);
    } else {
        QCOMPARE(run.out,
            QStringLiteral("%1: lock file %2, which this user cannot read: Permission denied; its holder cannot be "
                           "known, and this user's writers take it over once it goes a lease unrenewed\n")
                .arg(lockPath, ownedBy));
    }
}

// Beyond the output and the exit code, a row gives the names that scripts/ must hold afterwards,
// which shows what was removed and what was kept. A finding that is not repaired must not end in
// ')', as checkFix() takes that for the end of a "(fixed: ...)" note.
void tst_Bdl2Check::checkFix_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("expectedOut");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedEntries");

    // The names are listed in sorted order, so rows that keep extra files must put them in the
    // right spot: names starting with a dot before this list, those starting with "scripts.js."
    // after it.
    const QStringList clean
        = {QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2"), QStringLiteral("1.2"), QStringLiteral("1.2.tar.bz2"),
            QStringLiteral("2.1-recap"), QStringLiteral("2.1-recap.tar.bz2"), QStringLiteral("scripts.js")};
    const QString scripts = QStringLiteral("<root>/scripts/");
    // No process runs under this id: above the kernel's limit.
    const QByteArray deadPid = "4194999";
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const QString possibleSaveFile
        = QStringLiteral("file named as QSaveFile names its temporary files, which an interrupted save of a host or "
                         "of an older release may have left; it may be a person's file, and is left for a person "
                         "to remove");

    QTest::newRow("clean") << unchanged() << QStringList{QStringLiteral("no problems found")} << 0 << clean;
    // The file inside the private directory gets no finding of its own; it goes with the
    // directory. Both entries are repaired, so the exit code is 0 although there were findings.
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
    // The expected entries are those of a clean bindle, as the list does not reach down into the
    // topics directories. That topics.js.Ab3xQ9 stays shows in the exit code of 1 and in the
    // second check, which still counts it.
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
    // The two files tell their writer differently: the set-aside file by the number in its name,
    // the breaker's file by its first line, followed by program and host. The host is this
    // machine, so the process can be looked up here and found gone.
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
               // The byte 0xff is not UTF-8 and is shown as U+FFFD; the second name really
               // contains U+FFFD, as the bytes ef bf bd. Two different files thus give the same
               // line twice. Going back from the shown text to a name would hit the second file
               // both times.
               const QByteArray prefix
                   = QFile::encodeName(root) + "/scripts/scripts.js.lock.break-" + deadPid + "-5eed";
               for (const QByteArray& path : {prefix + "\xff", prefix + "\xef\xbf\xbd"}) {
                   // The names are opened as raw bytes, as a QString could not carry the 0xff
                   // through. O_EXCL makes the second call fail if the file system took both names
                   // for one file.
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
    // The number belongs to no process here, but that says nothing about the host 'elsewhere'. The
    // file therefore stays, its finding says why, and the exit code is 1.
    QTest::newRow("breaker's file of another host")
        << writing(QStringLiteral("scripts/scripts.js.lock.rmlock"), deadPid + "\nbdl2\nelsewhere\n")
        << QStringList{scripts
               + QStringLiteral("scripts.js.lock.rmlock: breaker's file left by a writer that died while taking a lock "
                                "over; not removed: written on host 'elsewhere', where its process may still run")}
        << 1 << QStringList(clean) + QStringList{QStringLiteral("scripts.js.lock.rmlock")};
    // Hosts may share a name (cloned machines, containers); the machine id
    // tells them apart, as it does for a lock file.
    if (!QSysInfo::machineUniqueId().isEmpty()) {
        // The fourth line is a machine id, and it differs from that of this machine while the host
        // name is the same. The row needs a machine that has an id, or there would be nothing to
        // tell the two apart by.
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
    // The link bears the name of a leftover and leads to the live index. It must still be there
    // afterwards, and checkFix() also compares the contents of the index, which would show if
    // something had been done through the link.
    QTest::newRow("a link in a leftover's name")
        << Mutation([](const QString& root) {
               QVERIFY(QFile::link(root + QStringLiteral("/scripts/scripts.js"),
                   root + QStringLiteral("/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1")));
           })
        << QStringList{scripts
               + QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1: symbolic link under the name of a save's temporary file or "
                                "directory, which no save makes; not followed, and left for a person to remove")}
        << 1 << QStringList{QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1")} + clean;
    // Nothing can take the lock: nothing is repaired, and --fix does not wait.
    QTest::newRow("directory in place of the lock file")
        << both(makingDirectory(QStringLiteral("scripts/scripts.js.lock")),
               writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"))
        << QStringList{scripts
                   + QStringLiteral("scripts.js.lock: lock file that is not a regular file; writers are refused until "
                                    "it is gone; remove it by hand"),
               scripts + QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save")}
        << 1
        << QStringList{QStringLiteral(".bdl2-temp-Ab3xQ9Zz0Lm1")} + clean
            + QStringList{QStringLiteral("scripts.js.lock")};
    // A change whose writer is gone half way is completed or undone, as the
    // index says, and what it explains of the other findings with it.
    const QString settled = QStringLiteral(" (fixed: settled with the interrupted change)");
    // The finding on the record itself ends with what was done, moved back, moved on or removed,
    // while those on the places it explains share one closing remark.
    const QString record = scripts + QStringLiteral(".bdl2-intent-Ab3xQ9Zz0Lm1: ");
    const QString byDeadWriter
        = QStringLiteral(" by process %1 on host '%2', which is gone; check --fix ").arg(QString::fromLatin1(deadPid)).arg(QString::fromUtf8(host));
    // These are the four findings on a script whose files have gone elsewhere, in the order check
    // lists them. Each carries the remark that the interrupted change settled it, so none of them
    // counts as open.
    const auto placesOf = [&](const QString& scriptId) {
        return QStringList{scripts + QStringLiteral("%1: script directory of script %1 is missing").arg(scriptId) + settled,
            scripts + QStringLiteral("%1/index.html: page of script %1 is missing").arg(scriptId) + settled,
            scripts + QStringLiteral("%1.tar.bz2: archive of script %1 is missing").arg(scriptId) + settled,
            scripts + QStringLiteral("%1/topics/topics.js: topics file of script %1 is missing").arg(scriptId) + settled};
    };
    // This is the other half: the directory and the archive that lie under an id without a record
    // until the change is settled.
    const auto unlisted = [&](const QString& scriptId) {
        return QStringList{scripts + QStringLiteral("%1: script directory that no record names").arg(scriptId) + settled,
            scripts + QStringLiteral("%1.tar.bz2: archive that no record names").arg(scriptId) + settled};
    };
    // The index still names 1.2, so the move is undone. The row after it needs the opposite state
    // without a new index: a first change moves the files to 1.2-old, a second one plants a record
    // of a move from 1.2-old to 1.2 without moving them. The index then names the new id, and the
    // files are moved on.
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
    // No record names 3.1, so the removal had been saved and its files can go. In the row that
    // follows the index still names 1.2; the same kind of record then leads to no removal, and its
    // files stay.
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
    // This is a repair of the index itself and not of the files beside it. The output has the word
    // "rewritten", by which checkFix() knows that the contents of the index may differ afterwards.
    QTest::newRow("member under another name")
        << editing(QStringLiteral("scripts/scripts.js"), R"("1.2": {)", R"("zzz": {)")
        << QStringList{QStringLiteral("<root>/scripts/scripts.js:13: member 'zzz' holds the record of script 1.2; the "
                                      "next save writes it as member '1.2' (fixed: the index was rewritten)")}
        << 0 << clean;
    QTest::newRow("renamed member in an index with invalid UTF-8")
        << both(editing(QStringLiteral("scripts/scripts.js"), R"("1.2": {)", R"("zzz": {)"),
               editing(QStringLiteral("scripts/scripts.js"), "Rounding", "Rundung \xFC"))
        << QStringList{QStringLiteral("<root>/scripts/scripts.js:32:32: invalid UTF-8 (byte 0xfc), which bdl2 shows as "
                                      "U+FFFD; mend the file by hand"),
               QStringLiteral(
                   "<root>/scripts/scripts.js:13: member 'zzz' holds the record of script 1.2; the next save "
                   "writes it as member '1.2'")}
        << 1 << clean;
    // A missing page cannot be made up, so --fix adds no remark to the finding and ends with 1, as
    // plain check would.
    QTest::newRow("what needs a person") << removing(QStringLiteral("scripts/1.1/index.html"))
                                         << QStringList{QStringLiteral(
                                                "<root>/scripts/1.1/index.html: page of script 1.1 is missing")}
                                         << 1 << clean;
}

// check --fix removes what interrupted saves and dead writers left, rewrites
// an index whose members would change, and lists what needs a person; a
// second check finds only that.
void tst_Bdl2Check::checkFix()
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, expectedOut);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedEntries);

    const Fixture fixture;
    mutation(fixture.root());
    // The contents are read after the mutation, so a row that edits the index is compared with its
    // edited form.
    const QByteArray indexBefore = contentOf(fixture.index());
    const Run run
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check"), QStringLiteral("--fix")});
    QCOMPARE(run.err, QString());
    // The findings come in one list, repaired and unrepaired mixed in the usual order, with the
    // remark at the end of the line as the one difference.
    QCOMPARE(run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), substituted(expectedOut, fixture.root()));
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(entriesOf(scriptsLocation(fixture.root())), expectedEntries);

    // A second run without --fix judges the bindle as the first one left it. A repair that was
    // announced but not carried out would show up here as a finding too many.
    const Run again
        = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("--json"), QStringLiteral("check")});
    const QJsonArray remaining = QJsonDocument::fromJson(again.out.toUtf8()).array();
    QStringList unfixed;
    // What must be left for the second run is derived from the expected lines: those ending in ')'
    // carry a "(fixed: ...)" note, and "no problems found" is no finding. Reasons for not
    // repairing therefore have to end without a parenthesis.
    for (const QString& line : expectedOut) {
        if (!line.endsWith(QLatin1Char(')')) && line != QLatin1String("no problems found"))
            unfixed << line;
    }
    QCOMPARE(remaining.size(), unfixed.size());
    QCOMPARE(again.exitCode, unfixed.isEmpty() ? 0 : 1);
    // The index may change in one case, where the run ended with 0 and said so. In the rows with
    // an invalid byte, with backups or with settled changes it has to be the same byte for byte.
    // After a rewrite the ids are compared instead, as the text differs by design.
    if (exitCode != 0 || run.out.contains(QLatin1String("rewritten")) == false)
        QCOMPARE(contentOf(fixture.index()), indexBefore);
    else
        QCOMPARE(indexIds(fixture.root()), exampleIds);
}

// What a live writer may own stays: while one holds the lock, --fix waits and
// gives up; a lock file set aside by a process that runs, and a breaker's
// file of one, are left alone.
void tst_Bdl2Check::checkFixLeavesALiveWritersFiles()
{
    const Fixture fixture;
    const QString root = fixture.root();
    const QString scripts = scriptsLocation(root);
    // The test's own process plays the live breaker: its number is sure to belong to a running
    // process for as long as the test lasts.
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    QVERIFY(writeFile(
        scripts + QStringLiteral("/scripts.js.lock.break-") + QString::fromLatin1(pid) + QStringLiteral("-5eed"),
        "1\n"));
    // The lines are process id, program and host, all true of the running test, so the file
    // describes a process that can be found and confirmed.
    QVERIFY(writeFile(scripts + QStringLiteral("/scripts.js.lock.rmlock"),
        pid + '\n' + ownProgram().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n'));
    // This is the one file here that --fix may remove. It has to survive the first run, where the
    // lock is held, and go in the second.
    QVERIFY(writeFile(scripts + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{"));
    const QStringList entriesBefore = entriesOf(scripts);
    {
        // The braces end the lock's life before the second run, which needs the lock for itself.
        const ScriptsJsLock lock(root);
        const Run run = fixture.run({QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("0.2"),
            QStringLiteral("check"), QStringLiteral("--fix")});
        // A --fix that does not get the lock reports no findings at all: the output is empty, the
        // timeout goes to the error output and the exit code is 1. This differs from plain check,
        // which lists what it can without the lock.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: timed out after ")), qPrintable(run.err));
        QStringList entries = entriesOf(scripts);
        // The lock's guard is made once by the first writer that waits, and stays.
        entries.removeAll(QStringLiteral("scripts.js.lock.guard"));
        // The lock file of the test itself is the one addition. It sorts before the .break- and
        // .rmlock names, so the list has to be sorted again after appending.
        QStringList expected = QStringList(entriesBefore) << QStringLiteral("scripts.js.lock");
        expected.sort();
        QCOMPARE(entries, expected);
    }
    const Run run = fixture.run({QStringLiteral("--root"), root, QStringLiteral("check"), QStringLiteral("--fix")});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QString());
    QVERIFY2(run.out.contains(
                 QStringLiteral(
                     ".bdl2-temp-Ab3xQ9Zz0Lm1: temporary file left by an interrupted save (fixed: removed)")),
        qPrintable(run.out));
    // The name of the set-aside file carries no more than a process id, so the wording is that the
    // process "may" still run. The breaker's file below also records program and host, and there
    // check states that its writer still runs.
    QVERIFY2(
        run.out.contains(
            QStringLiteral("not removed: process %1, which set it aside, may still run").arg(QString::fromLatin1(pid))),
        qPrintable(run.out));
    QVERIFY2(run.out.contains(
                 QStringLiteral("not removed: process %1, which wrote it, still runs").arg(QString::fromLatin1(pid))),
        qPrintable(run.out));
    // The temporary file is gone, and both files of the live process are in place. The guard is
    // left out of the comparison, as it stays behind from the first run, which waited.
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
    // O_CREAT makes the open work whether or not an earlier run has left a guard. With O_CLOEXEC
    // the program started below does not inherit the descriptor, so the lock on it belongs to the
    // test alone.
    const int guard = ::open(QFile::encodeName(scripts + QStringLiteral("/scripts.js.lock.guard")).constData(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    QVERIFY(guard >= 0);
    // The structure is zeroed because a lock of an open file description requires l_pid to be 0;
    // otherwise fcntl fails with EINVAL. The zero in l_start together with l_len of 1 selects the
    // first byte.
    struct flock right = {};
    right.l_type = F_WRLCK;
    right.l_whence = SEEK_SET;
    right.l_len = 1;
    // F_OFD_SETLK does not wait: it succeeds at once or fails. The lock stays until the descriptor
    // is closed, which happens after the run, so it is held while --fix looks at the files.
    QVERIFY(::fcntl(guard, F_OFD_SETLK, &right) == 0);
    const Run breaking
        = fixture.run({QStringLiteral("--root"), root, QStringLiteral("check"), QStringLiteral("--fix")});
    ::close(guard);
    QCOMPARE(breaking.exitCode, 1);
    // The process id in the name, 4194999, belongs to nobody here, and by the name alone the file
    // would be removed, as for the dead breakers in checkFix_data(). The held byte overrules that.
    QVERIFY2(breaking.out.contains(setAside
                 + QStringLiteral(": lock file set aside by a writer that died while taking it over; not removed: a "
                                  "writer is taking the lock over")),
        qPrintable(breaking.out));
    QVERIFY(entriesOf(scripts).contains(setAside));
}

// The scripts directory's name may be taken by another directory while
// --fix waits for the lock: it removes nothing but beside the lock it took,
// and so never a live save of another bindle.
void tst_Bdl2Check::checkFixRemovesOnlyBesideItsLock()
{
    const Fixture fixture;
    // Two bindles are needed: the one that --fix is pointed at, and one whose live save would be
    // at risk if --fix went by the path alone after its wait.
    const Fixture other;
    const QString root = fixture.root();
    const QString otherSave = scriptsLocation(other.root()) + QStringLiteral("/.bdl2-temp-Ab3xQ9Zz0Lm1");
    QVERIFY(writeFile(otherSave, "{"));
    // The temporary file in the other bindle thus belongs to a save that is under way, and this
    // lock is held to the end of the test.
    const ScriptsJsLock otherLock(other.root());
    // The optional makes it possible to give the lock back in the middle of the function, after
    // the directories have been swapped, with reset().
    std::optional<ScriptsJsLock> lock(std::in_place, root);
    // The run has to go on while this thread swaps the directories, so it gets a thread of its
    // own. Should a check below return early, the future's destructor waits for that thread, so
    // the fixture and the root it refers to outlive it.
    std::future<Run> fix = std::async(std::launch::async, [&] {
        return fixture.run({QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("30"),
            QStringLiteral("check"), QStringLiteral("--fix")});
    });
    // A writer that waits makes the guard, having opened the scripts directory.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(scriptsLocation(root) + QStringLiteral("/scripts.js.lock.guard")), 30000);
    // The directory keeps its contents under a new name, and the path then leads through a link to
    // the other bindle. From here on the directory that --fix opened and the one its path names
    // are different ones.
    QVERIFY(QDir().rename(scriptsLocation(root), root + QStringLiteral("/scripts.old")));
    QVERIFY(QFile::link(scriptsLocation(other.root()), scriptsLocation(root)));
    lock.reset();
    // Releasing the lock lets --fix go on, and get() waits for its result. Had it looked up the
    // path anew, it would have found a leftover of the right form in the other bindle and removed
    // it.
    const Run run = fix.get();
    QVERIFY2(QFileInfo::exists(otherSave), qPrintable(run.out + run.err));
    QCOMPARE(run.exitCode, 1);
}

// --fix rewrites the index only as it judged it, and prints what it did
// once it is done: a change that another writer makes meanwhile is kept,
// never dropped unseen. The change comes once --fix writes its many
// findings into a pipe that nobody reads yet.
void tst_Bdl2Check::checkFixRewritesOnlyWhatItShowed()
{
    const Fixture fixture;
    const QString root = fixture.root();
    // The wrong member name gives --fix a reason to rewrite the index, which is the operation
    // under test here.
    editing(QStringLiteral("scripts/scripts.js"), R"("1.2": {)", R"("zzz": {)")(root);
    // A directory without a record gives a line of at least 50 bytes, so 5000 of them make some
    // 250,000 bytes. That is more than a Linux pipe holds by default, 64 KiB, so the program
    // blocks in the middle of printing until somebody reads on.
    for (int i = 0; i < 5000; ++i)
        QVERIFY(QDir().mkdir(scriptsLocation(root) + QStringLiteral("/unlisted-%1").arg(i)));
    // QProcess is used directly, as the test has to act between the first output and the end of
    // the program, and Fixture::run() returns when the program is done.
    QProcess fix;
    fix.start(QStringLiteral(BDL2_EXECUTABLE),
        {QStringLiteral("--root"), root, QStringLiteral("check"), QStringLiteral("--fix")});
    QVERIFY(fix.waitForReadyRead(30000));
    {
        // Free by now: the findings are printed after the lock is released.
        const ScriptsJsLock lock(root);
        // The edit plays the part of another writer. It adds a member that the record form does
        // not carry, which a later rewrite by --fix would drop, so the presence of the note at the
        // end shows that none came.
        editing(QStringLiteral("scripts/scripts.js"), R"("scriptName": "Rounding")",
            R"("scriptName": "Rounding", "note": "another writer's")")(root);
    }
    // Waiting for the end also reads the pipe, which lets the blocked program finish. It returns 1
    // because the directories without a record are left as they are.
    QVERIFY(fix.waitForFinished(30000));
    QCOMPARE(fix.exitCode(), 1);
    QVERIFY(contentOf(fixture.index()).contains(R"("note": "another writer's")"));
}

// A row has one document with a byte that is not UTF-8, the finding for it, and the script id that
// the JSON must give: that of the script for a topics file, empty for the index, which belongs to
// no single script.
void tst_Bdl2Check::invalidUtf8_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("expectedProblem");
    QTest::addColumn<QString>("expectedId");

    const QString message
        = QStringLiteral("invalid UTF-8 (byte 0x%1), which bdl2 shows as U+FFFD; mend the file by hand");
    // "Rounding" starts at column 24, and "Rundung Gr" is 10 characters, so the byte 0xfc is at
    // 34; the 0xdf after it is not reported. The literal is split because \xDF followed by an e
    // would be read as one longer number. In the next row "é" is two bytes but one character,
    // which puts 0xed at column 25.
    QTest::newRow("index, in a name") << editing(QStringLiteral("scripts/scripts.js"), "Rounding",
        "Rundung Gr\xFC\xDF"
        "e") << QStringLiteral("<root>/scripts/scripts.js:32:34: ") + message.arg(QStringLiteral("fc"))
                                      << QString();
    // Columns count characters: "é" before it is one.
    QTest::newRow("index, after other text")
        << editing(QStringLiteral("scripts/scripts.js"), "Rounding", "\xC3\xA9\xED\xA0\x80")
        << QStringLiteral("<root>/scripts/scripts.js:32:25: ") + message.arg(QStringLiteral("ed")) << QString();
    // Here too the literal is split, as the a of "actions" is a hexadecimal digit and would join
    // \xC0.
    QTest::newRow("topics file") << editing(QStringLiteral("scripts/1.2/topics/topics.js"), "Fractions on the",
        "Fr\xC0"
        "actions on the")
                                 << QStringLiteral("<root>/scripts/1.2/topics/topics.js:5:27: ")
            + message.arg(QStringLiteral("c0"))
                                 << QStringLiteral("1.2");
    // The byte order mark is not counted as a column, so the byte after it is at 1:1. The document
    // does not load in this state, and the place of the byte is still named.
    QTest::newRow("index that does not load")
        << writing(QStringLiteral("scripts/scripts.js"), "\xEF\xBB\xBF\xFF{")
        << QStringLiteral("<root>/scripts/scripts.js:1:1: ") + message.arg(QStringLiteral("ff")) << QString();
}

// check names the place of the first byte that is not UTF-8 in each JS
// document, so that nobody loses it to a save that writes U+FFFD.
void tst_Bdl2Check::invalidUtf8()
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
    // The kind is what the finding is picked by, since a broken document may cause others beside
    // it. Their number and order are not of interest here.
    for (const QJsonValue& problem : QJsonDocument::fromJson(run.out.toUtf8()).array()) {
        if (problem.toObject().value(QLatin1String("kind")) == QLatin1String("invalidUtf8"))
            found = problem.toObject();
    }
    QVERIFY2(!found.isEmpty(), qPrintable(run.out));
    // All the rows expect a line and a column, so neither is tested for null here, unlike in
    // check().
    const QString place = QStringLiteral("%1:%2:%3: ")
                              .arg(found.value(QLatin1String("path")).toString(),
                                  QString::number(found.value(QLatin1String("line")).toInt()),
                                  QString::number(found.value(QLatin1String("column")).toInt()));
    QCOMPARE(place + found.value(QLatin1String("message")).toString(),
        QString(expectedProblem).replace(rootMark, fixture.root()));
    // toString() gives an empty string for null, so the empty id expected for the index covers a
    // finding that belongs to no script.
    QCOMPARE(found.value(QLatin1String("id")).toString(), expectedId);
    // The text form is searched and not compared as a whole, as other findings may stand around
    // this one.
    const Run text = fixture.run({QStringLiteral("--root"), fixture.root(), QStringLiteral("check")});
    QVERIFY2(text.out.contains(QString(expectedProblem).replace(rootMark, fixture.root())), qPrintable(text.out));
}

// Here the expected output is one text and not a list, as its parts have a fixed order: first what
// would be rewritten, then what would be removed, then the findings that would remain. The exit
// code is the one the real run would end with, so 0 where the repairs would settle everything.
void tst_Bdl2Check::checkFixDryRun_data()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<int>("exitCode");
    // The two mutations are shared by several rows: the first calls for the removal of a file, the
    // second for a rewrite of the index.
    const Mutation leftover = writing(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), "{");
    const Mutation renamed = editing(QStringLiteral("scripts/scripts.js"), "\"1.2\": {", "\"zzz\": {");
    QTest::newRow("leftover and a member renamed")
        << both(leftover, renamed)
        << QStringLiteral(
               "would rewrite '<root>/scripts/scripts.js'\nwould remove '<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1'\n")
        << 0;
    // The missing page is the one thing that would be left, and it alone turns the exit code to 1.
    // The repairs are announced all the same: what needs a person does not hold them up.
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
    // Plain check marks as repairable exactly what --fix removes: under a
    // save's name, only what a save makes there.
    const QString onLink = QStringLiteral(
        ": symbolic link under the name of a save's temporary file or directory, which no save makes; not "
        "followed, and left for a person to remove\n");
    // The name alone does not make an entry a leftover; its kind must fit as well. This text
    // covers a directory under a file's name and a private directory with something other than
    // regular files in it.
    const QString onOther = QStringLiteral(
        ": entry under the name of a save's temporary file or directory that no save makes there (not a regular "
        "file, or a directory that holds more than regular files); left for a person to remove\n");
    // The link's text "scripts.js" counts from the link's own directory, so it leads to the live
    // index. The rows with links go through both name forms, in scripts/ and in a topics
    // directory.
    QTest::newRow("a save file's name on a link")
        << linking(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"), QStringLiteral("scripts.js"))
        << QStringLiteral("<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1") + onLink << 1;
    QTest::newRow("a private directory's name on a link")
        << linking(QStringLiteral("scripts/.bdl2-save-Ab3xQ9Zz0Lm1"), QStringLiteral("1.1"))
        << QStringLiteral("<root>/scripts/.bdl2-save-Ab3xQ9Zz0Lm1") + onLink << 1;
    QTest::newRow("a save file's name on a link in a topics directory")
        << linking(QStringLiteral("scripts/1.1/topics/.bdl2-temp-Ab3xQ9Zz0Lm1"), QStringLiteral("topics.js"))
        << QStringLiteral("<root>/scripts/1.1/topics/.bdl2-temp-Ab3xQ9Zz0Lm1") + onLink << 1;
    QTest::newRow("a private directory's name on a link in a topics directory")
        << linking(QStringLiteral("scripts/1.2/topics/.bdl2-save-Ab3xQ9Zz0Lm1"), QStringLiteral("../../1.1"))
        << QStringLiteral("<root>/scripts/1.2/topics/.bdl2-save-Ab3xQ9Zz0Lm1") + onLink << 1;
    // The name .bdl2-temp- belongs to a file, so a directory under it is left alone even when it
    // is empty.
    QTest::newRow("a save file's name on a directory")
        << makingDirectory(QStringLiteral("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"))
        << QStringLiteral("<root>/scripts/.bdl2-temp-Ab3xQ9Zz0Lm1") + onOther << 1;
    // A save's private directory holds files and no directories. The inner one shows that somebody
    // else has been at work there, and nothing is removed, not even in part.
    QTest::newRow("a private directory holding a directory")
        << both(makingDirectory(QStringLiteral("scripts/.bdl2-save-Ab3xQ9Zz0Lm1")),
               makingDirectory(QStringLiteral("scripts/.bdl2-save-Ab3xQ9Zz0Lm1/inner")))
        << QStringLiteral("<root>/scripts/.bdl2-save-Ab3xQ9Zz0Lm1") + onOther << 1;
    // This is the form a save does leave: a private directory with one regular file in it. The
    // announcement names the directory and not its contents.
    QTest::newRow("a private directory of a save")
        << both(makingDirectory(QStringLiteral("scripts/1.1/topics/.bdl2-save-Ab3xQ9Zz0Lm1")),
               writing(QStringLiteral("scripts/1.1/topics/.bdl2-save-Ab3xQ9Zz0Lm1/.bdl2-temp-Ab3xQ9Zz0Lm1"), "["))
        << QStringLiteral("would remove '<root>/scripts/1.1/topics/.bdl2-save-Ab3xQ9Zz0Lm1'\n") << 0;
    QTest::newRow("clean") << unchanged() << QStringLiteral("no problems found\n") << 0;
}

// check --fix --dry-run says what --fix would do and changes nothing; its
// JSON is the document the real run prints, and plain check marks the same
// findings as repairable.
void tst_Bdl2Check::checkFixDryRun()
{
    QFETCH(Mutation, mutation);
    QFETCH(QString, expectedOut);
    QFETCH(int, exitCode);
    const Fixture fixture;
    mutation(fixture.root());
    const QStringList check = {QStringLiteral("--root"), fixture.root(), QStringLiteral("check")};
    // The snapshot maps the files below the fixture's directory to their contents, so it is
    // stricter than the names and sizes used by check(). It reaches beyond the bindle's root to
    // the directory around it.
    const QMap<QString, QByteArray> before = treeOf(fixture.dir());
    const Run dry = fixture.run(check + QStringList{QStringLiteral("--fix"), QStringLiteral("--dry-run")});
    QCOMPARE(dry.err, QString());
    QCOMPARE(dry.out, QString(expectedOut).replace(rootMark, fixture.root()));
    QCOMPARE(dry.exitCode, exitCode);
    const Run dryJson = fixture.run(
        check + QStringList{QStringLiteral("--json"), QStringLiteral("--fix"), QStringLiteral("--dry-run")});
    const Run plain = fixture.run(check);
    // The dry run, its JSON form and plain check have all run by now, and together they must have
    // changed nothing. The comparison has to come before the real run, which does change the
    // files.
    QCOMPARE(treeOf(fixture.dir()), before);
    const Run real = fixture.run(check + QStringList{QStringLiteral("--json"), QStringLiteral("--fix")});
    QCOMPARE(real.exitCode, exitCode);
    // The outputs are equal to the last byte, including the remarks in "fixed". The dry run thus
    // says in advance, in the same words, what the real run then reports as done.
    QCOMPARE(dryJson.out, real.out);
    // Three counts must agree: lines that plain check marks as repairable, findings with "fixable"
    // true, and findings whose "fixed" is a text. The opening quote in the last pattern leaves out
    // those with null, so a promise that was not kept would make the numbers differ.
    const int marked = int(plain.out.count(QStringLiteral(" (check --fix repairs this)\n")));
    QCOMPARE(marked, int(real.out.count(QStringLiteral("\"fixable\": true"))));
    QCOMPARE(marked, int(real.out.count(QStringLiteral("\"fixed\": \""))));
}

// This main function makes a QCoreApplication, so the tests run without a display. The include
// after it brings in the meta-object code, which has to be compiled here because the class is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Bdl2Check)
#include "tst_bdl2check.moc"
