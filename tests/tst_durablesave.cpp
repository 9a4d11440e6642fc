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

// Also the marker for "not saved": the tests tell a landed save from a failed one by comparing
// with these bytes, so the helper must never save exactly this content.
const QByteArray previousContent = "globalThis.scriptsJs = \n{\n}\n;";

// Builds the directories and, if asked, the link and the old file. It does not report failures of
// its own. Any mode other than "write" is treated as "index".
Target makeTarget(const QTemporaryDir& dir, const QString& mode, bool throughSymlink, bool existing)
{
    // The tests compare log lines with these paths as plain text, so a symlink in the temporary
    // directory's own path has to be resolved first.
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    QDir(base).mkpath(QStringLiteral("root/scripts"));
    QDir(base).mkpath(QStringLiteral("elsewhere"));
    Target target;
    target.path = mode == QLatin1String("write") ? base + QStringLiteral("/root/scripts/file.js")
                                                 : BindleManager::scriptsJsLocation(base + QStringLiteral("/root"));
    target.realPath = target.path;
    if (throughSymlink) {
        // The link sits in root/scripts and the file in elsewhere, so the two directories differ
        // and syncing the link's directory can't pass for syncing the file's. The link dangles
        // until the block below creates the file.
        target.realPath = base + QStringLiteral("/elsewhere/real.js");
        QFile::link(target.realPath, target.path);
    }
    if (existing) {
        // The scope closes the file, which flushes the old content to it before the helper starts.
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
    void failedDirectorySyncFailsSave_data();
    void failedDirectorySyncFailsSave();
    void faultWhileOpening_data();
    void faultWhileOpening();
    void staleHandleReadAgain_data();
    void staleHandleReadAgain();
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
    // Checked before the exit code so that a helper that failed to run shows its message rather
    // than a bare -1.
    QCOMPARE(run.errorOutput, QString());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFileInfo::exists(target.realPath));
    const QByteArray content = contentOf(target.realPath);
    QVERIFY(!content.isEmpty());
    QVERIFY(content != previousContent);
    // Renaming over the given path would replace the link with a regular file; the save has to go
    // to what it points to.
    if (throughSymlink)
        QVERIFY(QFileInfo(target.path).isSymLink());

    // lastIndexOf matches whole lines and gives -1 for none, so the maximum picks whichever call
    // put the file in place. With a link at index 4 and no rename, max(-1, 4) is 4 and the sync is
    // searched from 5.
    const qsizetype renamed = std::max(run.log.lastIndexOf(QStringLiteral("rename ") + target.realPath),
        run.log.lastIndexOf(QStringLiteral("link ") + target.realPath));
    QVERIFY2(renamed >= 0, qPrintable(run.log.join(QLatin1Char('\n'))));
    const QString syncLine = QStringLiteral("fsync-dir ") + QFileInfo(target.realPath).absolutePath();
    // A sync logged before the rename does not count, as it can't cover the new directory entry. A
    // missing line gives -1 and fails too.
    QVERIFY2(run.log.indexOf(syncLine, renamed + 1) > renamed,
        qPrintable(
            QStringLiteral("no \"%1\" after the rename in:\n%2").arg(syncLine, run.log.join(QLatin1Char('\n')))));
}

void tst_DurableSave::failedCommitKeepsTarget_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fail");
    // Crosses both ways of saving with both failing calls, giving four rows such as "write, rename
    // fails".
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

void tst_DurableSave::failedDirectorySyncFailsSave_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("fails");
    for (const char* mode : {"write", "index", "add"}) {
        QTest::addRow("%s, EIO", mode) << QString::fromLatin1(mode) << QStringLiteral("EIO") << true;
        // A file system that cannot sync a directory loses nothing to it.
        QTest::addRow("%s, EINVAL", mode) << QString::fromLatin1(mode) << QStringLiteral("22") << false;
    }
}

// The new content is in place when the directory sync fails, but a crash
// may still undo the rename: the save is not done, and the message says
// what is known.
void tst_DurableSave::failedDirectorySyncFailsSave()
{
    QFETCH(QString, mode);
    QFETCH(QString, error);
    QFETCH(bool, fails);
    const bool throughCli = mode == QLatin1String("add");
    if (throughCli && !QFileInfo(QStringLiteral(BDL2_CLI)).isExecutable())
        QSKIP("the bdl2 tool is not built");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Target target = makeTarget(dir, throughCli ? QStringLiteral("index") : mode, false, true);
    const ShimSettings fault{{QStringLiteral("BDL2_SHIM_FAULTS"), QStringLiteral("fsync-dir:1:") + error}};

    int exitCode = -1;
    QString errorOutput;
    if (throughCli) {
        const Finished finished = runToEnd(QStringLiteral(BDL2_CLI),
            {QStringLiteral("--root"), QFileInfo(QFileInfo(target.path).absolutePath()).absolutePath(),
                QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("3"),
                QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
                QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("S")},
            faultShimEnvironment(fault));
        QVERIFY2(finished.failure.isEmpty(), qPrintable(finished.failure));
        exitCode = finished.exitCode;
        errorOutput = finished.errors();
    } else {
        const HelperRun run = runHelper(target.arguments, QString(), dir.filePath(QStringLiteral("shim.log")), fault);
        exitCode = run.exitCode;
        errorOutput = run.errorOutput;
        QVERIFY(run.log.contains(QStringLiteral("fsync-dir ") + QFileInfo(target.path).absolutePath()));
    }
    QCOMPARE(exitCode, fails ? 1 : 0);
    if (fails) {
        const QString reason = QStringLiteral("the new content was renamed into place, but the directory could not "
                                              "be synced: Input/output error; it may be lost after a crash");
        const QString expected = throughCli
            ? QStringLiteral("bdl2: commit on temporary save file '%1' failed: %2").arg(target.path, reason)
            : QStringLiteral("Commit on temporary save file '%1' failed: %2").arg(target.path, reason);
        QCOMPARE(errorOutput, expected);
    } else {
        QCOMPARE(errorOutput, QString());
    }
    const QByteArray content = contentOf(target.path);
    QVERIFY(!content.isEmpty());
    QVERIFY(content != previousContent);
    QCOMPARE(QDir(QFileInfo(target.path).absolutePath()).entryList(QDir::Files | QDir::Dirs | QDir::Hidden
                                                                   | QDir::System | QDir::NoDotAndDotDot)
                 .filter(QRegularExpression(QStringLiteral("^\\.bdl2-|\\.js\\.[A-Za-z0-9]{6}$"))),
        QStringList());
}

void tst_DurableSave::faultWhileOpening_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<uint>("dirMode");
    QTest::addColumn<bool>("unnamedFiles");
    QTest::addColumn<QString>("failure");
    // Without unnamed files (sshfs, NFS), QSaveFile's file has a name as
    // soon as it is open, in a private directory beside the target, also
    // where only the owner may write the directory; the fchown and fchmod
    // that keep the replaced file's owner and mode may fail there.
    QTest::newRow("fchown fails, no unnamed files")
        << QStringLiteral("fchown:1:EIO") << 0755u << false << QStringLiteral("Input/output error");
    QTest::newRow("fchmod fails, no unnamed files")
        << QStringLiteral("fchmod:1:EIO") << 0755u << false << QStringLiteral("Input/output error");
    // An SFTP server answers a chown it refuses with EACCES: the owner is
    // the saver's then, as where the system says EPERM.
    for (const uint dirMode : {0755u, 02775u}) {
        for (const bool unnamedFiles : {true, false}) {
            QTest::addRow("fchown refused with EACCES, directory %04o, %s", dirMode,
                unnamedFiles ? "unnamed files" : "no unnamed files")
                << QStringLiteral("fchown:1+:EACCES") << dirMode << unnamedFiles << QString();
        }
    }
}

// A save that fails while it opens leaves nothing in the directory, neither
// its temporary file nor a private directory; one whose owner cannot be kept
// is saved.
void tst_DurableSave::faultWhileOpening()
{
    QFETCH(QString, fault);
    QFETCH(uint, dirMode);
    QFETCH(bool, unnamedFiles);
    QFETCH(QString, failure);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Target target = makeTarget(dir, QStringLiteral("write"), false, true);
    const QString scriptsDir = QFileInfo(target.path).absolutePath();
    QVERIFY(::chmod(QFile::encodeName(scriptsDir).constData(), mode_t(dirMode)) == 0);
    ShimSettings settings{{QStringLiteral("BDL2_SHIM_FAULTS"), fault}};
    if (!unnamedFiles)
        settings.append({QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")});

    const HelperRun run = runHelper(target.arguments, QString(), dir.filePath(QStringLiteral("shim.log")), settings);
    QVERIFY2(run.log.contains(QStringLiteral("fault fchown")) || run.log.contains(QStringLiteral("fault fchmod")),
        qPrintable(run.log.join(QLatin1Char('\n'))));
    if (failure.isEmpty()) {
        QCOMPARE(run.errorOutput, QString());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(contentOf(target.path), QByteArray(40000, 'w'));
    } else {
        QCOMPARE(run.errorOutput,
            QStringLiteral("Failed to create temporary save file '%1': %2").arg(target.path, failure));
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(contentOf(target.path), previousContent);
    }
    QCOMPARE(QDir(scriptsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{QFileInfo(target.path).fileName()});
}

void tst_DurableSave::staleHandleReadAgain_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected");
    const QStringList list{QStringLiteral("list"), QStringLiteral("--ids")};
    const QStringList show{QStringLiteral("show"), QStringLiteral("7.1")};
    const QStringList topics{QStringLiteral("topics"), QStringLiteral("7.1")};
    // A file another host replaced: the name, the opened descriptor and
    // its reads each go stale, for a while, until the name is looked up again.
    for (const int call : {1, 2, 3}) {
        QTest::addRow("list --ids, fstat %d stale", call)
            << list << QStringLiteral("index") << QStringLiteral("fstat:%1:ESTALE").arg(call) << QStringLiteral("7.1");
    }
    QTest::newRow("list --ids, stale for a while")
        << list << QStringLiteral("index") << QStringLiteral("fstat:1:ESTALE,fstat:2:ESTALE,fstat:3:ESTALE,fstat:4:ESTALE")
        << QStringLiteral("7.1");
    QTest::newRow("list --ids, open stale") << list << QStringLiteral("index") << QStringLiteral("open:1:ESTALE")
                                      << QStringLiteral("7.1");
    QTest::newRow("show, fstat stale") << show << QStringLiteral("index") << QStringLiteral("fstat:1:ESTALE")
                                       << QStringLiteral("exercise name");
    QTest::newRow("topics, fstat stale") << topics << QStringLiteral("topics") << QStringLiteral("fstat:1:ESTALE")
                                         << QStringLiteral("a.txt");
}

// bdl2's reading commands try a stale handle again, as the library's
// readers of shared documents do.
void tst_DurableSave::staleHandleReadAgain()
{
    QFETCH(QStringList, command);
    QFETCH(QString, file);
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    if (!QFileInfo(QStringLiteral(BDL2_CLI)).isExecutable())
        QSKIP("the bdl2 tool is not built");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/root");
    const auto cli = [&](const QStringList& arguments, const QProcessEnvironment& environment = {}) {
        return runToEnd(QStringLiteral(BDL2_CLI), QStringList{QStringLiteral("--root"), root} + arguments, environment);
    };
    QVERIFY(cli({QStringLiteral("init")}).succeeded());
    QVERIFY(cli({QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("7"),
                    QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"),
                    QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("S")})
                .succeeded());
    const QString topicsJs = BindleManager::topicsJsLocation(root, QStringLiteral("7.1"));
    QVERIFY(QDir().mkpath(QFileInfo(topicsJs).absolutePath()));
    QFile topicsFile(topicsJs);
    QVERIFY(topicsFile.open(QIODevice::WriteOnly));
    topicsFile.write("globalThis.topicsJs = \n[{\"id\": 1, \"channel\": 1, \"type\": 1, \"start\": 0, "
                     "\"duration\": 1, \"filter\": null, \"filename\": \"a.txt\", \"description\": \"d\"}]\n;");
    topicsFile.close();
    const QString path = file == QLatin1String("index") ? BindleManager::scriptsJsLocation(root) : topicsJs;

    QStringList faults = fault.split(QLatin1Char(','));
    for (QString& one : faults)
        one += QLatin1Char(':') + path;
    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    const Finished finished = cli(command,
        faultShimEnvironment({{QStringLiteral("BDL2_SHIM_FAULTS"), faults.join(QLatin1Char(','))},
            {QStringLiteral("BDL2_SHIM_LOG"), logPath}}));
    QVERIFY2(finished.failure.isEmpty(), qPrintable(finished.failure));
    QVERIFY2(contentOf(logPath).contains("fault "), "the fault was not met");
    QCOMPARE(finished.errors(), QString());
    QCOMPARE(finished.exitCode, 0);
    QVERIFY2(QString::fromUtf8(finished.output).contains(expected), finished.output.constData());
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
