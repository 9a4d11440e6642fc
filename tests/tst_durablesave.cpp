// A completed save survives a power loss only when the directory holding the
// renamed file has been synced too; a sync or rename that fails must not
// leave a half-made target behind; and every name the library gives a
// temporary file is its own form, which no person picks. The saves run in a
// helper process under a shim that logs and breaks the system calls of a
// commit.
#include "faultshim.h"
#include "indexfixture.h"
#include "processes.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <algorithm>

#include <sys/stat.h>

using namespace Bdl2Test;

namespace {

struct HelperRun
{
    int exitCode = -1;
    QString errorOutput;
    QStringList output;
    QStringList log;
};

HelperRun runHelper(
    const QStringList& arguments, const QString& fail, const QString& logPath, const ShimSettings& more = {})
{
    ShimSettings settings{{QStringLiteral("BDL2_SHIM_LOG"), logPath}};
    if (!fail.isEmpty())
        settings.append({QStringLiteral("BDL2_SHIM_FAIL"), fail});
    settings += more;
    const Finished finished = runToEnd(QStringLiteral(SAVEHELPER), arguments, faultShimEnvironment(settings));
    HelperRun run;
    if (!finished.failure.isEmpty()) {
        qWarning("%s", qPrintable(finished.failure));
        run.errorOutput = finished.failure;
        return run;
    }
    run.exitCode = finished.exitCode;
    run.errorOutput = finished.errors();
    run.output = QString::fromLocal8Bit(finished.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
        run.log = QString::fromLocal8Bit(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// A save target in `dir`, reached directly or through a symlink from another directory.
struct Target
{
    QStringList arguments; // for the helper
    QString path;          // as the helper is given it
    QString realPath;      // where the content lands
};

const QByteArray previousContent = "globalThis.scriptsJs = \n{\n}\n;";

Target makeTarget(const QTemporaryDir& dir, const QString& mode, bool throughSymlink, bool existing)
{
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    QDir(base).mkpath(QStringLiteral("root/scripts"));
    QDir(base).mkpath(QStringLiteral("elsewhere"));
    Target target;
    target.path = mode == QLatin1String("write") ? base + QStringLiteral("/root/scripts/file.js")
                                                 : BindleManager::scriptsJsLocation(base + QStringLiteral("/root"));
    target.realPath = target.path;
    if (throughSymlink) {
        target.realPath = base + QStringLiteral("/elsewhere/real.js");
        QFile::link(target.realPath, target.path);
    }
    if (existing) {
        QFile file(target.realPath);
        if (file.open(QIODevice::WriteOnly))
            file.write(previousContent);
    }
    target.arguments = mode == QLatin1String("write")
        ? QStringList{QStringLiteral("write"), target.path, QStringLiteral("40000")}
        : QStringList{
            QStringLiteral("index"), base + QStringLiteral("/root"), QStringLiteral("5"), QStringLiteral("1")};
    return target;
}

// The library's name for a save's temporary file.
bool isTemporaryName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^\\.bdl2-temp-[A-Za-z0-9]{12}$"));
    return form.match(name).hasMatch();
}

} // namespace

class tst_DurableSave : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void directorySyncedAfterRename_data();
    void directorySyncedAfterRename();
    void failedCommitKeepsTarget_data();
    void failedCommitKeepsTarget();
    void failedDirectorySyncKeepsCommit_data();
    void failedDirectorySyncKeepsCommit();
    void temporaryFileNamedAsTheLibrarys_data();
    void temporaryFileNamedAsTheLibrarys();
};

void tst_DurableSave::directorySyncedAfterRename_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("throughSymlink");
    QTest::addColumn<bool>("existing");
    // A new file is linked into place, an existing one renamed over.
    QTest::newRow("writeSaveFile, new file") << QStringLiteral("write") << false << false;
    QTest::newRow("writeSaveFile, replacing") << QStringLiteral("write") << false << true;
    QTest::newRow("ScriptsJsParser::save, new index") << QStringLiteral("index") << false << false;
    QTest::newRow("ScriptsJsParser::save, replacing") << QStringLiteral("index") << false << true;
    QTest::newRow("writeSaveFile through a symlink") << QStringLiteral("write") << true << true;
    QTest::newRow("ScriptsJsParser::save through a symlink") << QStringLiteral("index") << true << true;
}

void tst_DurableSave::directorySyncedAfterRename()
{
    QFETCH(QString, mode);
    QFETCH(bool, throughSymlink);
    QFETCH(bool, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Target target = makeTarget(dir, mode, throughSymlink, existing);

    const HelperRun run = runHelper(target.arguments, QString(), dir.filePath(QStringLiteral("shim.log")));
    QCOMPARE(run.errorOutput, QString());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFileInfo::exists(target.realPath));
    const QByteArray content = contentOf(target.realPath);
    QVERIFY(!content.isEmpty());
    QVERIFY(content != previousContent);
    if (throughSymlink)
        QVERIFY(QFileInfo(target.path).isSymLink());

    const qsizetype renamed = std::max(run.log.lastIndexOf(QStringLiteral("rename ") + target.realPath),
        run.log.lastIndexOf(QStringLiteral("link ") + target.realPath));
    QVERIFY2(renamed >= 0, qPrintable(run.log.join(QLatin1Char('\n'))));
    const QString syncLine = QStringLiteral("fsync-dir ") + QFileInfo(target.realPath).absolutePath();
    QVERIFY2(run.log.indexOf(syncLine, renamed + 1) > renamed,
        qPrintable(
            QStringLiteral("no \"%1\" after the rename in:\n%2").arg(syncLine, run.log.join(QLatin1Char('\n')))));
}

void tst_DurableSave::failedCommitKeepsTarget_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fail");
    for (const char* mode : {"write", "index"}) {
        for (const char* fail : {"fdatasync", "rename"}) {
            QTest::addRow("%s, %s fails", mode, fail) << QString::fromLatin1(mode) << QString::fromLatin1(fail);
        }
    }
}

void tst_DurableSave::failedCommitKeepsTarget()
{
    QFETCH(QString, mode);
    QFETCH(QString, fail);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Target target = makeTarget(dir, mode, false, true);

    const HelperRun run = runHelper(target.arguments, fail, dir.filePath(QStringLiteral("shim.log")));
    QCOMPARE(run.exitCode, 1);
    const QString expected = QStringLiteral("Commit on temporary save file '%1' failed: ").arg(target.path);
    QVERIFY2(run.errorOutput.startsWith(expected), qPrintable(run.errorOutput));
    QVERIFY2(run.errorOutput.contains(QLatin1String("Input/output error")), qPrintable(run.errorOutput));
    QCOMPARE(contentOf(target.path), previousContent);
    QCOMPARE(QDir(QFileInfo(target.path).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList{QFileInfo(target.path).fileName()});
    // What a kill before the clean-up would have left has the library's name.
    const QString scriptsDir = QFileInfo(target.path).absolutePath() + QLatin1Char('/');
    int linked = 0;
    for (const QString& line : run.log) {
        const QString name = line.startsWith(QLatin1String("link ")) ? line.mid(5) : QString();
        if (name.isEmpty() || name == target.path)
            continue;
        ++linked;
        QVERIFY2(name.startsWith(scriptsDir) && isTemporaryName(name.mid(scriptsDir.size())), qPrintable(line));
    }
    QCOMPARE(linked > 0, fail == QLatin1String("rename"));
}

void tst_DurableSave::failedDirectorySyncKeepsCommit_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("writeSaveFile") << QStringLiteral("write");
    QTest::newRow("ScriptsJsParser::save") << QStringLiteral("index");
}

// The rename has happened when the directory sync fails: reporting a failure
// would tell the caller the old content is still there.
void tst_DurableSave::failedDirectorySyncKeepsCommit()
{
    QFETCH(QString, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Target target = makeTarget(dir, mode, false, true);

    const HelperRun run
        = runHelper(target.arguments, QStringLiteral("fsync"), dir.filePath(QStringLiteral("shim.log")));
    QCOMPARE(run.errorOutput, QString());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.log.contains(QStringLiteral("fsync-dir ") + QFileInfo(target.path).absolutePath()));
    QVERIFY(QFileInfo::exists(target.path));
    const QByteArray content = contentOf(target.path);
    QVERIFY(!content.isEmpty());
    QVERIFY(content != previousContent);
}

void tst_DurableSave::temporaryFileNamedAsTheLibrarys_data()
{
    QTest::addColumn<uint>("dirMode");
    QTest::addColumn<bool>("throughGet");
    QTest::addColumn<bool>("existing");
    // Only the owner may write the directory: QSaveFile's file is opened in
    // it; the group may too: in a private directory beside it.
    for (const uint dirMode : {0755u, 02775u}) {
        for (const bool throughGet : {false, true}) {
            for (const bool existing : {false, true}) {
                QTest::addRow("directory %04o, commit %s, %s", dirMode,
                    throughGet ? "through get()" : "at the end of the scope", existing ? "replacing" : "new file")
                    << dirMode << throughGet << existing;
            }
        }
    }
}

// Where the file system has no unnamed files, QSaveFile names its file as it
// likes; while the save is open, the target's directory holds nothing of it
// but a file of the library's name, and a commit through get() (QSaveFile's
// own, which renames by its own name) still replaces the target.
void tst_DurableSave::temporaryFileNamedAsTheLibrarys()
{
    QFETCH(uint, dirMode);
    QFETCH(bool, throughGet);
    QFETCH(bool, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Target target = makeTarget(dir, QStringLiteral("write"), false, existing);
    const QString scriptsDir = QFileInfo(target.path).absolutePath();
    QVERIFY(::chmod(QFile::encodeName(scriptsDir).constData(), mode_t(dirMode)) == 0);
    const QString name = QFileInfo(target.path).fileName();

    const HelperRun run = runHelper(
        {QStringLiteral("open"), target.path, QStringLiteral("40000"),
            throughGet ? QStringLiteral("get") : QStringLiteral("scope")},
        QString(), dir.filePath(QStringLiteral("shim.log")),
        {{QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")}});
    QCOMPARE(run.errorOutput, QString());
    QCOMPARE(run.exitCode, 0);

    QStringList whileOpen = run.output;
    if (existing)
        QVERIFY2(whileOpen.removeAll(name) == 1, qPrintable(run.output.join(QLatin1Char(' '))));
    QCOMPARE(whileOpen.size(), 1);
    QVERIFY2(isTemporaryName(whileOpen.first()), qPrintable(whileOpen.first()));
    QCOMPARE(contentOf(target.path), QByteArray(40000, 'w'));
    QCOMPARE(QDir(scriptsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{name});
}

QTEST_GUILESS_MAIN(tst_DurableSave)
#include "tst_durablesave.moc"
