// The writer lock of a bindle's scripts index: held for exactly its lifetime,
// a timeout that names the holder, a race for the lock file lost under
// another error than "exists" still waited out, a dead holder of this host
// taken over at once but a lock taken meanwhile kept, another host's lock
// respected until it is stale or its lease runs out, a writer stalled at
// every step of the lock robbing nobody and losing nothing, odd things under
// the lock's name, nesting refused, and the lock's files made with the
// bindle's mode.
#include "faultshim.h"
#include "indexfixture.h"
#include "privileges.h"
#include "processes.h"
#include "scripts_js_lock.h"
#include "scripts_js_update.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// The lease this test's writers, and the helpers it starts, run with
// (BDL2_LOCK_LEASE_MS), and the stale age the library scales from it.
constexpr milliseconds testLease{1000};
constexpr milliseconds testStaleAge{testLease * 75 / 2};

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
    if (!holder.waitForStarted(Timeouts::start()))
        return holder.errorString();
    while (!holder.canReadLine()) {
        if (!holder.waitForReadyRead(Timeouts::start()))
            return QStringLiteral("holder did not take the lock: %1").arg(holder.errorString());
    }
    const QByteArray line = holder.readLine().trimmed();
    return line == "holding" ? QString() : QString::fromUtf8("holder said: " + line);
}

// A command line prefix that runs a program as on another host: its own host
// name and machine id (written to idFile), in UTS and mount namespaces.
QStringList otherHostWrapper(const QString& hostName, const QString& idFile)
{
    // Qt reads the machine id from either file; both get the holder's own.
    QString script = QStringLiteral("hostname %1").arg(hostName);
    for (const QString& machineIdFile :
        {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")}) {
        if (QFileInfo(machineIdFile).isFile())
            script += QStringLiteral(" && mount --bind %1 %2").arg(idFile, machineIdFile);
    }
    script += QStringLiteral(" && exec \"$0\" \"$@\"");
    return {QStringLiteral("unshare"), QStringLiteral("--uts"), QStringLiteral("--mount"),
        QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script};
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
// locked update, with the fault shim preloaded and set as `settings` say; the
// shim logs to logPath.
void startShimmedAdd(QProcess& waiter, const QString& root, const QString& logPath, const ShimSettings& settings)
{
    waiter.setProcessEnvironment(
        faultShimEnvironment(ShimSettings{{QStringLiteral("BDL2_SHIM_LOG"), logPath}} + settings));
    waiter.start(
        QStringLiteral(SAVEHELPER), {QStringLiteral("update"), root, QStringLiteral("7"), QStringLiteral("1")});
}

// Whether a writer waits in the queue for the lock of root: one that found
// the lock taken holds a shared lock on a byte of the guard file above the
// first, the breaker's right.
bool writerQueued(const QString& root)
{
    const QByteArray guard = QFile::encodeName(scriptsJsLockLocation(root) + QStringLiteral(".guard"));
    const int fd = ::open(guard.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 1;
    probe.l_len = 0;
    const bool queued = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return queued;
}

// Whether a process is stopped (by a signal), from its /proc entry.
bool isStopped(qint64 pid)
{
    const QByteArray stat = contentOf(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end >= 0 && end + 2 < stat.size() && stat.at(end + 2) == 'T';
}

// What the test's own writers did while another writer was stopped: the
// records they were told were added, and the errors of the others.
struct Work
{
    QStringList told;
    QStringList errors;
};

// Adds records through the locked update for `duration`, each add waiting for
// the lock at most 200 ms (scaled as every bound); exercise numbers from
// next on.
Work workFor(const QString& root, std::chrono::milliseconds duration, int& next)
{
    Work work;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        const int exercise = next++;
        const Thrown error = thrown([&] {
            updateScriptsJs(
                root, true,
                [exercise](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(exercise)); },
                milliseconds(Timeouts::scaled(200)));
        });
        if (error.type.isEmpty())
            work.told.append(QStringLiteral("%1.1").arg(exercise));
        else
            work.errors.append(error.message);
    }
    return work;
}

// A symbolic link at path to target.
bool makeLink(const QString& target, const QString& path)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

// Sets a file's time stamps `shift` away from now (into the future where
// positive), without following a link.
bool shiftTimes(const QString& path, std::chrono::seconds shift)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec then{now.tv_sec + time_t(shift.count()), now.tv_nsec};
    const timespec times[2] = {then, then};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Sends a signal to a started process while Qt still knows its id. Once the
// process is reaped its id reads 0, which kill(2) takes for this process's
// whole group: the test runner, and the stopped writers of any test running
// beside this one.
void signalProcess(const QProcess& process, int signal)
{
    if (const qint64 pid = process.processId(); pid > 0)
        ::kill(pid_t(pid), signal);
}

void stop(QProcess& process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(Timeouts::start());
    }
}

// A file beside the bindle's scripts directory, on the same file system.
QString elsewhere(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("elsewhere"));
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
    void lostRaceReportedAsNotPermitted_data();
    void lostRaceReportedAsNotPermitted();
    void lockTakenWhileHolderJudged_data();
    void lockTakenWhileHolderJudged();
    void otherHostsLockUntilStale_data();
    void otherHostsLockUntilStale();
    void stalledWriter_data();
    void stalledWriter();
    void oddLockFile_data();
    void oddLockFile();
    void unusableGuardRefusedAtOnce_data();
    void unusableGuardRefusedAtOnce();
    void hardLinkedGuardIsNeverWritten();
    void nestingRefused_data();
    void nestingRefused();
    void leaseKeepsAnotherHostsHolder();
    void fuseHolderAtItsCommit_data();
    void fuseHolderAtItsCommit();
    void fuseHolderStoppedAtItsCommit();
    void lockFilesTakeTheBindlesMode_data();
    void lockFilesTakeTheBindlesMode();
    void stalledReleaserRobsNobody();
    void leaseJudgedByRenewalNotClocks_data();
    void leaseJudgedByRenewalNotClocks();
    void queueServesInOrderOfArrival_data();
    void queueServesInOrderOfArrival();
    void forkedChildKeepsNoLock();
    void releasedOnAnotherThread();
    void descriptorsRunOut();
};

void tst_ScriptsJsLock::initTestCase()
{
    // Before the first lock of the process, which reads it once.
    qputenv("BDL2_LOCK_LEASE_MS", QByteArray::number(qint64(testLease.count())));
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
    std::optional<ScriptsJsLockHolder> holder;
    std::thread([&] {
        error = thrown([&] {
            try {
                const ScriptsJsLock second(dir.path(), 200ms);
            } catch (const ScriptsJsLockTimeoutError& e) {
                holder = e.holder();
                throw;
            }
        }).message;
    }).join();
    QCOMPARE(error,
        QStringLiteral("Timed out after 0.2 s waiting for lock file '%1', held by process %2 (tst_scriptsjslock) on "
                       "host '%3'")
            .arg(lock.fileName())
            .arg(QCoreApplication::applicationPid())
            .arg(QSysInfo::machineHostName()));
    QVERIFY(holder);
    QCOMPARE(holder->pid, QCoreApplication::applicationPid());
    QVERIFY(holder->alive);
    QVERIFY(QFileInfo(lock.fileName()).isFile());
}

void tst_ScriptsJsLock::waiterGetsTheLockWhenReleased()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    std::optional<ScriptsJsLock> first(std::in_place, dir.path());
    Thrown error{QStringLiteral("<not run>"), QString()};
    std::thread waiter(
        [&] { error = thrown([&] { const ScriptsJsLock second(dir.path(), milliseconds(Timeouts::command())); }); });
    // Released once the waiter waits, not before: it found the lock taken.
    const bool queued = QTest::qWaitFor([&] { return writerQueued(dir.path()); }, Timeouts::start());
    first.reset();
    waiter.join();
    QVERIFY2(queued, "the waiter did not queue for the lock");
    QCOMPARE(error, Thrown());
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
    const QString scripts = scriptsLocation(dir.path());
    const QFileDevice::Permissions writable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadOther | QFileDevice::ExeOther;
    // Where nobody but root may add a name: a user who owns the directory
    // is kept out too, and root runs the writer as another user.
    const auto restore = qScopeGuard([&] { QFile::setPermissions(scripts, writable); });
    if (unprivileged) {
        QVERIFY(makeBindle(dir));
        QVERIFY(QFile::setPermissions(
            scripts, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther));
    }
    const auto take = [&] {
        try {
            const ScriptsJsLock lock(dir.path(), 0ms);
        } catch (const ScriptsJsLockCreateError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const QString error = unprivileged ? inUnprivilegedChild(take) : QString::fromStdString(take());
    if (error == QLatin1String(couldNotChangeUser))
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
    signalProcess(holder, SIGKILL);
    QVERIFY(holder.waitForFinished(Timeouts::start()));

    const std::optional<ScriptsJsLockHolder> left = ScriptsJsLock::holder(dir.path());
    QVERIFY(left);
    QVERIFY(left->sameHost);
    QVERIFY(!left->alive);
    QCOMPARE(contentOf(scriptsJsLocation(dir.path())), before);

    // Far below the stale age: a dead process of this host holds nothing.
    updateScriptsJs(
        dir.path(), true, [](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(7)); },
        milliseconds(Timeouts::start()));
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

void tst_ScriptsJsLock::lostRaceReportedAsNotPermitted_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("held");
    QTest::newRow("lock file there") << "eperm" << true;
    // The winner of the race released before the loser looked.
    QTest::newRow("lock file gone again") << "eperm-absent" << false;
}

void tst_ScriptsJsLock::lostRaceReportedAsNotPermitted()
{
    QFETCH(QString, refusal);
    QFETCH(bool, held);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    auto lock = held ? std::make_unique<ScriptsJsLock>(dir.path()) : nullptr;

    // Over SFTP an exclusive create that loses the race for the lock file
    // fails with "Operation not permitted": the waiter must wait all the same.
    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), logPath,
        {{QStringLiteral("BDL2_SHIM_EXCL"), refusal},
            {QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")}});
    QVERIFY(waiter.waitForStarted(Timeouts::start()));
    QTRY_VERIFY_WITH_TIMEOUT(contentOf(logPath).startsWith("excl-eperm "), Timeouts::start());
    if (held) {
        QVERIFY2(!waiter.waitForFinished(Timeouts::stillWaiting()) && waiter.state() == QProcess::Running,
            waiter.readAllStandardError().constData());
    }
    lock.reset();
    if (waiter.state() != QProcess::NotRunning)
        QCOMPARE(waitForExit(waiter, Timeouts::start()), QString());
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
    ShimSettings settings = {{QStringLiteral("BDL2_SHIM_HANDOVER"), lockPath},
        {QStringLiteral("BDL2_SHIM_HANDOVER_FILES"), second + QLatin1Char(':') + third}};
    if (!hardLinks)
        settings.append({QStringLiteral("BDL2_SHIM_FAIL"), QStringLiteral("link")});
    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), logPath, settings);
    QVERIFY(waiter.waitForStarted(Timeouts::start()));
    QTRY_COMPARE_WITH_TIMEOUT(contentOf(logPath).count("handover "), 2, Timeouts::start());
    QVERIFY2(!waiter.waitForFinished(Timeouts::stillWaiting()) && waiter.state() == QProcess::Running,
        waiter.readAllStandardError().constData());
    QCOMPARE(contentOf(lockPath), live);
    QVERIFY(!ScriptsJsParser(dir.path(), false).hasExportedScriptInformation(QStringLiteral("7.1")));

    // Its holder dies, leaving its lock file: that one the waiter takes over.
    QVERIFY(writeFile(lockPath, lockLines(goneProcessId(), QStringLiteral("savehelper"))));
    QVERIFY(waiter.waitForFinished(Timeouts::start()));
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
        const QString failure = startHolder(holder, dir.path(), otherHostWrapper(otherHost, idFile));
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
    const QString error = thrown([&] { const ScriptsJsLock lock(dir.path(), 300ms); }).message;
    QVERIFY2(error.endsWith(QStringLiteral(" on host '%1'").arg(otherHost)), qPrintable(error));

    QVERIFY(ageLockFile(dir.path(), testStaleAge + 60s));
    if (inNamespace) {
        // Stale by its age, but the holder still runs and holds its native lock.
        recorded = ScriptsJsLock::holder(dir.path());
        QVERIFY(recorded);
        QVERIFY(recorded->alive);
        QVERIFY(!thrown([&] { const ScriptsJsLock lock(dir.path(), 300ms); }).type.isEmpty());
        stop(holder);
        // Its lease, unrenewed as this process watches it, runs out.
        QTRY_VERIFY_WITH_TIMEOUT(!ScriptsJsLock::holder(dir.path())->alive, int((testLease * 3).count()));
    }
    recorded = ScriptsJsLock::holder(dir.path());
    QVERIFY(recorded);
    QVERIFY(!recorded->alive);
    {
        const ScriptsJsLock lock(dir.path(), milliseconds(Timeouts::start()));
        recorded = ScriptsJsLock::holder(dir.path());
        QVERIFY(recorded);
        QCOMPARE(recorded->pid, QCoreApplication::applicationPid());
        QVERIFY(recorded->sameHost);
    }
    // The holder was killed inside its change: it saved nothing. The guard
    // of those who take a lock over stays.
    QCOMPARE(entriesOf(dir.path() + QStringLiteral("/scripts")), QStringList{QStringLiteral("scripts.js.lock.guard")});
}

// A writer stopped at a step of taking, judging, breaking or releasing the
// lock, for longer than the lease, while others work, then resumed: no lock
// of a writer that runs is taken from it (those that find it wait, and their
// timeouts name what blocks), and no record that a writer was told it added
// is lost.
void tst_ScriptsJsLock::stalledWriter_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("deadLock");
    QTest::addColumn<bool>("unnamedFiles");
    QTest::addColumn<bool>("othersProceed");
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<bool>("stalledLoses");

    const QString stalled = QStringLiteral("held by process <stalled> (savehelper)");
    QTest::newRow("taking: lock file in place") << "create" << false << true << false << stalled << false;
    // Without unnamed files (FUSE, NFS) the lock file is empty for a moment:
    // a taker stalled right then loses it at once, and takes the lock anew
    // when it resumes.
    QTest::newRow("taking by name: nothing written yet") << "create" << false << false << true << QString() << false;
    QTest::newRow("judging: dead holder's lock read") << "read" << true << true << true << QString() << false;
    QTest::newRow("breaking: breaker's right held")
        << "breaker" << true << true << false << QStringLiteral("scripts.js.lock.guard')") << false;
    QTest::newRow("breaking: dead holder's lock moved aside") << "pin" << true << true << true << QString() << false;
    QTest::newRow("releasing: before its lock file is removed")
        << "release" << false << true << false << stalled << false;
}

void tst_ScriptsJsLock::stalledWriter()
{
    QFETCH(QString, step);
    QFETCH(bool, deadLock);
    QFETCH(bool, unnamedFiles);
    QFETCH(bool, othersProceed);
    QFETCH(QString, blocker);
    QFETCH(bool, stalledLoses);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 5, 1);
    if (deadLock)
        QVERIFY(writeFile(scriptsJsLockLocation(dir.path()), lockLines(goneProcessId(), QStringLiteral("savehelper"))));

    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    ShimSettings settings = {{QStringLiteral("BDL2_SHIM_STOP"), step}};
    if (!unnamedFiles)
        settings.append({QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")});
    QProcess writer;
    startShimmedAdd(writer, dir.path(), logPath, settings);
    QVERIFY(writer.waitForStarted(Timeouts::start()));
    QTRY_VERIFY_WITH_TIMEOUT(contentOf(logPath).contains("stopped " + step.toUtf8()), Timeouts::start());
    QTRY_VERIFY_WITH_TIMEOUT(isStopped(writer.processId()), Timeouts::start());
    blocker.replace(QStringLiteral("<stalled>"), QString::number(writer.processId()));

    int next = 100;
    const Work stall = workFor(dir.path(), testLease + 500ms, next);
    signalProcess(writer, SIGCONT);
    const QString exited = waitForExit(writer, Timeouts::longCommand());
    stop(writer);
    QVERIFY2(exited.isEmpty(), qPrintable(exited));
    const QByteArray writerError = writer.readAllStandardError();

    QCOMPARE(!stall.told.isEmpty(), othersProceed);
    if (!othersProceed) {
        for (const QString& error : stall.errors)
            QVERIFY2(error.contains(blocker), qPrintable(error));
    }
    if (stalledLoses) {
        QCOMPARE(writer.exitCode(), 1);
        QVERIFY2(writerError.startsWith("Lost lock file '" + QFile::encodeName(scriptsJsLockLocation(dir.path()))),
            writerError.constData());
    } else {
        QCOMPARE(writerError, QByteArray());
        QCOMPARE(writer.exitCode(), 0);
    }

    const Work after = workFor(dir.path(), 0ms, next);
    QCOMPARE(thrown([&] {
        updateScriptsJs(
            dir.path(), true, [](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(8)); },
            milliseconds(Timeouts::start()));
    }),
        Thrown());
    const ScriptsJsParser index(dir.path(), true);
    QStringList missing;
    for (const QString& id : stall.told + after.told + QStringList{QStringLiteral("8.1")}) {
        if (!index.hasExportedScriptInformation(id))
            missing.append(id);
    }
    QCOMPARE(missing, QStringList());
    QCOMPARE(index.hasExportedScriptInformation(QStringLiteral("7.1")), !stalledLoses);
    QStringList entries = entriesOf(dir.filePath(QStringLiteral("scripts")));
    entries.removeAll(QStringLiteral("scripts.js.lock.guard"));
    QCOMPARE(entries, QStringList{QStringLiteral("scripts.js")});
}

// Whatever holds the lock's name ends in a take-over or, at once, in an error
// that names it and its owner, never in a wait.
void tst_ScriptsJsLock::oddLockFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("unprivileged");
    QTest::addColumn<bool>("takenOver");
    QTest::addColumn<QString>("reason");

    QTest::newRow("dangling symbolic link") << "dangling" << false << true << QString();
    QTest::newRow("symbolic link loop") << "loop" << false << true << QString();
    QTest::newRow("symbolic link to the index") << "index link" << false << true << QString();
    // No wait makes these a lock file: the writer is refused at once.
    QTest::newRow("directory") << "directory" << false << false << QStringLiteral("it is not a regular file");
    QTest::newRow("FIFO") << "fifo" << false << false << QStringLiteral("it is not a regular file");
    QTest::newRow("another host's lease, time stamp in the future") << "future lease" << false << true << QString();
    QTest::newRow("another host's lock without lease, time stamp in the future")
        << "future old" << false << true << QString();
    QTest::newRow("process id above INT_MAX") << "huge pid" << false << true << QString();
    // The guard, on which waiters hold their kernel locks, is nobody's lock.
    QTest::newRow("hard link of the guard") << "guard link" << false << true << QString();
    QTest::newRow("empty, no kernel lock on it") << "empty" << false << true << QString();
    QTest::newRow("another user's lock, mode 0600") << "0600" << true << true << QString();
    QTest::newRow("process id reused by another user's program") << "reused pid" << true << true << QString();
    QTest::newRow("process id reused by a later process of the same name")
        << "reused pid, same name" << true << true << QString();
}

void tst_ScriptsJsLock::oddLockFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, unprivileged);
    QFETCH(bool, takenOver);
    QFETCH(QString, reason);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    const QString lockPath = scriptsJsLockLocation(dir.path());
    const QByteArray index = contentOf(scriptsJsLocation(dir.path()));
    const QByteArray otherHost = "\nbdl2\nbdl2-other-host\n0123456789abcdef0123456789abcdef\n\n";
    QProcess sleeper;
    if (kind == QLatin1String("dangling")) {
        QVERIFY(makeLink(QStringLiteral("nowhere"), lockPath));
    } else if (kind == QLatin1String("loop")) {
        QVERIFY(makeLink(QStringLiteral("scripts.js.lock"), lockPath));
    } else if (kind == QLatin1String("index link")) {
        QVERIFY(makeLink(QStringLiteral("scripts.js"), lockPath));
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(lockPath));
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(lockPath).constData(), 0644) == 0);
    } else if (kind == QLatin1String("future lease")) {
        QVERIFY(writeFile(lockPath, "4242" + otherHost.chopped(1) + "\nlease 5eed 4242\n"));
        QVERIFY(shiftTimes(lockPath, 3600s));
    } else if (kind == QLatin1String("future old")) {
        QVERIFY(writeFile(lockPath, "4242" + otherHost));
        QVERIFY(shiftTimes(lockPath, 3600s));
    } else if (kind == QLatin1String("guard link")) {
        const QString guardPath = lockPath + QStringLiteral(".guard");
        QVERIFY(writeFile(guardPath, QByteArray()));
        QVERIFY(::link(QFile::encodeName(guardPath).constData(), QFile::encodeName(lockPath).constData()) == 0);
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(writeFile(lockPath, QByteArray()));
    } else if (kind == QLatin1String("huge pid")) {
        QVERIFY(writeFile(lockPath, lockLines(4294967295LL, QStringLiteral("savehelper"))));
    } else if (kind == QLatin1String("0600")) {
        QVERIFY(writeFile(lockPath, lockLines(goneProcessId(), QStringLiteral("savehelper"))));
        QVERIFY(QFile::setPermissions(lockPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    } else if (kind == QLatin1String("reused pid")) {
        // This test's own process: another user's, running another program.
        QVERIFY(writeFile(lockPath, lockLines(QCoreApplication::applicationPid(), QStringLiteral("savehelper"))));
    } else {
        // A process of the recorded program, started after the lock was written.
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        if (!sleeper.waitForStarted(Timeouts::start()))
            QSKIP("no sleep(1) to run");
        QVERIFY(writeFile(lockPath, lockLines(sleeper.processId(), QStringLiteral("sleep"))));
        QVERIFY(shiftTimes(lockPath, -3600s));
    }
    if (unprivileged) {
        const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(dir.path(), all & ~QFileDevice::WriteOther));
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("scripts")), all));
    }

    // Long enough for a lease to run out, and never reached where the lock
    // is taken over at once; what is nobody's lock at all goes at once.
    const bool atOnce = kind == QLatin1String("guard link") || kind == QLatin1String("empty");
    const std::chrono::milliseconds timeout
        = takenOver && !atOnce ? testLease + milliseconds(Timeouts::start()) : 300ms;
    struct stat found = {};
    ::lstat(QFile::encodeName(lockPath).constData(), &found);
    const auto take = [&]() -> std::string {
        try {
            const ScriptsJsLock lock(dir.path(), takenOver ? timeout : 60s);
            struct stat status;
            if (::lstat(QFile::encodeName(lockPath).constData(), &status) != 0 || !S_ISREG(status.st_mode))
                return "the lock is not a regular file";
        } catch (const ScriptsJsLockTimeoutError& e) {
            return e.what();
        } catch (const ScriptsJsLockCreateError& e) {
            return e.what();
        }
        return std::string();
    };
    const QString error = unprivileged ? inUnprivilegedChild(take) : QString::fromStdString(take());
    stop(sleeper);
    if (error == QLatin1String(couldNotChangeUser))
        QSKIP("root could not switch to an unprivileged user");
    if (takenOver) {
        QCOMPARE(error, QString());
        QVERIFY(!QFileInfo::exists(lockPath) && !QFileInfo(lockPath).isSymLink());
        if (kind == QLatin1String("guard link"))
            QVERIFY(QFileInfo(lockPath + QStringLiteral(".guard")).isFile());
    } else {
        QCOMPARE(error,
            QStringLiteral("Unable to create lock file '%1': %2 (owner uid %3, mode %4); remove it by hand")
                .arg(lockPath, reason)
                .arg(found.st_uid)
                .arg(found.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    QCOMPARE(contentOf(scriptsJsLocation(dir.path())), index);
}

// A guard that this user may not open, or that is no regular file, keeps
// every writer from taking a lock left behind over, for as long as a person
// leaves it so: the writer is refused at once, with the guard, its owner and
// why, not after its whole wait.
void tst_ScriptsJsLock::unusableGuardRefusedAtOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("unprivileged");
    QTest::addColumn<QString>("why");

    QTest::newRow("another user's guard, mode 0000")
        << "0000" << true << QStringLiteral("(owner uid 4242, mode 0000) cannot be opened: Permission denied");
    QTest::newRow("directory") << "directory" << false
                               << QStringLiteral("(owner uid 0, mode 0700) is not a regular file");
    QTest::newRow("symbolic link") << "link" << false
                                   << QStringLiteral("(owner uid 0, mode 0777) is not a regular file");
    QTest::newRow("hard link of a file elsewhere")
        << "hard link" << false
        << QStringLiteral("(owner uid 0, mode 0600) has 2 names (a hard link), and no writer writes into such a file");
}

void tst_ScriptsJsLock::unusableGuardRefusedAtOnce()
{
    QFETCH(QString, kind);
    QFETCH(bool, unprivileged);
    QFETCH(QString, why);
    if (::geteuid() != 0)
        QSKIP("the guard's owner is set with chown, which needs root");
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    const QString lockPath = scriptsJsLockLocation(dir.path());
    const QString guardPath = lockPath + QStringLiteral(".guard");
    const QByteArray guard = QFile::encodeName(guardPath);
    const QByteArray leftBehind = lockLines(goneProcessId(), QStringLiteral("savehelper"));
    QVERIFY(writeFile(lockPath, leftBehind));
    if (kind == QLatin1String("0000")) {
        QVERIFY(writeFile(guardPath, QByteArray()));
        QVERIFY(::chown(guard.constData(), 4242, 4242) == 0 && ::chmod(guard.constData(), 0) == 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(::mkdir(guard.constData(), 0700) == 0);
    } else if (kind == QLatin1String("hard link")) {
        QVERIFY(writeFile(elsewhere(dir), "not the guard\n"));
        QVERIFY(::chmod(QFile::encodeName(elsewhere(dir)).constData(), 0600) == 0);
        QVERIFY(::link(QFile::encodeName(elsewhere(dir)).constData(), guard.constData()) == 0);
    } else {
        QVERIFY(makeLink(QStringLiteral("scripts.js"), guardPath));
    }
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(dir.path(), all & ~QFileDevice::WriteOther));
    QVERIFY(QFile::setPermissions(scriptsLocation(dir.path()), all));
    QVERIFY(QFile::setPermissions(lockPath, all & ~(QFileDevice::ExeOwner | QFileDevice::ExeOther)));

    const auto take = [&]() -> std::string {
        QElapsedTimer waited;
        waited.start();
        try {
            const ScriptsJsLock lock(dir.path(), 60s);
        } catch (const ScriptsJsLockCreateError& e) {
            return waited.elapsed() < 10000 ? std::string(e.what())
                                            : "refused after " + std::to_string(waited.elapsed()) + " ms";
        } catch (const ScriptsJsLockTimeoutError& e) {
            return e.what();
        }
        return "taken";
    };
    const QString error = unprivileged ? inUnprivilegedChild(take) : QString::fromStdString(take());
    if (error == QLatin1String(couldNotChangeUser))
        QSKIP("root could not switch to an unprivileged user");
    QCOMPARE(error,
        QStringLiteral("Unable to create lock file '%1': held by process %2 (savehelper) on host '%3', which is left "
                       "behind and cannot be taken over: its guard '%4' %5")
            .arg(lockPath, QString::fromLatin1(leftBehind.left(leftBehind.indexOf('\n'))), QSysInfo::machineHostName(),
                guardPath, why));
    QCOMPARE(contentOf(lockPath), leftBehind);
    if (kind == QLatin1String("hard link"))
        QCOMPARE(contentOf(elsewhere(dir)), QByteArray("not the guard\n"));
}

// A member may link any file of the file system as the guard: no writer
// writes its ticket into it, also where the lock is free and taken.
void tst_ScriptsJsLock::hardLinkedGuardIsNeverWritten()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QByteArray victim("not the guard\n");
    QVERIFY(writeFile(elsewhere(dir), victim));
    const QString guardPath = scriptsJsLockLocation(dir.path()) + QStringLiteral(".guard");
    QVERIFY(::link(QFile::encodeName(elsewhere(dir)).constData(), QFile::encodeName(guardPath).constData()) == 0);
    for (int i = 0; i < 3; ++i) {
        const ScriptsJsLock lock(dir.path(), 5s);
    }
    QCOMPARE(contentOf(elsewhere(dir)), victim);
    const std::optional<ScriptsJsLockGuardRefusal> refusal = scriptsJsLockGuardRefusal(dir.path());
    QVERIFY(refusal);
    QCOMPARE(refusal->path, guardPath);
    QCOMPARE(refusal->reason, QStringLiteral("it has 2 names (a hard link), and no writer writes into such a file"));
}

// A thread that holds the lock of a bindle and asks for it again, by any
// path, is refused at once, whatever it waits for; another thread waits.
void tst_ScriptsJsLock::nestingRefused_data()
{
    QTest::addColumn<QString>("outer");
    QTest::addColumn<QString>("inner");
    QTest::newRow("lock inside a lock") << "lock"
                                        << "lock";
    QTest::newRow("locked update inside a lock") << "lock"
                                               << "update";
    QTest::newRow("locked update inside its own change") << "update"
                                                       << "update";
    QTest::newRow("lock through a link to the bindle") << "lock"
                                                       << "linked lock";
}

void tst_ScriptsJsLock::nestingRefused()
{
    QFETCH(QString, outer);
    QFETCH(QString, inner);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QString linked = dir.filePath(QStringLiteral("linked"));
    QVERIFY(makeLink(dir.path(), linked));
    const auto nested = [&] {
        if (inner == QLatin1String("update")) {
            updateScriptsJs(
                dir.path(), false, [](ScriptsJsParser&) {}, -1ms);
        } else {
            const ScriptsJsLock lock(inner == QLatin1String("lock") ? dir.path() : linked, -1ms);
        }
    };
    QString error;
    if (outer == QLatin1String("lock")) {
        const ScriptsJsLock lock(dir.path());
        error = thrown(nested).message;
    } else {
        updateScriptsJs(dir.path(), false, [&](ScriptsJsParser&) { error = thrown(nested).message; });
    }
    const QString lockPath
        = inner == QLatin1String("linked lock") ? scriptsJsLockLocation(linked) : scriptsJsLockLocation(dir.path());
    QCOMPARE(error, QStringLiteral("this thread already holds the lock of '%1'").arg(lockPath));
    QVERIFY(!ScriptsJsLock::holder(dir.path()));
    // Released, the lock is this thread's to take again.
    QCOMPARE(thrown([&] { const ScriptsJsLock lock(dir.path(), 0ms); }), Thrown());
}

// Another host's holder, whose kernel lock this host does not see (sshfs):
// its lease keeps it while it runs, however long; stalled past the lease it
// loses the lock (that it then saves nothing, stalledWriter shows).
void tst_ScriptsJsLock::leaseKeepsAnotherHostsHolder()
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("no unshare(1) to run the holder under another host name");
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QString idFile = dir.filePath(QStringLiteral("machine-id"));
    QVERIFY(writeFile(idFile, "0123456789abcdef0123456789abcdef\n"));
    QProcess holder;
    const QString failure
        = startHolder(holder, dir.path(), otherHostWrapper(QStringLiteral("bdl2-other-host"), idFile));
    if (!failure.isEmpty()) {
        stop(holder);
        QSKIP(qPrintable(QStringLiteral("no UTS and mount namespace here: %1").arg(failure)));
    }
    const QByteArray held = contentOf(scriptsJsLockLocation(dir.path()));

    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), logPath, {{QStringLiteral("BDL2_SHIM_LOCKS"), QStringLiteral("unshared")}});
    QVERIFY(waiter.waitForStarted(Timeouts::start()));
    // Past the lease from the moment the waiter queues, renewed all along:
    // still the holder's.
    QTRY_VERIFY_WITH_TIMEOUT(writerQueued(dir.path()), Timeouts::start());
    QVERIFY(!waiter.waitForFinished(int((testLease * 3).count())));
    QCOMPARE(contentOf(scriptsJsLockLocation(dir.path())), held);

    signalProcess(holder, SIGSTOP);
    const QString waited = waitForExit(waiter, Timeouts::command());
    signalProcess(holder, SIGCONT);
    QVERIFY2(waited.isEmpty(), qPrintable(waited));
    QCOMPARE(waiter.readAllStandardError(), QByteArray());
    QCOMPARE(waiter.exitCode(), 0);

    stop(holder);
    const ScriptsJsParser index(dir.path(), true);
    QVERIFY(index.hasExportedScriptInformation(QStringLiteral("7.1")));
    QVERIFY(!index.hasExportedScriptInformation(QStringLiteral("9999.1")));
}

// On a FUSE file system (GlusterFS) a hung host keeps its kernel locks, so
// another host's lock whose lease ran out is taken over although its kernel
// lock is held; but never while its holder is at its commit, between its
// last check and its rename: taken over there, it would commit over its
// successor's commit once it runs again. The waiter sees its lock files on
// FUSE through the fault shim.
void tst_ScriptsJsLock::fuseHolderAtItsCommit_data()
{
    QTest::addColumn<bool>("atCommit");
    QTest::addColumn<bool>("kernelLock");
    QTest::addColumn<bool>("takenOver");
    QTest::newRow("at its commit, kernel lock held") << true << true << false;
    QTest::newRow("not at its commit, kernel lock held, lease run out") << false << true << true;
    // Its host crashed, and its connections with it.
    QTest::newRow("at its commit, no kernel lock, lease run out") << true << false << true;
}

void tst_ScriptsJsLock::fuseHolderAtItsCommit()
{
    QFETCH(bool, atCommit);
    QFETCH(bool, kernelLock);
    QFETCH(bool, takenOver);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    const QString lockPath = scriptsJsLockLocation(dir.path());
    const QByteArray held = "4242\nbdl2\nbdl2-other-host\n0123456789abcdef0123456789abcdef\n\nlease 5eed 4242\n"
        + QByteArray(atCommit ? "commit\n" : "");
    QVERIFY(writeFile(lockPath, held));
    // The holder's kernel lock, as its host's client keeps it at the bricks.
    int lockFd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(lockFd >= 0);
    const auto closeLock = qScopeGuard([&] {
        if (lockFd >= 0)
            ::close(lockFd);
    });
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    QVERIFY(!kernelLock || ::fcntl(lockFd, F_OFD_SETLK, &whole) == 0);

    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), dir.filePath(QStringLiteral("shim.log")),
        {{QStringLiteral("BDL2_SHIM_FSTYPE"), QStringLiteral("fuse")}});
    const auto stopWaiter = qScopeGuard([&] { stop(waiter); });
    QVERIFY(waiter.waitForStarted(Timeouts::start()));
    if (takenOver) {
        const QString waited = waitForExit(waiter, Timeouts::command());
        QVERIFY2(waited.isEmpty(), qPrintable(waited));
        QCOMPARE(waiter.readAllStandardError(), QByteArray());
        QCOMPARE(waiter.exitCode(), 0);
    } else {
        // Three leases past the waiter's first look: still the holder's.
        QTRY_VERIFY_WITH_TIMEOUT(writerQueued(dir.path()), Timeouts::start());
        QVERIFY(!waiter.waitForFinished(int((testLease * 3).count())));
        QCOMPARE(contentOf(lockPath), held);
        QVERIFY(!ScriptsJsParser(dir.path(), true).hasExportedScriptInformation(QStringLiteral("7.1")));
        // Its connections gone, the lease decides.
        ::close(lockFd);
        lockFd = -1;
        const QString waited = waitForExit(waiter, Timeouts::command());
        QVERIFY2(waited.isEmpty(), qPrintable(waited));
        QCOMPARE(waiter.exitCode(), 0);
    }
    QVERIFY(ScriptsJsParser(dir.path(), true).hasExportedScriptInformation(QStringLiteral("7.1")));
}

// A holder of another host, stopped right before the rename of its commit
// for longer than the lease, keeps the lock: once it runs again it commits,
// and the waiter after it; neither record is lost.
void tst_ScriptsJsLock::fuseHolderStoppedAtItsCommit()
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("no unshare(1) to run the holder under another host name");
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    const QString idFile = dir.filePath(QStringLiteral("machine-id"));
    QVERIFY(writeFile(idFile, "0123456789abcdef0123456789abcdef\n"));
    const ShimSettings onFuse{{QStringLiteral("BDL2_SHIM_FSTYPE"), QStringLiteral("fuse")}};
    const QString logPath = dir.filePath(QStringLiteral("shim.log"));

    QProcess holder;
    holder.setProcessEnvironment(faultShimEnvironment(ShimSettings{{QStringLiteral("BDL2_SHIM_LOG"), logPath},
                                                          {QStringLiteral("BDL2_SHIM_STOP"), QStringLiteral("commit")}}
        + onFuse));
    QStringList command = otherHostWrapper(QStringLiteral("bdl2-other-host"), idFile);
    command << QStringLiteral(SAVEHELPER) << QStringLiteral("update") << dir.path() << QStringLiteral("8")
            << QStringLiteral("1");
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(command.takeFirst(), command);
    const auto stopHolder = qScopeGuard([&] {
        signalProcess(holder, SIGCONT);
        stop(holder);
    });
    QVERIFY(holder.waitForStarted(Timeouts::start()));
    QTRY_VERIFY_WITH_TIMEOUT(isStopped(holder.processId()) || holder.state() == QProcess::NotRunning,
        Timeouts::command());
    if (holder.state() == QProcess::NotRunning)
        QSKIP("no UTS and mount namespace here");
    QVERIFY(contentOf(logPath).contains("stopped commit"));
    const auto recorded = ScriptsJsLock::holder(dir.path());
    QVERIFY(recorded);
    QVERIFY(!recorded->sameHost);
    QVERIFY(recorded->alive);

    QProcess waiter;
    startShimmedAdd(waiter, dir.path(), logPath, onFuse);
    const auto stopWaiter = qScopeGuard([&] { stop(waiter); });
    QVERIFY(waiter.waitForStarted(Timeouts::start()));
    QTRY_VERIFY_WITH_TIMEOUT(writerQueued(dir.path()), Timeouts::start());
    QVERIFY(!waiter.waitForFinished(int((testLease * 3).count())));

    signalProcess(holder, SIGCONT);
    for (QProcess* writer : {&holder, &waiter}) {
        const QString waited = waitForExit(*writer, Timeouts::command());
        QVERIFY2(waited.isEmpty(), qPrintable(waited));
        QCOMPARE(writer->exitCode(), 0);
    }
    const ScriptsJsParser index(dir.path(), true);
    QVERIFY(index.hasExportedScriptInformation(QStringLiteral("8.1")));
    QVERIFY(index.hasExportedScriptInformation(QStringLiteral("7.1")));
    QCOMPARE(entriesOf(scriptsLocation(dir.path())),
        (QStringList{QStringLiteral("scripts.js"), QStringLiteral("scripts.js.lock.guard")}));
}

void tst_ScriptsJsLock::lockFilesTakeTheBindlesMode_data()
{
    QTest::addColumn<uint>("directoryMode");
    QTest::addColumn<int>("indexMode");
    QTest::addColumn<uint>("umask");
    QTest::addColumn<bool>("unnamedFiles");
    QTest::addColumn<uint>("expected");
    for (const bool unnamedFiles : {true, false}) {
        const char* const how = unnamedFiles ? "unnamed lock file" : "lock file created by name";
        for (const uint mask : {077u, 0u}) {
            QTest::addRow("0755 directory, umask %03o, %s", mask, how) << 0755u << -1 << mask << unnamedFiles << 0644u;
            QTest::addRow("2775 directory, umask %03o, %s", mask, how)
                << 02775u << -1 << mask << unnamedFiles << 0664u;
            QTest::addRow("2775 directory, index 0640, umask %03o, %s", mask, how)
                << 02775u << 0640 << mask << unnamedFiles << 0640u;
            // Nobody the directory keeps from writing may write the lock's files.
            QTest::addRow("0755 directory, index 0666, umask %03o, %s", mask, how)
                << 0755u << 0666 << mask << unnamedFiles << 0644u;
        }
    }
}

// Every writer of the bindle can open the lock file to see its holder's
// kernel lock and open the guard to queue and take over, whoever made them
// and under whatever umask; nobody else may write the guard and stall the
// writers with a kernel lock of theirs.
void tst_ScriptsJsLock::lockFilesTakeTheBindlesMode()
{
    QFETCH(uint, directoryMode);
    QFETCH(int, indexMode);
    QFETCH(uint, umask);
    QFETCH(bool, unnamedFiles);
    QFETCH(uint, expected);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QByteArray scripts = QFile::encodeName(scriptsLocation(dir.path()));
    QVERIFY(::chmod(scripts.constData(), mode_t(directoryMode)) == 0);
    if (indexMode >= 0) {
        saveSampleIndex(dir.path(), 2, 1);
        QVERIFY(::chmod(QFile::encodeName(scriptsJsLocation(dir.path())).constData(), mode_t(indexMode)) == 0);
    }
    const mode_t previousMask = ::umask(mode_t(umask));
    const auto restoreMask = qScopeGuard([previousMask] { ::umask(previousMask); });
    // In octal, as failures show it.
    const auto modeOf = [](const QString& path) {
        struct stat status;
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? QString::number(status.st_mode & 07777, 8)
                                                                            : QStringLiteral("<missing>");
    };
    const QString lockPath = scriptsJsLockLocation(dir.path());
    const QString guardPath = lockPath + QStringLiteral(".guard");

    std::optional<ScriptsJsLock> inProcess;
    QProcess holder;
    const auto stopHolder = qScopeGuard([&] { stop(holder); });
    if (unnamedFiles) {
        inProcess.emplace(dir.path());
    } else {
        holder.setProcessEnvironment(
            faultShimEnvironment({{QStringLiteral("BDL2_SHIM_TMPFILE"), QStringLiteral("unsupported")}}));
        const QString failure = startHolder(holder, dir.path());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    QCOMPARE(modeOf(lockPath), QString::number(expected, 8));

    // A waiter makes the guard.
    Thrown error{QStringLiteral("<not run>"), QString()};
    std::thread waiter(
        [&] { error = thrown([&] { const ScriptsJsLock second(dir.path(), milliseconds(Timeouts::command())); }); });
    const bool queued = QTest::qWaitFor([&] { return writerQueued(dir.path()); }, Timeouts::start());
    const QString guardMode = modeOf(guardPath);
    inProcess.reset();
    stop(holder);
    waiter.join();
    QVERIFY2(queued, "the waiter did not queue for the lock");
    QCOMPARE(error, Thrown());
    QCOMPARE(guardMode, QString::number(expected, 8));
}

// A holder of another host (whose kernel lock this host does not see)
// stopped while it releases, for longer than the lease: a writer takes the
// lock over, and the resumed releaser must leave that writer's lock file in
// place, so that nobody else gets the lock while it holds it.
void tst_ScriptsJsLock::stalledReleaserRobsNobody()
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("no unshare(1) to run the releaser under another host name");
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    const QString idFile = dir.filePath(QStringLiteral("machine-id"));
    QVERIFY(writeFile(idFile, "0123456789abcdef0123456789abcdef\n"));
    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    QProcess releaser;
    releaser.setProcessEnvironment(faultShimEnvironment(
        {{QStringLiteral("BDL2_SHIM_LOG"), logPath}, {QStringLiteral("BDL2_SHIM_STOP"), QStringLiteral("release")}}));
    QStringList command = otherHostWrapper(QStringLiteral("bdl2-other-host"), idFile);
    command << QStringLiteral(SAVEHELPER) << QStringLiteral("update") << dir.path() << QStringLiteral("7")
            << QStringLiteral("1");
    releaser.start(command.takeFirst(), command);
    const auto stopReleaser = qScopeGuard([&] {
        signalProcess(releaser, SIGCONT);
        stop(releaser);
    });
    QVERIFY(releaser.waitForStarted(Timeouts::start()));
    if (!QTest::qWaitFor([&] { return contentOf(logPath).contains("stopped release"); }, Timeouts::start()))
        QSKIP(qPrintable(QStringLiteral("no UTS and mount namespace here: %1")
                             .arg(QString::fromUtf8(releaser.readAllStandardError()))));
    QTRY_VERIFY_WITH_TIMEOUT(isStopped(releaser.processId()), Timeouts::start());

    // Takes the lock once the stopped releaser's lease has run out.
    QProcess next;
    next.setProcessEnvironment(
        faultShimEnvironment({{QStringLiteral("BDL2_SHIM_LOCKS"), QStringLiteral("unshared")}}));
    const QString failure = startHolder(next, dir.path());
    const auto stopNext = qScopeGuard([&] { stop(next); });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QByteArray nextLock = contentOf(scriptsJsLockLocation(dir.path()));

    signalProcess(releaser, SIGCONT);
    const QString exited = waitForExit(releaser, Timeouts::command());
    QVERIFY2(exited.isEmpty(), qPrintable(exited));
    QCOMPARE(releaser.exitCode(), 0);
    QCOMPARE(contentOf(scriptsJsLockLocation(dir.path())), nextLock);
    const QString third = thrown([&] { const ScriptsJsLock lock(dir.path(), 300ms); }).message;
    QVERIFY2(third.contains(QStringLiteral("held by process %1").arg(next.processId())), qPrintable(third));
    QVERIFY(ScriptsJsParser(dir.path(), true).hasExportedScriptInformation(QStringLiteral("7.1")));
}

// Another host's holder that renews its lease, as seen through a file
// system that stamps times by a clock other than this host's (sshfs: the
// server's, or the holder's): the lease is judged by whether it moves, as
// this waiter sees it, never by how far its time stamp is from this
// host's clock.
void tst_ScriptsJsLock::leaseJudgedByRenewalNotClocks_data()
{
    QTest::addColumn<int>("skew");
    QTest::newRow("holder's clock 10 s behind") << -10;
    QTest::newRow("holder's clock 10 s ahead") << 10;
    QTest::newRow("holder's clock an hour behind") << -3600;
}

void tst_ScriptsJsLock::leaseJudgedByRenewalNotClocks()
{
    QFETCH(int, skew);
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    const QString lockPath = scriptsJsLockLocation(dir.path());
    QVERIFY(writeFile(lockPath,
        "4242\nbdl2\nbdl2-other-host\n0123456789abcdef0123456789abcdef\n\nlease 5eed 4242\n"));
    std::atomic<bool> renewing{true};
    std::thread renewer([&] {
        for (int renewal = 0; renewing; ++renewal) {
            shiftTimes(lockPath, std::chrono::seconds(skew + renewal));
            std::this_thread::sleep_for(testLease / 4);
        }
    });
    const QString error = thrown([&] { const ScriptsJsLock lock(dir.path(), testLease * 2); }).message;
    const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(dir.path());
    renewing = false;
    renewer.join();
    QVERIFY2(error.endsWith(QStringLiteral("held by process 4242 (bdl2) on host 'bdl2-other-host'")),
        qPrintable(error));
    QVERIFY(holder && holder->alive);
    // Left unrenewed, the lease runs out after its length, however it is
    // stamped.
    QCOMPARE(thrown([&] { const ScriptsJsLock lock(dir.path(), testLease * 3); }), Thrown());
}

// Waiters are served in the order in which they came: whatever their
// clocks say, and passing a waiter that is stopped when its turn comes.
void tst_ScriptsJsLock::queueServesInOrderOfArrival_data()
{
    QTest::addColumn<QString>("early");
    QTest::newRow("earlier waiter stopped") << "stopped";
    QTest::newRow("later waiter's clock an hour behind") << "clock";
}

void tst_ScriptsJsLock::queueServesInOrderOfArrival()
{
    QFETCH(QString, early);
    const bool stopped = early == QLatin1String("stopped");
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    // A guard, so that every waiter queues.
    QVERIFY(writeFile(scriptsJsLockLocation(dir.path()) + QStringLiteral(".guard"), QByteArray()));
    std::optional<ScriptsJsLock> holding(std::in_place, dir.path());

    const QString logPath = dir.filePath(QStringLiteral("shim.log"));
    ShimSettings settings;
    if (!stopped)
        settings.append({QStringLiteral("BDL2_SHIM_CLOCK_SHIFT"), QStringLiteral("-3600")});
    QProcess other;
    const auto stopOther = qScopeGuard([&] {
        signalProcess(other, SIGCONT);
        stop(other);
    });
    // The thread's waiter comes second where the other is stopped, first
    // where the other's clock is behind.
    const auto startOther = [&] {
        startShimmedAdd(other, dir.path(), logPath, settings);
        QVERIFY(other.waitForStarted(Timeouts::start()));
    };
    bool tookBeforeOther = false;
    Thrown error{QStringLiteral("<not run>"), QString()};
    std::atomic<bool> waiting{false};
    const auto waiter = [&] {
        error = thrown([&] {
            waiting = true;
            const ScriptsJsLock lock(dir.path(), milliseconds(Timeouts::command()));
            tookBeforeOther = !ScriptsJsParser(dir.path(), true).hasExportedScriptInformation(QStringLiteral("7.1"));
        });
    };
    std::thread thread;
    // A failed check returns early: the waiter still ends, the lock free.
    const auto joined = qScopeGuard([&] {
        holding.reset();
        if (thread.joinable())
            thread.join();
    });
    if (stopped) {
        startOther();
        QTRY_VERIFY_WITH_TIMEOUT(writerQueued(dir.path()), Timeouts::start());
        signalProcess(other, SIGSTOP);
        QTRY_VERIFY_WITH_TIMEOUT(isStopped(other.processId()), Timeouts::start());
        thread = std::thread(waiter);
    } else {
        thread = std::thread(waiter);
        QTRY_VERIFY_WITH_TIMEOUT(waiting && writerQueued(dir.path()), Timeouts::start());
        startOther();
    }
    // Both queue before the lock is free.
    QTest::qWait(int(testLease.count() / 2));
    QElapsedTimer released;
    released.start();
    holding.reset();
    thread.join();
    const qint64 served = released.elapsed();
    QCOMPARE(error, Thrown());
    QVERIFY(tookBeforeOther);
    if (stopped) {
        // Passed after a bound far below the lease.
        QVERIFY2(served < testLease.count(), qPrintable(QString::number(served)));
        signalProcess(other, SIGCONT);
    }
    QCOMPARE(waitForExit(other, Timeouts::command()), QString());
    QCOMPARE(other.exitCode(), 0);
}

// A holder that forks without exec and then dies: the child, which lives
// on, does not keep the lock.
void tst_ScriptsJsLock::forkedChildKeepsNoLock()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        try {
            const ScriptsJsLock lock(dir.path());
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                ::_exit(0);
            }
            const QByteArray line = QByteArray::number(child) + '\n';
            ::write(ready[1], line.constData(), size_t(line.size()));
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char buffer[32] = {};
    const ssize_t length = ::read(ready[0], buffer, sizeof buffer - 1);
    ::close(ready[0]);
    const pid_t child = length > 0 ? pid_t(QByteArray(buffer).trimmed().toInt()) : 0;
    const auto killChild = qScopeGuard([child] {
        if (child > 0)
            ::kill(child, SIGKILL);
    });
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    QVERIFY(child > 0);
    QVERIFY(::kill(child, 0) == 0);
    QCOMPARE(thrown([&] { const ScriptsJsLock lock(dir.path(), 300ms); }), Thrown());
}

// A lock may be released on another thread than the one that took it; the
// taker may take it again afterwards.
void tst_ScriptsJsLock::releasedOnAnotherThread()
{
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    auto lock = std::make_unique<ScriptsJsLock>(dir.path());
    std::thread([&] { lock.reset(); }).join();
    QVERIFY(!QFileInfo::exists(scriptsJsLockLocation(dir.path())));
    QCOMPARE(thrown([&] { const ScriptsJsLock again(dir.path(), 0ms); }), Thrown());
    // Nor does a lock released elsewhere let the taker nest.
    const ScriptsJsLock held(dir.path());
    QVERIFY(thrown([&] { const ScriptsJsLock nested(dir.path(), 0ms); }).message.startsWith(
        QStringLiteral("this thread already holds the lock")));
}

// Out of file descriptors at each step of an update: the error says so,
// never that the lock was lost or the index kept changing.
void tst_ScriptsJsLock::descriptorsRunOut()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizers' runtime opens files of its own for its checks, and fails them without descriptors");
#endif
    const QTemporaryDir dir;
    QVERIFY(makeBindle(dir));
    saveSampleIndex(dir.path(), 3, 1);
    // Few descriptors to fill, whatever the limit was.
    struct rlimit limit;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    const struct rlimit low{256, limit.rlim_max};
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const auto restoreLimit = qScopeGuard([limit] { ::setrlimit(RLIMIT_NOFILE, &limit); });
    QStringList wrong;
    int succeeded = 0;
    for (int spare = 0; spare <= 24; ++spare) {
        QList<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.append(fd);
        for (int i = 0; i < spare && !taken.isEmpty(); ++i)
            ::close(taken.takeLast());
        const Thrown error = thrown([&] {
            updateScriptsJs(
                dir.path(), true,
                [spare](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(100 + spare)); },
                milliseconds(Timeouts::start()));
        });
        for (const int fd : taken)
            ::close(fd);
        if (error.type.isEmpty())
            ++succeeded;
        else if (!error.message.contains(QStringLiteral("Too many open files")))
            wrong.append(QStringLiteral("%1 spare: %2").arg(spare).arg(error.message));
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    QVERIFY(succeeded > 0);
    QVERIFY(!QFileInfo::exists(scriptsJsLockLocation(dir.path())));
}

QTEST_GUILESS_MAIN(tst_ScriptsJsLock)
#include "tst_scriptsjslock.moc"
