// A change that moves or removes a script's files takes several steps on
// disk; stopped between any two of them, it leaves a record from which
// check --fix brings the bindle to one consistent state: the index names one
// script id, and the files are at that id's places. bdl2 holds SIGINT and
// SIGTERM back while such a change is half made.
#include "intentfixture.h"
#include "stoppedruns.h"

#include <change_intents.h>
#include <scripts_js_lock.h>
#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;

namespace {

struct Bindle
{
    QTemporaryDir dir;
    QString root = dir.path();

    Bindle()
    {
        QVERIFY(dir.isValid());
        QVERIFY(copyTree(QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle"), root));
    }

    QString scripts() const { return scriptsLocation(root); }

    QStringList records() const
    {
        return readScriptsJs(root, true).getExportedScriptInformations().keys();
    }

    QStringList intents() const
    {
        return QDir(scripts()).entryList({QStringLiteral(".bdl2-intent-*")}, QDir::Files | QDir::Hidden);
    }

    bool hasFiles(const QString& scriptId) const
    {
        return QFileInfo(scriptLocation(root, scriptId)).isDir() && QFileInfo(scriptArchiveLocation(root, scriptId)).isFile();
    }

    bool hasNoFiles(const QString& scriptId) const
    {
        return !QFileInfo::exists(scriptLocation(root, scriptId)) && !QFileInfo::exists(scriptArchiveLocation(root, scriptId));
    }

    // Empty where the index names exactly one of before and after (none for
    // a removal, whose after is empty) and the files are at that one's
    // places alone; else what is amiss.
    QString inconsistency(const QString& before, const QString& after) const
    {
        QStringList ids;
        try {
            ids = records();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        const bool namesBefore = ids.contains(before);
        const bool namesAfter = !after.isEmpty() && ids.contains(after);
        if (namesBefore == namesAfter && !(after.isEmpty() && !namesBefore))
            return QStringLiteral("the index names %1 of %2 and %3").arg(namesBefore ? QStringLiteral("both") : QStringLiteral("neither"), before, after);
        const QString named = namesBefore ? before : after;
        const QString other = namesBefore ? after : before;
        if (!named.isEmpty() && !hasFiles(named))
            return QStringLiteral("the index names %1, whose files are not all there").arg(named);
        if (!other.isEmpty() && !hasNoFiles(other))
            return QStringLiteral("files of %1 are there, which the index does not name").arg(other);
        return QString();
    }
};

} // namespace

class tst_ChangeIntents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void stoppedAtEveryStep_data();
    void stoppedAtEveryStep();
    void recordOnlyForFiles_data();
    void recordOnlyForFiles();
    void liveWritersChangeIsLeft();
    void namesAsBytesOnDisk();
};

void tst_ChangeIntents::initTestCase()
{
    if (!QFileInfo(QStringLiteral(BDL2_CLI)).isExecutable())
        QSKIP("the bdl2 tool is not built");
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

void tst_ChangeIntents::stoppedAtEveryStep_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("signal");

    const QStringList rename{QStringLiteral("rename"), QStringLiteral("1.2"), QStringLiteral("--custom-name"),
        QStringLiteral("moved"), QStringLiteral("--move-files")};
    const QStringList removal{QStringLiteral("remove"), QStringLiteral("1.2"), QStringLiteral("--with-files")};
    const QString renamed = QStringLiteral("1.2-moved");
    QTest::newRow("rename killed") << rename << QStringLiteral("1.2") << renamed << int(SIGKILL);
    QTest::newRow("removal killed") << removal << QStringLiteral("1.2") << QString() << int(SIGKILL);
    QTest::newRow("rename terminated") << rename << QStringLiteral("1.2") << renamed << int(SIGTERM);
    QTest::newRow("rename interrupted") << rename << QStringLiteral("1.2") << renamed << int(SIGINT);
    QTest::newRow("removal terminated") << removal << QStringLiteral("1.2") << QString() << int(SIGTERM);
}

// The run is stopped right before its n-th step on disk, for every n. A
// kill leaves the change to check --fix; a signal that asks bdl2 to stop
// waits until the change is whole, so that it never leaves a record.
void tst_ChangeIntents::stoppedAtEveryStep()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, signal);

    int interrupted = 0;
    int completedThenStopped = 0;
    int step = 1;
    for (; step <= maxSteps; ++step) {
        const Bindle bindle;
        const Finished run = bdl2(bindle.root, arguments, stoppedAt(step, signal));
        if (run.failure.isEmpty()) {
            QVERIFY2(run.exitCode == 0, qPrintable(run.errors()));
            QCOMPARE(bindle.inconsistency(before, after), QString());
            QVERIFY(!bindle.records().contains(before));
            break;
        }
        const QString at = QStringLiteral("stopped at step %1: ").arg(step);
        if (signal != SIGKILL) {
            // The change is whole already, one way or the other.
            QVERIFY2(bindle.intents().isEmpty(), qPrintable(at + bindle.intents().join(QLatin1Char(' '))));
            QVERIFY2(bindle.inconsistency(before, after).isEmpty(), qPrintable(at + bindle.inconsistency(before, after)));
            completedThenStopped += bindle.records().contains(before) ? 0 : 1;
        }
        interrupted += bindle.intents().isEmpty() ? 0 : 1;
        const Finished fix = bdl2(bindle.root, {QStringLiteral("check"), QStringLiteral("--fix")});
        QVERIFY2(fix.succeeded(), qPrintable(at + QString::fromLocal8Bit(fix.output + fix.errorOutput)));
        QVERIFY2(bindle.inconsistency(before, after).isEmpty(), qPrintable(at + bindle.inconsistency(before, after)));
        QVERIFY2(bindle.intents().isEmpty(), qPrintable(at + bindle.intents().join(QLatin1Char(' '))));
        const Finished check = bdl2(bindle.root, {QStringLiteral("check")});
        QVERIFY2(check.succeeded() && check.output == "no problems found\n",
            qPrintable(at + QString::fromLocal8Bit(check.output)));
    }
    QVERIFY2(step > 1 && step <= maxSteps, "the run was never stopped, or never ended");
    qInfo("%d steps; %d runs left a record of the change, %d completed it before they stopped", step - 1,
        interrupted, completedThenStopped);
    if (signal == SIGKILL)
        QVERIFY(interrupted > 0);
    else
        QVERIFY(completedThenStopped > 0);
}

void tst_ChangeIntents::recordOnlyForFiles_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("recorded");

    QTest::newRow("add") << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("7"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")} << false;
    QTest::newRow("edit") << QStringList{QStringLiteral("edit"), QStringLiteral("1.2"), QStringLiteral("--script-name"),
        QStringLiteral("T")} << false;
    QTest::newRow("rename without files") << QStringList{QStringLiteral("rename"), QStringLiteral("1.2"),
        QStringLiteral("--custom-name"), QStringLiteral("moved"), QStringLiteral("--keep-files")} << false;
    QTest::newRow("remove without files") << QStringList{QStringLiteral("remove"), QStringLiteral("1.2")} << false;
    QTest::newRow("rename with files") << QStringList{QStringLiteral("rename"), QStringLiteral("1.2"),
        QStringLiteral("--custom-name"), QStringLiteral("moved"), QStringLiteral("--move-files")} << true;
    QTest::newRow("remove with files") << QStringList{QStringLiteral("remove"), QStringLiteral("1.2"),
        QStringLiteral("--with-files")} << true;
}

// A change that moves or removes files is recorded, and the record synced,
// before its first step; one that only edits the index costs no record.
void tst_ChangeIntents::recordOnlyForFiles()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, recorded);

    const Bindle bindle;
    const QString log = bindle.root + QStringLiteral("/shim.log");
    const Finished run = bdl2(bindle.root, arguments, {{QStringLiteral("BDL2_SHIM_LOG"), log}});
    QVERIFY2(run.succeeded(), qPrintable(run.errors()));
    const QStringList lines = QString::fromLocal8Bit(contentOf(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString scripts = QDir(bindle.scripts()).canonicalPath();
    qsizetype record = -1;
    qsizetype firstStep = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.startsWith(QLatin1String("rename ") + scripts + QLatin1String("/.bdl2-intent-")))
            record = record < 0 ? i : record;
        else if (firstStep < 0 && line.startsWith(QLatin1String("rename ")))
            firstStep = i;
    }
    QCOMPARE(record >= 0, recorded);
    QVERIFY(bindle.intents().isEmpty());
    if (!recorded)
        return;
    // The record's rename is synced before anything else moves.
    QVERIFY2(record < firstStep, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.mid(record + 1, firstStep - record - 1).contains(QLatin1String("fsync-dir ") + scripts),
        qPrintable(lines.join(QLatin1Char('\n'))));
}

// A record whose writer still runs is a change in progress: listed as
// nothing, and left alone by a repair.
void tst_ChangeIntents::liveWritersChangeIsLeft()
{
    const Bindle bindle;
    QVERIFY(QFile::rename(scriptLocation(bindle.root, QStringLiteral("1.2")), bindle.scripts() + QStringLiteral("/1.2-moved")));
    const QString record = bindle.scripts() + QStringLiteral("/.bdl2-intent-Ab3xQ9Zz0Lm1");
    const PlantedRename rename = plantedRename(QStringLiteral("1.2"), QStringLiteral("1.2-moved"));
    QVERIFY(writeFile(record, intentRecord(QCoreApplication::applicationPid(), {rename})));
    QCOMPARE(interruptedChanges(bindle.root).size(), 0);

    // Gone: listed, and undone under the lock.
    QVERIFY(writeFile(record, intentRecord(deadPid, {rename})));
    const QList<InterruptedChange> changes = interruptedChanges(bindle.root);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().renames.size(), 1);
    QCOMPARE(changes.first().renames.first().toId, QStringLiteral("1.2-moved"));
    const ScriptsJsLock lock(bindle.root);
    // Replaced since it was listed: left.
    QVERIFY(writeFile(record + QStringLiteral(".new"), intentRecord(deadPid, {rename})));
    QVERIFY(::rename(QFile::encodeName(record + QStringLiteral(".new")).constData(), QFile::encodeName(record).constData()) == 0);
    QCOMPARE(repairInterruptedChanges(lock, changes).first().repaired, false);
    const QList<ChangeRepair> repairs = repairInterruptedChanges(lock, interruptedChanges(bindle.root));
    QCOMPARE(repairs.size(), 1);
    QCOMPARE(repairs.first().done, QStringLiteral("the files were moved back to 1.2"));
    QCOMPARE(bindle.inconsistency(QStringLiteral("1.2"), QStringLiteral("1.2-moved")), QString());
    QVERIFY(bindle.intents().isEmpty());
}

// Names are kept as the bytes they are on disk, whatever their text shows:
// an entry whose name is not UTF-8 moves back by its own bytes.
void tst_ChangeIntents::namesAsBytesOnDisk()
{
    const Bindle bindle;
    const QByteArray scripts = QFile::encodeName(bindle.scripts());
    const QByteArray odd = "1.2-\xff";
    QVERIFY(::rename((scripts + "/1.2").constData(), (scripts + '/' + odd).constData()) == 0);
    // A second name that shows as the same text stays where it is.
    QVERIFY(::mkdir((scripts + "/1.2-\xfe").constData(), 0755) == 0);
    const PlantedRename rename{QStringLiteral("1.2"), QStringLiteral("1.2-x"), {{QByteArrayLiteral("1.2"), odd}}};
    QVERIFY(writeFile(bindle.scripts() + QStringLiteral("/.bdl2-intent-Ab3xQ9Zz0Lm1"), intentRecord(deadPid, {rename})));
    const QList<InterruptedChange> changes = interruptedChanges(bindle.root);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().renames.first().moves.first().toName, odd);
    const ScriptsJsLock lock(bindle.root);
    QCOMPARE(repairInterruptedChanges(lock, changes).first().done, QStringLiteral("the files were moved back to 1.2"));
    QVERIFY(bindle.hasFiles(QStringLiteral("1.2")));
    QVERIFY(::access((scripts + "/1.2-\xfe").constData(), F_OK) == 0);
    QVERIFY(::access((scripts + '/' + odd).constData(), F_OK) != 0);
}

QTEST_GUILESS_MAIN(tst_ChangeIntents)
#include "tst_changeintents.moc"
