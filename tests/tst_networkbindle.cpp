// Writers on both sides of a network mount. The bindle's folder is mounted a
// second time through sshfs, from a throwaway sshd on a loopback port, and
// writers add records through both paths at once: the writer lock and the
// locked update must hold where each side sees the other's files only through
// the network file system, and no add may fail or go missing. Through the
// same mount, what a FUSE mount keeps of a file removed while open
// (.fuse_hidden*) is the mount's own: no writer leaves one, and check --fix
// leaves the ones that readers hold.
#include "faulttools.h"
#include "indexfixture.h"
#include "js_parser.h"
#include "processes.h"
#include "stoppedruns.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;

namespace {

// Starting sshd or the mount, and each short command, takes well under this.
const int startTimeoutMs = Timeouts::start();
// All writers of a row together; they need a few seconds.
const int writersTimeoutMs = Timeouts::longCommand();

constexpr int existingRecords = 2000;
constexpr int writersPerSide = 4;
constexpr int addsPerWriter = 10;

enum class Program { SaveHelper, Bdl2 };

// A port of 127.0.0.1 that nothing listens on right now; 0 where none is found.
quint16 freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool isFuseMount(const QString& path)
{
    constexpr long fuseSuperMagic = 0x65735546;
    struct statfs status;
    return ::statfs(QFile::encodeName(path).constData(), &status) == 0 && status.f_type == fuseSuperMagic;
}

QString userName()
{
    const passwd* const user = ::getpwuid(::geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString();
}

// A folder mounted a second time through sshfs, served by an sshd of its
// own on 127.0.0.1 that takes only a key made for it. Everything it starts
// is stopped, and the mount undone, when it goes.
//
// The mount caches nothing of what the other side may change: a writer
// that holds the lock must read the other side's latest index and lock file,
// as a network file system with close-to-open consistency gives them.
// - attr_timeout=0: with the kernel's default (1 s) a read through the mount
//   right after the other side replaced the index by a longer one stops at
//   the old size, and the writer fails on a truncated index.
// - dir_cache=no: sshfs's own cache of names and attributes (20 s) would
//   hide the other side's lock file and index for longer still.
// - entry_timeout=0, negative_timeout=0: a lock file that the other side
//   created or removed is seen at once.
// - direct_io: no page cache, so what another process reads through the
//   mount cannot mix an older version into a writer's read.
// Never kernel_cache: a waiter then reads an older lock file from the cache,
// takes its holder for gone, and removes the live lock.
class SshfsMount
{
public:
    SshfsMount() = default;
    SshfsMount(const SshfsMount&) = delete;
    SshfsMount& operator=(const SshfsMount&) = delete;
    ~SshfsMount()
    {
        unmount();
        stop(m_sshfs);
        stop(m_sshd);
    }

    // Mounts exported at mountPoint(): empty on success, else why it could
    // not, for the test to skip with.
    QString mount(const QString& exported)
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary directory: ") + m_dir.errorString();
        const QString hostKey = m_dir.filePath(QStringLiteral("host_key"));
        const QString clientKey = m_dir.filePath(QStringLiteral("client_key"));
        for (const QString& key : {hostKey, clientKey}) {
            const QString failure = runCommand(QStringLiteral("ssh-keygen"),
                {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                    QStringLiteral("-f"), key});
            if (!failure.isEmpty())
                return failure;
        }
        if (!QFile::copy(clientKey + QStringLiteral(".pub"), m_dir.filePath(QStringLiteral("authorized_keys"))))
            return QStringLiteral("could not install the client key");

        // sshd run by root insists on its privilege separation directory,
        // which the system's ssh service creates when it starts.
        if (::geteuid() == 0 && !QFileInfo::exists(QStringLiteral("/run/sshd"))) {
            if (!QDir().mkpath(QStringLiteral("/run/sshd")))
                return QStringLiteral("could not create /run/sshd for sshd");
        }
        const QString failure = startSshd(hostKey);
        if (!failure.isEmpty())
            return failure;

        const QString mountPoint = this->mountPoint();
        if (!QDir().mkpath(mountPoint))
            return QStringLiteral("could not create the mount point");
        m_sshfs.setStandardInputFile(QProcess::nullDevice());
        m_sshfs.setStandardOutputFile(m_dir.filePath(QStringLiteral("sshfs.log")));
        m_sshfs.setStandardErrorFile(m_dir.filePath(QStringLiteral("sshfs.log")), QIODevice::Append);
        // -F /dev/null: no ssh configuration of the user or the machine
        // (a proxy, other keys) comes between the test and its sshd.
        m_sshfs.start(QStringLiteral("sshfs"),
            {QStringLiteral("-f"), QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-p"),
                QString::number(m_port), QStringLiteral("-o"), QStringLiteral("IdentityFile=") + clientKey,
                QStringLiteral("-o"),
                QStringLiteral("IdentitiesOnly=yes,BatchMode=yes,StrictHostKeyChecking=no,"
                               "UserKnownHostsFile=/dev/null,LogLevel=ERROR,ConnectTimeout=10"),
                QStringLiteral("-o"),
                QStringLiteral("dir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0,direct_io"),
                userName() + QStringLiteral("@127.0.0.1:") + exported, mountPoint});
        const QDeadlineTimer deadline(startTimeoutMs);
        while (!isFuseMount(mountPoint)) {
            if (m_sshfs.waitForFinished(20) || m_sshfs.state() == QProcess::NotRunning)
                return QStringLiteral("sshfs could not mount: ") + firstLine(logOf(QStringLiteral("sshfs.log")));
            if (deadline.hasExpired())
                return QStringLiteral("sshfs did not mount within %1 s").arg(startTimeoutMs / 1000);
        }
        m_mounted = true;
        return QString();
    }

    QString mountPoint() const { return m_dir.filePath(QStringLiteral("mnt")); }

    // Ends the sshfs client at once, as a crash ends it, and undoes the
    // mount: what it kept for files removed while open stays on the server.
    void killClient()
    {
        if (m_sshfs.state() != QProcess::NotRunning) {
            m_sshfs.kill();
            m_sshfs.waitForFinished();
        }
        unmount();
    }

private:
    QString startSshd(const QString& hostKey)
    {
        // A port found free may be taken before sshd binds it; another then.
        QString failure;
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = freeLoopbackPort();
            if (m_port == 0)
                return QStringLiteral("no free port on 127.0.0.1");
            const QString config = m_dir.filePath(QStringLiteral("sshd_config"));
            const QByteArray text = QStringLiteral("ListenAddress 127.0.0.1\n"
                                                   "Port %1\n"
                                                   "HostKey \"%2\"\n"
                                                   "AuthorizedKeysFile \"%3\"\n"
                                                   "PidFile \"%4\"\n"
                                                   "AllowUsers %5\n"
                                                   "PermitRootLogin prohibit-password\n"
                                                   "StrictModes no\n"
                                                   "PasswordAuthentication no\n"
                                                   "KbdInteractiveAuthentication no\n"
                                                   "UsePAM no\n"
                                                   "Subsystem sftp internal-sftp\n")
                                        .arg(m_port)
                                        .arg(hostKey, m_dir.filePath(QStringLiteral("authorized_keys")),
                                            m_dir.filePath(QStringLiteral("sshd.pid")), userName())
                                        .toLocal8Bit();
            if (!writeFile(config, text))
                return QStringLiteral("could not write the sshd configuration");
            const QString log = QStringLiteral("sshd-%1.log").arg(attempt);
            m_sshd.setStandardInputFile(QProcess::nullDevice());
            m_sshd.setStandardOutputFile(m_dir.filePath(log));
            m_sshd.setStandardErrorFile(m_dir.filePath(log), QIODevice::Append);
            m_sshd.start(QStringLiteral("/usr/sbin/sshd"),
                {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), config});
            const QDeadlineTimer deadline(startTimeoutMs);
            while (!logOf(log).contains("Server listening on")) {
                if (m_sshd.waitForFinished(20) || m_sshd.state() == QProcess::NotRunning)
                    break;
                if (deadline.hasExpired()) {
                    stop(m_sshd);
                    return QStringLiteral("sshd did not listen within %1 s").arg(startTimeoutMs / 1000);
                }
            }
            if (m_sshd.state() == QProcess::Running)
                return QString();
            failure = QStringLiteral("sshd did not start: ")
                + (logOf(log).isEmpty() ? m_sshd.errorString() : firstLine(logOf(log)));
            if (!logOf(log).contains("Address already in use"))
                break;
        }
        return failure;
    }

    QByteArray logOf(const QString& name) const { return contentOf(m_dir.filePath(name)); }

    void unmount()
    {
        // Also where it came up after the wait for it ended.
        if (!m_mounted && !isFuseMount(mountPoint()))
            return;
        const QString fusermount = QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty()
            ? QStringLiteral("fusermount")
            : QStringLiteral("fusermount3");
        // Lazily where something still uses it, so that it goes all the same.
        if (!runCommand(fusermount, {QStringLiteral("-u"), mountPoint()}).isEmpty()
            && !runCommand(fusermount, {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint()}).isEmpty())
            ::umount2(QFile::encodeName(mountPoint()).constData(), MNT_DETACH);
        m_mounted = false;
    }

    static void stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(Timeouts::start())) {
            process.kill();
            process.waitForFinished();
        }
    }

    // First, so that it goes last, after the mount below it.
    QTemporaryDir m_dir;
    QProcess m_sshd;
    QProcess m_sshfs;
    quint16 m_port = 0;
    bool m_mounted = false;
};

// Why the test cannot run here; empty where it can.
QString missingTool()
{
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return QStringLiteral("no FUSE here (/dev/fuse is missing)");
    for (const char* tool : {"sshfs", "ssh", "ssh-keygen"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    if (!QFileInfo(QStringLiteral("/usr/sbin/sshd")).isExecutable())
        return QStringLiteral("sshd is not installed (/usr/sbin/sshd)");
    if (userName().isEmpty())
        return QStringLiteral("this user has no name to log in with");
    return QString();
}

struct Command
{
    QString program;
    QStringList arguments;
};

// The commands by which one writer adds the records of exercises first to
// first + count - 1: one save helper run, or one bdl2 run for each.
QList<Command> writerCommands(Program program, const QString& root, int first, int count)
{
    if (program == Program::SaveHelper) {
        return {{QStringLiteral(SAVEHELPER),
            {QStringLiteral("update"), root, QString::number(first), QString::number(count)}}};
    }
    QList<Command> commands;
    for (int exercise = first; exercise < first + count; ++exercise) {
        commands.append({QStringLiteral(BDL2_CLI),
            {QStringLiteral("--root"), root, QStringLiteral("add"), QStringLiteral("--exercise-id"),
                QString::number(exercise), QStringLiteral("--exercise-name"),
                QStringLiteral("Exercise %1").arg(exercise), QStringLiteral("--script-id"), QStringLiteral("1"),
                QStringLiteral("--script-name"), QStringLiteral("Script of exercise %1").arg(exercise)}});
    }
    return commands;
}

// Runs the writers side by side, each one's commands one after another, for
// at most timeoutMs. Gives each writer's first failure, empty where all its
// commands succeeded.
QStringList runWriters(const QList<QList<Command>>& writers, int timeoutMs)
{
    QEventLoop loop;
    QStringList failures(writers.size());
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<int> next(writers.size(), 0);
    std::vector<bool> done(writers.size(), false);
    qsizetype running = writers.size();
    const auto finish = [&](qsizetype w, const QString& failure) {
        failures[w] = failure;
        done[w] = true;
        if (--running == 0)
            loop.quit();
    };
    const auto startNext = [&](qsizetype w) {
        if (next[w] == writers[w].size())
            return finish(w, QString());
        const Command& command = writers[w][next[w]++];
        processes[w]->start(command.program, command.arguments);
    };
    for (qsizetype w = 0; w < writers.size(); ++w) {
        processes.push_back(std::make_unique<QProcess>());
        QProcess* const process = processes.back().get();
        process->setStandardInputFile(QProcess::nullDevice());
        QObject::connect(process, &QProcess::finished, &loop, [&, w, process](int code, QProcess::ExitStatus status) {
            if (status != QProcess::NormalExit || code != 0) {
                return finish(w,
                    QStringLiteral("%1 %2: exit %3: %4")
                        .arg(process->program(), process->arguments().join(QLatin1Char(' ')))
                        .arg(status == QProcess::NormalExit ? code : -1)
                        .arg(firstLine(process->readAllStandardError())));
            }
            // Started anew once its finished() has returned.
            QTimer::singleShot(0, &loop, [&, w] { startNext(w); });
        });
        QObject::connect(process, &QProcess::errorOccurred, &loop, [&, w, process](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                finish(w, process->program() + QStringLiteral(": ") + process->errorString());
        });
    }
    for (qsizetype w = 0; w < writers.size(); ++w)
        startNext(w);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    for (qsizetype w = 0; w < writers.size(); ++w) {
        if (done[w])
            continue;
        failures[w] = QStringLiteral("not done after %1 s").arg(timeoutMs / 1000);
        if (processes[w]->state() != QProcess::NotRunning) {
            processes[w]->kill();
            processes[w]->waitForFinished();
        }
    }
    return failures;
}

const QString fuseHiddenPrefix = QStringLiteral(".fuse_hidden");

// The entries below root, by relative path, whose names match one of
// patterns.
QStringList filesBelow(const QString& root, const QStringList& patterns)
{
    QStringList found;
    QDirIterator it(root, patterns, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(QDir(root).relativeFilePath(it.next()));
    found.sort();
    return found;
}

QStringList hiddenFilesBelow(const QString& root)
{
    return filesBelow(root, {fuseHiddenPrefix + QLatin1Char('*')});
}

// What a writer may leave of its own below root: the forms of the
// library's temporary files and directories, of QSaveFile's temporary
// files, of the lock's files but its guard, which stays, and what the mount
// kept of them.
QStringList writersFilesBelow(const QString& root)
{
    QStringList found = filesBelow(root,
        {QStringLiteral(".bdl2-*"), QStringLiteral("scripts.js.*"), QStringLiteral("topics.js.*"),
            fuseHiddenPrefix + QLatin1Char('*')});
    found.removeIf([](const QString& path) { return path.endsWith(QLatin1String("/scripts.js.lock.guard")); });
    return found;
}

// What list finds below root once the files that the mount removes as they
// are closed are gone: it is told so after the close has returned.
QStringList settledFilesBelow(const QString& root, QStringList (*list)(const QString&))
{
    const QDeadlineTimer deadline(Timeouts::start());
    QStringList found = list(root);
    while (!found.filter(fuseHiddenPrefix).isEmpty() && !deadline.hasExpired()) {
        QThread::msleep(20);
        found = list(root);
    }
    return found;
}

QString outputOf(const Finished& run)
{
    return QString::fromLocal8Bit(run.output + run.errorOutput);
}

} // namespace

class tst_NetworkBindle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void writersOnBothSides_data();
    void writersOnBothSides();
    void writersLeaveNothingBehind_data();
    void writersLeaveNothingBehind();
    void hiddenFilesOfReadersAreLeft();

private:
    // A bindle for a row: the example bindle, or nothing where example is
    // false, in a new folder of the mounted one; its root here.
    QString newBindle(bool example);

    // The folder that is mounted; each row's bindle is a folder in it. It
    // outlives the mount.
    QTemporaryDir m_exported;
    std::unique_ptr<SshfsMount> m_mount;
    int m_bindles = 0;
};

void tst_NetworkBindle::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    QVERIFY(m_exported.isValid());
    const QString missing = missingTool();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    m_mount = std::make_unique<SshfsMount>();
    const QString failure = m_mount->mount(m_exported.path());
    if (!failure.isEmpty())
        QSKIP(qPrintable(failure));
}

void tst_NetworkBindle::cleanupTestCase()
{
    m_mount.reset();
}

void tst_NetworkBindle::writersOnBothSides_data()
{
    QTest::addColumn<Program>("local");
    QTest::addColumn<Program>("throughTheMount");
    QTest::newRow("locked update on both sides") << Program::SaveHelper << Program::SaveHelper;
    QTest::newRow("bdl2 on both sides") << Program::Bdl2 << Program::Bdl2;
    QTest::newRow("locked update here, bdl2 through the mount") << Program::SaveHelper << Program::Bdl2;
    QTest::newRow("bdl2 here, locked update through the mount") << Program::Bdl2 << Program::SaveHelper;
}

void tst_NetworkBindle::writersOnBothSides()
{
    QFETCH(Program, local);
    QFETCH(Program, throughTheMount);
    if (local == Program::Bdl2 || throughTheMount == Program::Bdl2) {
        if (QByteArray(BDL2_CLI).isEmpty())
            QSKIP("the command-line tool is not built");
    }
    const QString name = QStringLiteral("bindle%1").arg(++m_bindles);
    const QString localRoot = m_exported.filePath(name);
    const QString mountRoot = m_mount->mountPoint() + QLatin1Char('/') + name;
    QVERIFY(QDir(localRoot).mkpath(QStringLiteral("scripts")));
    // Loading and saving an index of this size takes long enough for the
    // writers to overlap.
    saveSampleIndex(localRoot, existingRecords, 1);

    QList<QList<Command>> writers;
    QStringList added;
    for (int w = 0; w < 2 * writersPerSide; ++w) {
        const bool here = w < writersPerSide;
        const int first = 1000 * (w + 1);
        writers.append(
            writerCommands(here ? local : throughTheMount, here ? localRoot : mountRoot, first, addsPerWriter));
        for (int exercise = first; exercise < first + addsPerWriter; ++exercise)
            added.append(QStringLiteral("%1.1").arg(exercise));
    }
    QStringList failures = runWriters(writers, writersTimeoutMs);
    failures.removeAll(QString());
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));

    const ScriptsJsParser index(localRoot, true);
    const auto& records = index.getExportedScriptInformations();
    QCOMPARE(records.size(), existingRecords + added.size());
    QStringList missing;
    for (const QString& id : added) {
        if (!records.contains(id))
            missing.append(id);
    }
    QCOMPARE(missing, QStringList());
    QCOMPARE(ScriptsJsParser(mountRoot, true).getExportedScriptInformations(), records);
    // No lock and no save file left behind; the permanent guard of the lock
    // stays. Files that libfuse renamed to .fuse_hidden* because they were
    // still open through the mount when they were removed are its own, not
    // the writers'.
    QStringList entries = entriesOf(localRoot + QStringLiteral("/scripts"));
    entries.removeIf([](const QString& entry) { return entry.startsWith(QLatin1String(".fuse_hidden")); });
    entries.removeAll(QStringLiteral("scripts.js.lock.guard"));
    QCOMPARE(entries, QStringList{QStringLiteral("scripts.js")});
}

QString tst_NetworkBindle::newBindle(bool example)
{
    const QString root = m_exported.filePath(QStringLiteral("bindle%1").arg(++m_bindles));
    if (example && !copyTree(QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle"), root))
        return QString();
    return root;
}

void tst_NetworkBindle::writersLeaveNothingBehind_data()
{
    QTest::addColumn<bool>("example");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("stopped");

    const QStringList init{QStringLiteral("init")};
    const QStringList add{QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("7"),
        QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
        QStringLiteral("--script-name"), QStringLiteral("S")};
    const QStringList rename{QStringLiteral("rename"), QStringLiteral("1.2"), QStringLiteral("--custom-name"),
        QStringLiteral("moved"), QStringLiteral("--move-files")};
    const QStringList remove{QStringLiteral("remove"), QStringLiteral("1.2"), QStringLiteral("--with-files")};
    const QStringList topicsSet{QStringLiteral("topics"), QStringLiteral("1.2"), QStringLiteral("set"),
        QStringLiteral("1"), QStringLiteral("--description"), QStringLiteral("Changed")};
    for (const bool stopped : {false, true}) {
        const char* const how = stopped ? "killed at every step, then check --fix" : "run";
        QTest::addRow("init %s", how) << false << init << stopped;
        QTest::addRow("add %s", how) << true << add << stopped;
        QTest::addRow("rename --move-files %s", how) << true << rename << stopped;
        QTest::addRow("remove --with-files %s", how) << true << remove << stopped;
        QTest::addRow("topics set %s", how) << true << topicsSet << stopped;
    }
}

// A writer through the mount, its lock, its saves and its moves, run to
// its end, or killed before any step and repaired by check --fix through
// the mount, leaves no file of its own, and no file removed while it was
// open: the lock file and a save's file are closed before they are removed.
void tst_NetworkBindle::writersLeaveNothingBehind()
{
    QFETCH(bool, example);
    QFETCH(QStringList, arguments);
    QFETCH(bool, stopped);
    if (QByteArray(BDL2_CLI).isEmpty())
        QSKIP("the command-line tool is not built");

    int step = 1;
    for (; step <= maxSteps; ++step) {
        const QString root = newBindle(example);
        QVERIFY(!root.isEmpty());
        const QString mountRoot = m_mount->mountPoint() + QLatin1Char('/') + QFileInfo(root).fileName();
        const Finished run = bdl2(mountRoot, arguments, stopped ? stoppedAt(step) : ShimSettings());
        const QString at = QStringLiteral("stopped at step %1: ").arg(step);
        if (run.failure.isEmpty()) {
            QVERIFY2(run.exitCode == 0, qPrintable(at + run.errors()));
            QCOMPARE(settledFilesBelow(root, writersFilesBelow), QStringList());
            break;
        }
        const Finished fix = bdl2(mountRoot, {QStringLiteral("check"), QStringLiteral("--fix")});
        QVERIFY2(fix.failure.isEmpty() && fix.exitCode <= 1, qPrintable(at + outputOf(fix)));
        const QStringList left = settledFilesBelow(root, writersFilesBelow);
        QVERIFY2(left.isEmpty(),
            qPrintable(at + left.join(QLatin1Char(' ')) + QLatin1String("; check --fix said: ") + outputOf(fix)));
    }
    QVERIFY2(step <= maxSteps, "the run never ended");
}

// A reader that holds the index or a topics file open through the mount
// while a writer replaces it keeps the old file as .fuse_hidden*: check
// reports it, check --fix leaves it (neither its maker nor its holder is
// the library), and the mount removes it when the reader closes it. Where
// the mount's client ended first, it stays, still reported and left.
void tst_NetworkBindle::hiddenFilesOfReadersAreLeft()
{
    if (QByteArray(BDL2_CLI).isEmpty())
        QSKIP("the command-line tool is not built");
    const QString root = newBindle(true);
    QVERIFY(!root.isEmpty());
    SshfsMount ownMount;
    const QString failure = ownMount.mount(m_exported.path());
    if (!failure.isEmpty())
        QSKIP(qPrintable(failure));
    const QString mountRoot = ownMount.mountPoint() + QLatin1Char('/') + QFileInfo(root).fileName();
    const QByteArray index = contentOf(scriptsJsLocation(root));

    QFile indexRead(scriptsJsLocation(mountRoot));
    QFile topicsRead(topicsJsLocation(mountRoot, QStringLiteral("1.2")));
    QVERIFY(indexRead.open(QIODevice::ReadOnly));
    QVERIFY(topicsRead.open(QIODevice::ReadOnly));
    for (const QStringList& arguments : {QStringList{QStringLiteral("edit"), QStringLiteral("1.2"),
                                             QStringLiteral("--script-name"), QStringLiteral("T")},
             QStringList{QStringLiteral("topics"), QStringLiteral("1.2"), QStringLiteral("set"), QStringLiteral("1"),
                 QStringLiteral("--description"), QStringLiteral("Changed")}}) {
        const Finished run = bdl2(mountRoot, arguments);
        QVERIFY2(run.succeeded(), qPrintable(run.errors()));
    }
    // In order of path: the index's old file, then the topics file's.
    const QStringList hidden = hiddenFilesBelow(root);
    QCOMPARE(hidden.size(), 2);
    QVERIFY2(hidden.first().startsWith(QStringLiteral("scripts/") + fuseHiddenPrefix), qPrintable(hidden.first()));
    QVERIFY2(
        hidden.last().startsWith(QStringLiteral("scripts/1.2/topics/") + fuseHiddenPrefix), qPrintable(hidden.last()));
    QCOMPARE(contentOf(root + QLatin1Char('/') + hidden.first()), index);

    for (const QStringList& arguments :
        {QStringList{QStringLiteral("check")}, QStringList{QStringLiteral("check"), QStringLiteral("--fix")}}) {
        const Finished check = bdl2(mountRoot, arguments);
        QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
        for (const QString& path : hidden)
            QVERIFY2(outputOf(check).contains(
                         mountRoot + QLatin1Char('/') + path + QStringLiteral(": file that a FUSE mount kept")),
                qPrintable(outputOf(check)));
        QCOMPARE(hiddenFilesBelow(root), hidden);
    }

    topicsRead.close();
    QCOMPARE(settledFilesBelow(root, hiddenFilesBelow), QStringList{hidden.first()});

    // The client ends while the reader still holds the index's old file.
    ownMount.killClient();
    indexRead.close();
    QCOMPARE(hiddenFilesBelow(root), QStringList{hidden.first()});
    const QString otherRoot = m_mount->mountPoint() + QLatin1Char('/') + QFileInfo(root).fileName();
    const Finished fix = bdl2(otherRoot, {QStringLiteral("check"), QStringLiteral("--fix")});
    QVERIFY2(outputOf(fix).contains(otherRoot + QLatin1Char('/') + hidden.first()), qPrintable(outputOf(fix)));
    QCOMPARE(hiddenFilesBelow(root), QStringList{hidden.first()});
}

QTEST_GUILESS_MAIN(tst_NetworkBindle)
#include "tst_networkbindle.moc"
