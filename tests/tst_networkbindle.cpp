// Writers on both sides of a network mount. The bindle's folder is mounted a
// second time through sshfs, from a throwaway sshd on a loopback port, and
// writers add records through both paths at once: the writer lock and the
// update road must hold where each side sees the other's files only through
// the network file system, and no add may fail or go missing.
#include "faulttools.h"
#include "indexfixture.h"
#include "js_parser.h"
#include "processes.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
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

} // namespace

class tst_NetworkBindle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void writersOnBothSides_data();
    void writersOnBothSides();

private:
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
    QTest::newRow("update road on both sides") << Program::SaveHelper << Program::SaveHelper;
    QTest::newRow("bdl2 on both sides") << Program::Bdl2 << Program::Bdl2;
    QTest::newRow("update road here, bdl2 through the mount") << Program::SaveHelper << Program::Bdl2;
    QTest::newRow("bdl2 here, update road through the mount") << Program::Bdl2 << Program::SaveHelper;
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

QTEST_GUILESS_MAIN(tst_NetworkBindle)
#include "tst_networkbindle.moc"
