// Every writer of bdl2, stopped right before each of its steps on disk,
// leaves the index and every topics file whole, each either the version it
// found or the one it was writing, and what else it leaves is repaired by
// check --fix: the bindle ends as the run left it had it never been stopped,
// or as it was before, from where the run made again ends as one never
// stopped. A writer asked to stop (SIGTERM, SIGINT) once it
// holds the lock finishes its change first and leaves nothing behind.
#include "intentfixture.h"
#include "stoppedruns.h"

#include <tools.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>

using namespace BindleManager;
using namespace Bdl2Test;

namespace {

// Every entry below a root by relative path: a file by its content, a
// directory or link by a mark that no content of these bindles starts with.
using Tree = QMap<QString, QByteArray>;

const QByteArray absent = QByteArrayLiteral("\0absent");
const QByteArray directoryMark = QByteArrayLiteral("\0directory");
const QString indexPath = QStringLiteral("scripts/scripts.js");
const QString lockPath = QStringLiteral("scripts/scripts.js.lock");
// Made once by a writer that waits for the lock, and kept for ever.
const QString guardPath = QStringLiteral("scripts/scripts.js.lock.guard");

Tree treeOf(const QString& root)
{
    Tree tree;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative == guardPath)
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            tree.insert(relative, "\0link " + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            tree.insert(relative, directoryMark);
        else
            tree.insert(relative, contentOf(path));
    }
    return tree;
}

// The entries of tree that neither before nor after holds.
QStringList strays(const Tree& tree, const Tree& before, const Tree& after)
{
    QStringList found;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!before.contains(it.key()) && !after.contains(it.key()))
            found.append(it.key());
    }
    return found;
}

// Empty where tree is expected, but for directories that the other version
// has (a writer makes the directories it writes in before its first step);
// else the first entry that differs.
QString differenceOf(const Tree& tree, const Tree& expected, const Tree& other)
{
    QStringList keys = tree.keys() + expected.keys();
    keys.removeDuplicates();
    keys.sort();
    for (const QString& key : std::as_const(keys)) {
        const QByteArray is = tree.value(key, absent);
        const QByteArray was = expected.value(key, absent);
        if (is == was)
            continue;
        const QByteArray made = is == absent ? was : is;
        if (made == directoryMark && other.value(key) == directoryMark)
            continue;
        return is == absent ? key + QStringLiteral(" is missing")
            : was == absent ? key + QStringLiteral(" is there")
                            : key + QStringLiteral(" differs");
    }
    return QString();
}

enum class Version { Before, After, Torn };

// Whether a save's file has no name until it is committed (O_TMPFILE), or
// has one from the start, as where the file system has no unnamed files.
enum class SaveFiles { Unnamed, Named };

// The files a writer may write: the index and the topics file of every
// script directory that both versions have (a directory moved back by a
// repair carries its topics file along; that is no write of it).
QStringList writtenFiles(const Tree& before, const Tree& after)
{
    QStringList files{indexPath};
    for (const Tree* tree : {&before, &after}) {
        for (const QString& path : tree->keys()) {
            const QString scriptDirectory = path.section(QLatin1Char('/'), 0, 1);
            if (path.endsWith(QLatin1String("/topics/topics.js")) && before.contains(scriptDirectory)
                && after.contains(scriptDirectory) && !files.contains(path))
                files.append(path);
        }
    }
    return files;
}

// Whether every entry of entries belongs to the lock: a writer stopped while
// it takes the lock leaves them, and the next writer takes them over.
bool ofTheLock(const QStringList& entries)
{
    for (const QString& entry : entries) {
        if (!entry.startsWith(lockPath))
            return false;
    }
    return true;
}

// Which version each file the writer may write is, byte for byte; Torn
// where one is neither or where they are of different versions, with why.
Version versionOf(const Tree& tree, const Tree& before, const Tree& after, QString* why)
{
    bool isBefore = false;
    bool isAfter = false;
    for (const QString& path : writtenFiles(before, after)) {
        const QByteArray is = tree.value(path, absent);
        const bool asBefore = is == before.value(path, absent);
        const bool asAfter = is == after.value(path, absent);
        if (!asBefore && !asAfter) {
            *why = path + QStringLiteral(" is neither version");
            return Version::Torn;
        }
        if (asBefore != asAfter) {
            isBefore |= asBefore;
            isAfter |= asAfter;
        }
    }
    if (isBefore && isAfter) {
        *why = QStringLiteral("the files are of both versions");
        return Version::Torn;
    }
    return isAfter ? Version::After : Version::Before;
}

QString checkOutput(const QString& root)
{
    const Finished check = bdl2(root, {QStringLiteral("check")});
    if (!check.failure.isEmpty())
        return check.failure;
    return QString::fromLocal8Bit(check.output + check.errorOutput).replace(root, QStringLiteral("ROOT"));
}

// A record that import takes, with its time fixed so that every run writes
// the same index.
const QByteArray importedRecord = R"([{"createdAt": {"iso": "2021-03-04T05:06:07Z", "secsSinceEpoch": 1614834367},
  "exerciseId": 9, "exerciseName": "Imported", "id": "9.1", "scriptId": 1, "scriptName": "Copy"}])";

// One bindle in its start state, by name: "example" (the example bindle),
// "nothing" (an empty root), "no index" (a scripts directory alone),
// "no topics directory" (the example without 1.2's topics directory) and
// "leftovers" (see addLeftovers).
struct Bindle
{
    QTemporaryDir dir;
    QString root = dir.path() + QStringLiteral("/bindle");
    QString importFile = dir.path() + QStringLiteral("/import.json");

    explicit Bindle(const QString& start)
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(root));
        QVERIFY(writeFile(importFile, importedRecord));
        if (start == QLatin1String("nothing"))
            return;
        if (start == QLatin1String("no index")) {
            QVERIFY(QDir().mkpath(scriptsLocation(root)));
            return;
        }
        QVERIFY(copyTree(QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle"), root));
        if (start == QLatin1String("no topics directory"))
            QVERIFY(QDir(topicsLocation(root, QStringLiteral("1.2"))).removeRecursively());
        else if (start == QLatin1String("leftovers"))
            addLeftovers();
    }

    QStringList arguments(QStringList given) const
    {
        given.replaceInStrings(QStringLiteral("@import"), importFile);
        return given;
    }

    // What a killed writer leaves (its lock file and its save's temporary
    // file), a member named twice, and a rename of 1.1 to 1.1-moved whose
    // writer died after it had moved the files: check --fix has every kind
    // of repair to do.
    void addLeftovers()
    {
        const QByteArray index = contentOf(scriptsJsLocation(root));
        for (int step = 1; step <= maxSteps; ++step) {
            bdl2(root,
                {QStringLiteral("edit"), QStringLiteral("1.2"), QStringLiteral("--script-name"), QStringLiteral("T")},
                stoppedAt(step));
            if (!QDir(scriptsLocation(root))
                     .entryList({QStringLiteral(".bdl2-temp-*")}, QDir::Files | QDir::Hidden)
                     .isEmpty())
                break;
        }
        QCOMPARE(contentOf(scriptsJsLocation(root)), index);
        QVERIFY(QFileInfo::exists(root + QLatin1Char('/') + lockPath));

        const int open = index.indexOf('{');
        const QJsonObject records
            = QJsonDocument::fromJson(index.mid(open, index.lastIndexOf('}') - open + 1)).object();
        const QByteArray repeated = "\n    \"1.1\": "
            + QJsonDocument(records.value(QLatin1String("1.1")).toObject()).toJson(QJsonDocument::Compact) + ',';
        QVERIFY(writeFile(scriptsJsLocation(root), index.left(open + 1) + repeated + index.mid(open + 1)));

        const QString scripts = scriptsLocation(root);
        QVERIFY(QFile::rename(scripts + QStringLiteral("/1.1"), scripts + QStringLiteral("/1.1-moved")));
        QVERIFY(
            QFile::rename(scripts + QStringLiteral("/1.1.tar.bz2"), scripts + QStringLiteral("/1.1-moved.tar.bz2")));
        QVERIFY(writeFile(scripts + QStringLiteral("/.bdl2-intent-Ab3xQ9Zz0Lm1"),
            intentRecord(deadPid, {plantedRename(QStringLiteral("1.1"), QStringLiteral("1.1-moved"))})));
    }
};

// What a writer's run does when it is never stopped.
struct Reference
{
    Tree after;
    QString checkAfter;
};

} // namespace

class tst_KilledWriters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void stoppedAtEveryStep_data();
    void stoppedAtEveryStep();
};

void tst_KilledWriters::initTestCase()
{
    if (!QFileInfo(QStringLiteral(BDL2_CLI)).isExecutable())
        QSKIP("the bdl2 tool is not built");
}

void tst_KilledWriters::stoppedAtEveryStep_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    QTest::addColumn<SaveFiles>("saveFiles");

    const QStringList add{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("7"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S"), QStringLiteral("--created-at"),
        QStringLiteral("2021-03-04T05:06:07Z")};
    const QStringList import{QStringLiteral("import"), QStringLiteral("@import")};
    const QStringList edit{
        QStringLiteral("edit"), QStringLiteral("1.2"), QStringLiteral("--script-name"), QStringLiteral("T")};
    const QStringList rename{QStringLiteral("rename"), QStringLiteral("1.2"), QStringLiteral("--custom-name"),
        QStringLiteral("moved"), QStringLiteral("--keep-files")};
    const QStringList remove{QStringLiteral("remove"), QStringLiteral("1.2")};
    const QStringList topicsAdd{QStringLiteral("topics"), QStringLiteral("1.2"), QStringLiteral("add"),
        QStringLiteral("--id"), QStringLiteral("9"), QStringLiteral("--channel"), QStringLiteral("1"),
        QStringLiteral("--type"), QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"),
        QStringLiteral("--duration"), QStringLiteral("30"), QStringLiteral("--description"), QStringLiteral("Recap")};
    const QStringList topicsSet{QStringLiteral("topics"), QStringLiteral("1.2"), QStringLiteral("set"),
        QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("Changed")};
    const QStringList topicsRemove{
        QStringLiteral("topics"), QStringLiteral("1.2"), QStringLiteral("remove"), QStringLiteral("1")};
    const QStringList fix{QStringLiteral("check"), QStringLiteral("--fix")};
    const QStringList init{QStringLiteral("init")};

    // Start states whose check finds something: "nothing" and "no index" (no
    // index), "no topics directory" (1.2's topics file), "leftovers" (all it
    // holds). The end states of add, import and rename lack the new id's
    // places, that of remove has 1.2's files unlisted. A run stopped ends,
    // after check --fix, with the findings of the version its files hold;
    // check --fix's own run always with none.
    QTest::newRow("init killed") << QStringLiteral("nothing") << init << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("add to a new index killed")
        << QStringLiteral("no index") << add << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("add killed") << QStringLiteral("example") << add << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("import killed") << QStringLiteral("example") << import << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("edit killed") << QStringLiteral("example") << edit << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("rename killed") << QStringLiteral("example") << rename << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("remove killed") << QStringLiteral("example") << remove << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("topics add killed") << QStringLiteral("example") << topicsAdd << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("topics add to a new topics directory killed")
        << QStringLiteral("no topics directory") << topicsAdd << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("topics set killed") << QStringLiteral("example") << topicsSet << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("topics remove killed")
        << QStringLiteral("example") << topicsRemove << int(SIGKILL) << SaveFiles::Unnamed;
    QTest::newRow("check --fix killed") << QStringLiteral("leftovers") << fix << int(SIGKILL) << SaveFiles::Unnamed;

    QTest::newRow("init interrupted") << QStringLiteral("nothing") << init << int(SIGINT) << SaveFiles::Unnamed;
    QTest::newRow("init terminated") << QStringLiteral("nothing") << init << int(SIGTERM) << SaveFiles::Unnamed;
    QTest::newRow("add terminated") << QStringLiteral("example") << add << int(SIGTERM) << SaveFiles::Unnamed;
    QTest::newRow("import interrupted") << QStringLiteral("example") << import << int(SIGINT) << SaveFiles::Unnamed;
    QTest::newRow("edit interrupted") << QStringLiteral("example") << edit << int(SIGINT) << SaveFiles::Unnamed;
    QTest::newRow("rename terminated") << QStringLiteral("example") << rename << int(SIGTERM) << SaveFiles::Unnamed;
    QTest::newRow("remove terminated") << QStringLiteral("example") << remove << int(SIGTERM) << SaveFiles::Unnamed;
    QTest::newRow("topics add to a new topics directory terminated")
        << QStringLiteral("no topics directory") << topicsAdd << int(SIGTERM) << SaveFiles::Unnamed;
    QTest::newRow("topics set interrupted")
        << QStringLiteral("example") << topicsSet << int(SIGINT) << SaveFiles::Unnamed;
    QTest::newRow("check --fix terminated") << QStringLiteral("leftovers") << fix << int(SIGTERM) << SaveFiles::Unnamed;

    // Where the file system has no unnamed files (FUSE, NFS), a save's file
    // has a name from the moment it is made.
    QTest::newRow("init killed, named save files")
        << QStringLiteral("nothing") << init << int(SIGKILL) << SaveFiles::Named;
    QTest::newRow("add killed, named save files")
        << QStringLiteral("example") << add << int(SIGKILL) << SaveFiles::Named;
    QTest::newRow("remove killed, named save files")
        << QStringLiteral("example") << remove << int(SIGKILL) << SaveFiles::Named;
    QTest::newRow("topics add to a new topics directory killed, named save files")
        << QStringLiteral("no topics directory") << topicsAdd << int(SIGKILL) << SaveFiles::Named;
    QTest::newRow("topics set killed, named save files")
        << QStringLiteral("example") << topicsSet << int(SIGKILL) << SaveFiles::Named;
    QTest::newRow("check --fix killed, named save files")
        << QStringLiteral("leftovers") << fix << int(SIGKILL) << SaveFiles::Named;
}

// The run is stopped right before its n-th step on disk, for n = 1, 2, ...
// until it runs to its end. Every state a stop leaves, and every state
// check --fix makes of it, is held against the run's two versions.
void tst_KilledWriters::stoppedAtEveryStep()
{
    QFETCH(QString, start);
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QFETCH(SaveFiles, saveFiles);
    const ShimSettings files = saveFiles == SaveFiles::Named
        ? ShimSettings{{QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")}}
        : ShimSettings();

    Reference reference;
    {
        const Bindle bindle(start);
        const Finished run = bdl2(bindle.root, bindle.arguments(arguments), files);
        QVERIFY2(run.succeeded(), qPrintable(run.errors()));
        reference.after = treeOf(bindle.root);
        reference.checkAfter = checkOutput(bindle.root);
    }

    QStringList faults;
    int withStrays = 0;
    int unrepaired = 0;
    int step = 1;
    for (; step <= maxSteps; ++step) {
        const Bindle bindle(start);
        const Tree before = treeOf(bindle.root);
        const QString checkBefore = checkOutput(bindle.root);
        const Finished run = bdl2(bindle.root, bindle.arguments(arguments), stoppedAt(step, signal) + files);
        const Tree stopped = treeOf(bindle.root);
        const QString at = QStringLiteral("stopped at step %1: ").arg(step);
        if (run.failure.isEmpty()) {
            QVERIFY2(run.exitCode == 0, qPrintable(at + run.errors()));
            QCOMPARE(differenceOf(stopped, reference.after, before), QString());
            break;
        }

        QString why;
        if (versionOf(stopped, before, reference.after, &why) == Version::Torn)
            faults.append(at + why);
        const QStringList left = strays(stopped, before, reference.after);
        withStrays += left.isEmpty() ? 0 : 1;
        if (signal != SIGKILL) {
            // Stopped while it took the lock, it may leave what the lock
            // leaves; once it holds the lock, it finishes and leaves nothing.
            const Version version = versionOf(stopped, before, reference.after, &why);
            if (version == Version::After && !differenceOf(stopped, reference.after, before).isEmpty())
                faults.append(
                    at + QStringLiteral("not finished cleanly: ") + differenceOf(stopped, reference.after, before));
            if (!ofTheLock(left))
                faults.append(at + QStringLiteral("left ") + left.join(QLatin1Char(' ')));
        }

        const Finished fix = bdl2(bindle.root, {QStringLiteral("check"), QStringLiteral("--fix")});
        const Tree fixed = treeOf(bindle.root);
        const Version version = versionOf(fixed, before, reference.after, &why);
        QString fault;
        if (!fix.failure.isEmpty() || fix.exitCode > 1)
            fault = QStringLiteral("check --fix failed: ") + fix.failure + fix.errors();
        else if (version == Version::Torn)
            fault = why;
        else if (const QString difference = version == Version::After ? differenceOf(fixed, reference.after, before)
                                                                      : differenceOf(fixed, before, reference.after);
                 !difference.isEmpty())
            fault = difference;
        else if (const QString check = checkOutput(bindle.root);
                 check != (version == Version::After ? reference.checkAfter : checkBefore))
            fault = QStringLiteral("check says: ") + check;
        else if (version == Version::Before) {
            // Repaired to where it started, the run made again makes the
            // change as a run never stopped makes it.
            const Finished again = bdl2(bindle.root, bindle.arguments(arguments), files);
            if (!again.succeeded())
                fault = QStringLiteral("made again, it failed: ") + again.errors();
            else if (const QString difference = differenceOf(treeOf(bindle.root), reference.after, before);
                     !difference.isEmpty())
                fault = QStringLiteral("made again, ") + difference;
        }
        if (!fault.isEmpty()) {
            ++unrepaired;
            faults.append(at + QStringLiteral("after check --fix, ") + fault + QLatin1String("; it said: ")
                + QString::fromLocal8Bit(fix.output + fix.errorOutput));
        }
    }
    QVERIFY2(step > 1 && step <= maxSteps, "the run was never stopped, or never ended");
    qInfo("%d steps; %d stops left entries of neither version, %d states check --fix did not repair", step - 1,
        withStrays, unrepaired);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_KilledWriters)
#include "tst_killedwriters.moc"
