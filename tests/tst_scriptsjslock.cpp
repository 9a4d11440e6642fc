// The writer lock of a bindle's scripts index: held for exactly its lifetime,
// a timeout that names the holder, a race for the lock file lost under
// another error than "exists" still waited out, a dead holder of this host
// taken over at once but a lock taken meanwhile kept, and another host's lock
// respected until it is stale.
#include "indexfixture.h"
#include "scripts_js_lock.h"
#include "scripts_js_update.h"
#include "testsupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace std::chrono_literals;

namespace {

// A bindle with an empty scripts directory.
bool makeBindle(const QTemporaryDir& dir)
{
    return dir.isValid() && QDir(dir.path()).mkpath(QStringLiteral("scripts"));
}

// Sets the lock file's time stamps `age` into the past.
bool ageLockFile(const QString& root, std::chrono::milliseconds age)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec then{now.tv_sec - time_t(age.count() / 1000), now.tv_nsec};
    const timespec times[2] = {then, then};
    return ::utimensat(AT_FDCWD, QFile::encodeName(scriptsJsLockLocation(root)).constData(), times, 0) == 0;
}

// Starts `savehelper hold ROOT` (through `wrapper` where one is given) and
// waits until it holds the lock. Empty on success, else what went wrong.
QString startHolder(QProcess& holder, const QString& root, const QStringList& wrapper = {})
{
    QStringList command = wrapper;
    command << QStringLiteral(SAVEHELPER) << QStringLiteral("hold") << root;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(command.takeFirst(), command);
    if (!holder.waitForStarted(10000))
        return holder.errorString();
    while (!holder.canReadLine()) {
        if (!holder.waitForReadyRead(10000))
            return QStringLiteral("holder did not take the lock: %1").arg(holder.errorString());
    }
    const QByteArray line = holder.readLine().trimmed();
    return line == "holding" ? QString() : QString::fromUtf8("holder said: " + line);
}

// The lines a holder of this host writes into its lock file.
QByteArray lockLines(qint64 pid, const QString& program)
{
    return QByteArray::number(pid) + '\n' + program.toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n'
        + QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
}

// The id of a process that has ended and been reaped.
qint64 goneProcessId()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Starts `savehelper update ROOT 7 1`, which adds record 7.1 through the
// update road, with the fault shim preloaded and set as `settings` say; the
// shim logs to logPath.
void startShimmedAdd(
    QProcess& waiter, const QString& root, const QString& logPath, const QList<QPair<QString, QString>>& settings)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FSYNCSHIM));
    env.insert(QStringLiteral("BDL2_SHIM_LOG"), logPath);
    for (const auto& [name, value] : settings)
        env.insert(name, value);
    // In a sanitizer build the runtime would refuse a preloaded library ahead of it.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
        env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    waiter.setProcessEnvironment(env);
    waiter.start(
        QStringLiteral(SAVEHELPER), {QStringLiteral("update"), root, QStringLiteral("7"), QStringLiteral("1")});
}

void stop(QProcess& process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

} // namespace

class tst_ScriptsJsLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void heldForItsLifetime();
    void timeoutNamesTheHolder();
    void waiterGetsTheLockWhenReleased();
    void lockFileCannotBeCreated_data();
    void lockFileCannotBeCreated();
    void killedHolderIsTakenOverAtOnce();
    void endedHolderNotYetReaped();
    void lostRaceReportedAsNotPermitted();
    void lockTakenWhileHolderJudged_data();
    void lockTakenWhileHolderJudged();
    void otherHostsLockUntilStale_data();
    void otherHostsLockUntilStale();
};

void tst_ScriptsJsLock::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

void tst_ScriptsJsLock::heldForItsLifetime()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QString lockPath = dir.path() + QStringLiteral("/scripts/scripts.js.lock");
    QCOMPARE(scriptsJsLockLocation(dir.path()), lockPath);
    QVERIFY(!ScriptsJsLock::holder(dir.path()));
    {
        const ScriptsJsLock lock(dir.path());
        QCOMPARE(lock.fileName(), lockPath);
        QVERIFY(QFileInfo(lockPath).isFile());
        const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(dir.path());
        QVERIFY(holder);
        QCOMPARE(holder->pid, QCoreApplication::applicationPid());
        QCOMPARE(holder->hostName, QSysInfo::machineHostName());
        QCOMPARE(holder->appName, QStringLiteral("tst_scriptsjslock"));
        QVERIFY(holder->sameHost);
        QVERIFY(holder->alive);
    }
    QVERIFY(!QFileInfo::exists(lockPath));
    QCOMPARE(entriesOf(dir.path() + QStringLiteral("/scripts")), QStringList());
}

void tst_ScriptsJsLock::timeoutNamesTheHolder()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const ScriptsJsLock lock(dir.path());
    // Another thread, so that it is the lock that refuses, not the process.
    QString error;
    std::thread([&] { error = errorOf([&] { const ScriptsJsLock second(dir.path(), 200ms); }); }).join();
    QCOMPARE(error,
        QStringLiteral("Timed out after 0.2 s waiting for lock file '%1', held by process %2 (tst_scriptsjslock) on "
                       "host '%3'")
            .arg(lock.fileName())
            .arg(QCoreApplication::applicationPid())
            .arg(QSysInfo::machineHostName()));
    QVERIFY(QFileInfo(lock.fileName()).isFile());
}

void tst_ScriptsJsLock::waiterGetsTheLockWhenReleased()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    std::optional<ScriptsJsLock> first(std::in_place, dir.path());
    QString error = QStringLiteral("<not run>");
    std::thread waiter([&] { error = errorOf([&] { const ScriptsJsLock second(dir.path(), 30s); }); });
    std::this_thread::sleep_for(100ms);
    first.reset();
    waiter.join();
    QCOMPARE(error, QString());
}

void tst_ScriptsJsLock::lockFileCannotBeCreated_data()
{
    QTest::addColumn<bool>("unprivileged");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no scripts directory") << false << QStringLiteral("No such file or directory");
    QTest::newRow("directory the writer may not write") << true << QStringLiteral("Permission denied");
}

void tst_ScriptsJsLock::lockFileCannotBeCreated()
{
    QFETCH(bool, unprivileged);
    QFETCH(QString, reason);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (unprivileged) {
        QVERIFY(makeBindle(dir));
        QVERIFY(QFile::setPermissions(dir.path(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                | QFileDevice::ExeOther));
    }
    const auto take = [&] {
        try {
            const ScriptsJsLock lock(dir.path(), 0ms);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const QString error = unprivileged ? inUnprivilegedChild(take) : QString::fromStdString(take());
    if (error == QLatin1String(couldNotDropRoot))
        QSKIP("root could not switch to an unprivileged user");
    QCOMPARE(
        error, QStringLiteral("Unable to create lock file '%1': %2").arg(scriptsJsLockLocation(dir.path()), reason));
}

void tst_ScriptsJsLock::killedHolderIsTakenOverAtOnce()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 20, 1);
    const QByteArray before = contentOf(scriptsJsLocation(dir.path()));

    QProcess holder;
    const QString failure = startHolder(holder, dir.path());
    if (!failure.isEmpty()) {
        stop(holder);
        QFAIL(qPrintable(failure));
    }
    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(10000));

    const std::optional<ScriptsJsLockHolder> left = ScriptsJsLock::holder(dir.path());
    QVERIFY(left);
    QVERIFY(left->sameHost);
    QVERIFY(!left->alive);
    QCOMPARE(contentOf(scriptsJsLocation(dir.path())), before);

    // Far below the stale age: a dead process of this host holds nothing.
    updateScriptsJs(
        dir.path(), true, [](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(7)); }, 10s);
    const ScriptsJsParser index(dir.path(), true);
    QCOMPARE(index.getExportedScriptInformations().size(), 21);
    QVERIFY(index.hasExportedScriptInformation(QStringLiteral("7.1")));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("9999.1")));
    QVERIFY(!ScriptsJsLock::holder(dir.path()));
}

void tst_ScriptsJsLock::endedHolderNotYetReaped()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A holder of the lock that this test, its parent, will not reap at once.
        ::close(ready[0]);
        try {
            const ScriptsJsLock lock(dir.path());
            ::write(ready[1], "x", 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    // Waits for the end but leaves the process a zombie, its id still taken.
    const bool ended = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0;
    const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(dir.path());
    ::waitpid(pid, nullptr, 0);
    QVERIFY(locked);
    QVERIFY(ended);
    QVERIFY(holder);
    QCOMPARE(holder->pid, qint64(pid));
    QVERIFY(!holder->alive);
}

void tst_ScriptsJsLock::lostRaceReportedAsNotPermitted()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    auto lock = std::make_unique<ScriptsJsLock>(dir.path());

    // Over SFTP an exclusive create that loses the race for the lock file
    // fails with "Operation not permitted": the waiter must wait all the same.
    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), logPath,
        {{QStringLiteral("BDL2_SHIM_EXCL"), QStringLiteral("eperm")},
            {QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")}});
    QVERIFY(waiter.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(contentOf(logPath).startsWith("excl-eperm "), 10000);
    QVERIFY2(
        !waiter.waitForFinished(300) && waiter.state() == QProcess::Running, waiter.readAllStandardError().constData());
    lock.reset();
    QVERIFY(waiter.waitForFinished(10000));
    QCOMPARE(waiter.readAllStandardError(), QByteArray());
    QCOMPARE(waiter.exitCode(), 0);
    QVERIFY(ScriptsJsParser(dir.path(), true).hasExportedScriptInformation(QStringLiteral("7.1")));
}

// A waiter reads the lock file, finds its holder gone and removes the file:
// it must remove that file, not one that a writer that came meanwhile has
// just created. Through a network mount of the directory the newcomer's
// native lock is not seen there, so only the file itself can tell. Here the
// lock changes hands twice, each time just as the waiter asks whether the
// holder that it read still runs: to a holder that is gone as well, then to
// one that runs (this test).
void tst_ScriptsJsLock::lockTakenWhileHolderJudged_data()
{
    QTest::addColumn<bool>("hardLinks");
    QTest::newRow("hard links") << true;
    QTest::newRow("no hard links") << false;
}

void tst_ScriptsJsLock::lockTakenWhileHolderJudged()
{
    QFETCH(bool, hardLinks);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QString lockPath = scriptsJsLockLocation(dir.path());
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString second = dir.filePath(QStringLiteral("second"));
    const QString third = dir.filePath(QStringLiteral("third"));
    const QByteArray live = lockLines(QCoreApplication::applicationPid(), program);
    QVERIFY(writeFile(lockPath, lockLines(goneProcessId(), QStringLiteral("savehelper"))));
    QVERIFY(writeFile(second, lockLines(goneProcessId(), QStringLiteral("savehelper"))));
    QVERIFY(writeFile(third, live));

    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    QList<QPair<QString, QString>> settings = {{QStringLiteral("BDL2_SHIM_HANDOVER"), lockPath},
        {QStringLiteral("BDL2_SHIM_HANDOVER_FILES"), second + QLatin1Char(':') + third}};
    if (!hardLinks)
        settings.append({QStringLiteral("BDL2_SHIM_FAIL"), QStringLiteral("link")});
    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), logPath, settings);
    QVERIFY(waiter.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(contentOf(logPath).count("handover "), 2, 10000);
    QVERIFY2(
        !waiter.waitForFinished(300) && waiter.state() == QProcess::Running, waiter.readAllStandardError().constData());
    QCOMPARE(contentOf(lockPath), live);
    QVERIFY(!ScriptsJsParser(dir.path(), false).hasExportedScriptInformation(QStringLiteral("7.1")));

    // Its holder dies, leaving its lock file: that one the waiter takes over.
    QVERIFY(writeFile(lockPath, lockLines(goneProcessId(), QStringLiteral("savehelper"))));
    QVERIFY(waiter.waitForFinished(10000));
    QCOMPARE(waiter.readAllStandardError(), QByteArray());
    QCOMPARE(waiter.exitCode(), 0);
    QVERIFY(ScriptsJsParser(dir.path(), true).hasExportedScriptInformation(QStringLiteral("7.1")));
    QCOMPARE(entriesOf(dir.filePath(QStringLiteral("scripts"))),
        (QStringList{QStringLiteral("scripts.js"), QStringLiteral("scripts.js.lock.guard")}));
}

void tst_ScriptsJsLock::otherHostsLockUntilStale_data()
{
    QTest::addColumn<bool>("inNamespace");
    // What a holder on another host leaves on a shared directory: its own
    // host name and machine id, and the id of a process that, here, runs.
    QTest::newRow("lock file of another host") << false;
    // A real holder with another host name and machine id, which then dies
    // (as a host that goes down does): its process cannot be asked for.
    QTest::newRow("holder in a UTS namespace") << true;
}

void tst_ScriptsJsLock::otherHostsLockUntilStale()
{
    QFETCH(bool, inNamespace);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QString otherHost = QStringLiteral("bdl2-other-host");
    const QByteArray otherMachineId = "0123456789abcdef0123456789abcdef";

    QProcess holder;
    if (inNamespace) {
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
            QSKIP("no unshare(1) to run the holder under another host name");
        const QString idFile = dir.filePath(QStringLiteral("machine-id"));
        QVERIFY(writeFile(idFile, otherMachineId + '\n'));
        // Qt reads the machine id from either file; both get the holder's own.
        QString script = QStringLiteral("hostname %1").arg(otherHost);
        for (const QString& machineIdFile :
            {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")}) {
            if (QFileInfo(machineIdFile).isFile())
                script += QStringLiteral(" && mount --bind %1 %2").arg(idFile, machineIdFile);
        }
        script += QStringLiteral(" && exec \"$0\" \"$@\"");
        const QString failure = startHolder(holder, dir.path(),
            {QStringLiteral("unshare"), QStringLiteral("--uts"), QStringLiteral("--mount"),
                QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                script});
        if (!failure.isEmpty()) {
            stop(holder);
            QSKIP(qPrintable(QStringLiteral("no UTS and mount namespace here: %1").arg(failure)));
        }
    } else {
        QVERIFY(writeFile(scriptsJsLockLocation(dir.path()),
            QByteArray::number(QCoreApplication::applicationPid()) + "\nbdl2\n" + otherHost.toUtf8() + '\n'
                + otherMachineId + "\n\n"));
    }

    std::optional<ScriptsJsLockHolder> recorded = ScriptsJsLock::holder(dir.path());
    QVERIFY(recorded);
    QCOMPARE(recorded->hostName, otherHost);
    QVERIFY(!recorded->sameHost);
    QVERIFY(recorded->alive);
    const QString error = errorOf([&] { const ScriptsJsLock lock(dir.path(), 300ms); });
    QVERIFY2(error.endsWith(QStringLiteral(" on host '%1'").arg(otherHost)), qPrintable(error));

    QVERIFY(ageLockFile(dir.path(), ScriptsJsLock::staleAge + 60s));
    if (inNamespace) {
        // Stale by its age, but the holder still runs and holds its native lock.
        recorded = ScriptsJsLock::holder(dir.path());
        QVERIFY(recorded);
        QVERIFY(recorded->alive);
        QVERIFY(!errorOf([&] { const ScriptsJsLock lock(dir.path(), 300ms); }).isEmpty());
        stop(holder);
    }
    recorded = ScriptsJsLock::holder(dir.path());
    QVERIFY(recorded);
    QVERIFY(!recorded->alive);
    {
        const ScriptsJsLock lock(dir.path(), 10s);
        recorded = ScriptsJsLock::holder(dir.path());
        QVERIFY(recorded);
        QCOMPARE(recorded->pid, QCoreApplication::applicationPid());
        QVERIFY(recorded->sameHost);
    }
    // The holder was killed inside its change: it saved nothing. The guard
    // of those who take a lock over stays.
    QCOMPARE(entriesOf(dir.path() + QStringLiteral("/scripts")), QStringList{QStringLiteral("scripts.js.lock.guard")});
}

QTEST_GUILESS_MAIN(tst_ScriptsJsLock)
#include "tst_scriptsjslock.moc"
