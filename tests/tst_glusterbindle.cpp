// Writers on several hosts that share a bindle through GlusterFS. The test
// runs a GlusterFS server of its own: glusterd and a replica-3 volume of
// three bricks in a temporary directory, on loopback in a network namespace
// of its own, so that neither the machine's glusterd nor its ports come into
// play. Each client is a host of its own: a FUSE mount of the volume in mount
// and UTS namespaces of its own, with its own host name and machine id, so
// that the writer lock takes the writers of two clients for writers on two
// hosts. Writers add records through bdl2 and the locked update on every host
// at once, also while a brick is killed and restarted: no told-added record
// may go missing, every host must read the same whole index, and an add
// among writers on every host takes not much longer than one alone. A host
// that dies holding the lock, or hangs with its connections open, may keep
// the others' writers waiting for its lease only, not for as long as they
// are willing to wait; a writer stopped right before the rename of its
// commit keeps the lock, so that nothing is lost when it runs again.
#include "faultshim.h"
#include "indexfixture.h"
#include "js_parser.h"
#include "processes.h"
#include "scripts_js_lock.h"
#include "scripts_js_update.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QXmlStreamReader>
#include <QtTest/QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace std::chrono_literals;

namespace {

// One gluster command, a mount, or a short program; each takes well under
// a second unless the machine is loaded.
const int commandTimeoutMs = Timeouts::command();
// All writers of a row together; they need a few seconds.
const int writersTimeoutMs = Timeouts::longest();
// How long the writers of the other hosts may take, all together, after a
// host died holding the lock: the lock's lease and their own adds. Each
// waits for the lock as long as bdl2 and the locked update do by default.
const std::chrono::milliseconds afterCrashBound(Timeouts::longCommand());
// The same after the holder's host froze with its connections open: its
// lease (ScriptsJsLock::leaseExpiry, as this test's writers keep the default
// lease) and the writers' own adds; measured about 15 s.
constexpr std::chrono::milliseconds afterFreezeBound = 30s;
// The lease of the writers that stopWriterOnOneHost starts
// (BDL2_LOCK_LEASE_MS), and how long it keeps one of them stopped: past the
// lease, so that a lock left to its lease alone is taken over meanwhile.
constexpr std::chrono::milliseconds stoppedRowLease = 2s;
constexpr std::chrono::milliseconds stoppedFor = 3 * stoppedRowLease;
// Between two looks at something that is awaited.
constexpr auto pollInterval = 50ms;

constexpr int existingRecords = 1000;
constexpr int addsPerWriter = 15;
// How much longer an add may take, on average, with a writer of each kind
// on every host than one writer's add alone: room for the hand-overs of the
// lock between hosts and for the index read afresh where another host
// replaced it, not for a wait on the kernel's cache of the index's name.
constexpr qint64 contentionFactor = 4;

// glusterd refuses 127.0.0.1 and "localhost" as the host of a brick; the
// rest of 127.0.0.0/8 is loopback as well.
const QString serverAddress = QStringLiteral("127.0.0.2");
const QString volumeName = QStringLiteral("bindles");
constexpr int brickCount = 3;

enum class Program { Bdl2, UpdateRoad };
enum class Fault { None, BrickKilled };
// How a host that holds the lock is lost: killed (its connections close), or
// stopped, as a host that hangs is, with its connections open.
enum class HostLoss { Crashed, Frozen };

// Whether pid names a process that has ended: reaped where it is a child of
// this process, which, as the subreaper of everything it starts, inherits the
// daemons that glusterd starts.
bool hasEnded(pid_t pid)
{
    const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
    if (reaped == pid)
        return true;
    return reaped < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Kills pid and waits until it has ended: a brick that glusterd still finds
// running, a zombie too, is not started again.
QString killAndWait(pid_t pid)
{
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
        return QStringLiteral("could not kill process %1: %2")
            .arg(pid)
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    const QDeadlineTimer deadline(commandTimeoutMs);
    while (!hasEnded(pid)) {
        if (deadline.hasExpired())
            return QStringLiteral("process %1 did not end within %2 s of SIGKILL")
                .arg(pid)
                .arg(commandTimeoutMs / 1000);
        std::this_thread::sleep_for(pollInterval);
    }
    return QString();
}

// The children of this process whose program name starts with prefix: the
// daemons of the server once everything that started them is gone.
QList<pid_t> childrenNamed(const QByteArray& prefix)
{
    QList<pid_t> children;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray stat = contentOf(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest[1] == self && stat.mid(open + 1, close - open - 1).startsWith(prefix))
            children.append(pid);
    }
    return children;
}

// Moves this process into a network namespace of its own, with its loopback
// up, in which the server and its clients run. The namespace is the calling
// thread's; every process the test starts from it inherits it. Empty on
// success, else why not.
QString enterOwnNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("no network namespace of its own: ") + QString::fromLocal8Bit(std::strerror(errno));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("no socket: ") + QString::fromLocal8Bit(std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const int error = errno;
    ::close(fd);
    return up ? QString() : QStringLiteral("loopback not up: ") + QString::fromLocal8Bit(std::strerror(error));
}

// Where a program of GlusterFS is installed: on the path, or in the system
// directories that a user's path may lack; empty where it is not.
QString glusterProgram(const char* name)
{
    const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
    return program.isEmpty() ? QStandardPaths::findExecutable(
               QString::fromLatin1(name), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                             : program;
}

// Why the test cannot run here; empty where it can.
QString missingRequirement()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root: glusterd, its bricks and the FUSE mounts run in namespaces of their own");
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return QStringLiteral("no FUSE here (/dev/fuse is missing)");
    for (const char* tool : {"glusterd", "gluster", "glusterfs"}) {
        if (glusterProgram(tool).isEmpty())
            return QStringLiteral("GlusterFS is not installed (%1 is missing)").arg(QLatin1String(tool));
    }
    for (const char* tool : {"unshare", "nsenter", "mount"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    return QString();
}

// A brick as glusterd reports it.
struct Brick
{
    bool online = false;
    pid_t pid = 0;
};

// glusterd and a started replica-3 volume of three bricks, all below a
// temporary directory. glusterd runs in a mount namespace of its own, in
// which GlusterFS's fixed directories for sockets (/var/run/gluster) and
// logs (/var/log/glusterfs) are folders of that directory too; the machine's
// own glusterd, if any, and its state are left alone. It listens on the
// default port, the only one its bricks and clients ask for, which is free
// in the test's own network namespace. The volume is stopped, glusterd and
// every daemon it started killed, when it goes.
class GlusterServer
{
public:
    GlusterServer() = default;
    GlusterServer(const GlusterServer&) = delete;
    GlusterServer& operator=(const GlusterServer&) = delete;
    ~GlusterServer()
    {
        if (m_glusterd.state() == QProcess::Running) {
            gluster({QStringLiteral("volume"), QStringLiteral("stop"), volumeName});
            m_glusterd.terminate();
            if (!m_glusterd.waitForFinished(Timeouts::start())) {
                m_glusterd.kill();
                m_glusterd.waitForFinished();
            }
        }
        // Bricks and the self-heal daemon, also where glusterd is gone.
        for (const pid_t pid : childrenNamed("gluster"))
            killAndWait(pid);
    }

    // Starts glusterd and the volume: empty on success, else why it could
    // not, for the test to skip with.
    QString start()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary directory: ") + m_dir.errorString();
        for (const char* dir : {"state", "run", "log", "hosts"}) {
            if (!QDir(m_dir.path()).mkpath(QLatin1String(dir)))
                return QStringLiteral("could not create %1").arg(m_dir.filePath(QLatin1String(dir)));
        }
        QStringList bricks;
        for (int i = 0; i < brickCount; ++i) {
            if (!QDir(m_dir.path()).mkpath(brickName(i)))
                return QStringLiteral("could not create %1").arg(brickPath(i));
            bricks << serverAddress + QLatin1Char(':') + brickPath(i);
        }
        QString failure = startGlusterd();
        if (failure.isEmpty()) {
            // "force": the bricks lie on the root file system.
            failure = gluster(QStringList{QStringLiteral("volume"), QStringLiteral("create"), volumeName,
                                  QStringLiteral("replica"), QString::number(brickCount)}
                + bricks + QStringList{QStringLiteral("force")});
        }
        // Close-to-open consistency, which the locked update needs. With the
        // client's metadata cache (stat-prefetch), a name resolves for up to
        // a second to an index that another client replaced; with
        // open-behind, the open of that index succeeds without reaching a
        // brick and reads the old index from the page cache: a writer that
        // holds the lock works on an old index, and its check before the
        // commit reads through the same caches.
        for (const char* option : {"performance.stat-prefetch", "performance.open-behind"}) {
            if (failure.isEmpty())
                failure = gluster({QStringLiteral("volume"), QStringLiteral("set"), volumeName, QLatin1String(option),
                    QStringLiteral("off")});
        }
        // A client that is stopped or cut off keeps what the bricks hold
        // for it. With eager locking, that is the replication lock on every
        // file it wrote and keeps open (the lock file of a holder), and the
        // bricks hold any removal of that file until it lets go: the writer
        // that takes the lock over would hang removing the old lock file.
        // Revocation frees a replication lock that such a client held in the
        // middle of a write once another client asks for it.
        for (const auto& [option, value] :
            {std::pair{"cluster.eager-lock", "off"}, std::pair{"features.locks-revocation-secs", "10"}}) {
            if (failure.isEmpty())
                failure = gluster({QStringLiteral("volume"), QStringLiteral("set"), volumeName, QLatin1String(option),
                    QLatin1String(value)});
        }
        if (failure.isEmpty())
            failure = gluster({QStringLiteral("volume"), QStringLiteral("start"), volumeName});
        return failure.isEmpty() ? waitForBricks() : failure;
    }

    // Runs a gluster command in glusterd's namespaces: empty on success,
    // else its failure.
    QString gluster(const QStringList& arguments, QByteArray* output = nullptr) const
    {
        return runCommand(QStringLiteral("nsenter"),
            QStringList{QStringLiteral("-t"), QString::number(m_glusterd.processId()), QStringLiteral("-m"),
                QStringLiteral("--"), glusterProgram("gluster"), QStringLiteral("--mode=script"),
                QStringLiteral("--glusterd-sock=") + socketPath(),
                QStringLiteral("--log-file=") + m_dir.filePath(QStringLiteral("log/cli.log"))}
                + arguments,
            output);
    }

    // The bricks in the volume's order; fewer where glusterd could not say.
    QList<Brick> bricks() const
    {
        QByteArray status;
        if (!gluster({QStringLiteral("volume"), QStringLiteral("status"), volumeName, QStringLiteral("--xml")}, &status)
                 .isEmpty())
            return {};
        QList<Brick> bricks;
        QXmlStreamReader xml(status);
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("node"))
                continue;
            // The self-heal daemon is a node too, of host "Self-heal Daemon".
            bool isBrick = false;
            Brick brick;
            while (xml.readNextStartElement()) {
                const QString name = xml.name().toString();
                if (name == QLatin1String("ports")) {
                    xml.skipCurrentElement();
                    continue;
                }
                const QString text = xml.readElementText();
                if (name == QLatin1String("hostname"))
                    isBrick = text == serverAddress;
                else if (name == QLatin1String("status"))
                    brick.online = text == QLatin1String("1");
                else if (name == QLatin1String("pid"))
                    brick.pid = text.toInt();
            }
            if (isBrick)
                bricks.append(brick);
        }
        return bricks;
    }

    // Kills brick i with SIGKILL, as a crash of its server would.
    QString killBrick(int i) const
    {
        const QList<Brick> bricks = this->bricks();
        if (bricks.size() != brickCount || bricks[i].pid <= 0)
            return QStringLiteral("glusterd names no process of brick %1").arg(brickPath(i));
        return killAndWait(bricks[i].pid);
    }

    // Starts the bricks that are down again, as an administrator does after
    // a crash, and waits until all are online.
    QString restartBricks() const
    {
        const QString failure
            = gluster({QStringLiteral("volume"), QStringLiteral("start"), volumeName, QStringLiteral("force")});
        return failure.isEmpty() ? waitForBricks() : failure;
    }

    // Waits until every brick holds content at path, relative to the
    // volume's root: the self-heal daemon brings a brick that was down up to
    // date.
    QString waitForCopies(const QString& path, const QByteArray& content) const
    {
        const QString failure = gluster({QStringLiteral("volume"), QStringLiteral("heal"), volumeName});
        if (!failure.isEmpty())
            return failure;
        const QDeadlineTimer deadline(commandTimeoutMs);
        for (int i = 0; i < brickCount; ++i) {
            const QString copy = brickPath(i) + QLatin1Char('/') + path;
            while (contentOf(copy) != content) {
                if (deadline.hasExpired())
                    return QStringLiteral("%1 differs from the volume's after %2 s")
                        .arg(copy)
                        .arg(commandTimeoutMs / 1000);
                std::this_thread::sleep_for(pollInterval);
            }
        }
        return QString();
    }

    // Where brick i keeps its files, below which the volume's tree lies.
    QString brickPath(int i) const { return m_dir.filePath(brickName(i)); }

    // The folder for what a client host keeps beside its mount.
    QString hostsPath() const { return m_dir.filePath(QStringLiteral("hosts")); }

    // glusterd's process, whose mount namespace the clients start from.
    qint64 processId() const { return m_glusterd.processId(); }

private:
    static QString brickName(int i) { return QStringLiteral("brick%1").arg(i); }

    QString socketPath() const { return m_dir.filePath(QStringLiteral("run/glusterd.socket")); }

    QString startGlusterd()
    {
        const QString volfile = m_dir.filePath(QStringLiteral("glusterd.vol"));
        const QByteArray text = QStringLiteral("volume management\n"
                                               "    type mgmt/glusterd\n"
                                               "    option working-directory %1\n"
                                               "    option run-directory %2\n"
                                               "    option glusterd-sockfile %3\n"
                                               "    option transport-type socket\n"
                                               "    option transport.socket.bind-address %4\n"
                                               "    option transport.socket.read-fail-log off\n"
                                               "    option ping-timeout 0\n"
                                               "    option event-threads 1\n"
                                               "end-volume\n")
                                    .arg(m_dir.filePath(QStringLiteral("state")), m_dir.filePath(QStringLiteral("run")),
                                        socketPath(), serverAddress)
                                    .toLocal8Bit();
        if (!writeFile(volfile, text))
            return QStringLiteral("could not write %1").arg(volfile);
        const QString log = m_dir.filePath(QStringLiteral("log/glusterd.out"));
        m_glusterd.setStandardInputFile(QProcess::nullDevice());
        m_glusterd.setStandardOutputFile(log);
        m_glusterd.setStandardErrorFile(log, QIODevice::Append);
        // The fixed directories become the server's own before glusterd
        // starts; it keeps the process id, by which gluster() finds it.
        m_glusterd.start(QStringLiteral("unshare"),
            {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mkdir -p /var/run/gluster /var/log/glusterfs && mount --bind \"$1\" /var/run/gluster "
                               "&& mount --bind \"$2\" /var/log/glusterfs && shift 2 && exec \"$@\""),
                QStringLiteral("sh"), m_dir.filePath(QStringLiteral("run")), m_dir.filePath(QStringLiteral("log")),
                glusterProgram("glusterd"), QStringLiteral("-N"), QStringLiteral("-f"), volfile, QStringLiteral("-p"),
                m_dir.filePath(QStringLiteral("run/glusterd.pid")), QStringLiteral("-l"),
                m_dir.filePath(QStringLiteral("log/glusterd.log"))});
        const QDeadlineTimer deadline(commandTimeoutMs);
        while (!QFileInfo::exists(socketPath())) {
            if (m_glusterd.waitForFinished(20) || m_glusterd.state() == QProcess::NotRunning) {
                const QByteArray output = contentOf(log);
                return QStringLiteral("glusterd did not start: ")
                    + (output.trimmed().isEmpty() ? m_glusterd.errorString() : firstLine(output));
            }
            if (deadline.hasExpired())
                return QStringLiteral("glusterd did not listen within %1 s").arg(commandTimeoutMs / 1000);
        }
        return QString();
    }

    QString waitForBricks() const
    {
        const QDeadlineTimer deadline(commandTimeoutMs);
        for (;;) {
            const QList<Brick> bricks = this->bricks();
            if (bricks.size() == brickCount
                && std::all_of(bricks.begin(), bricks.end(), [](const Brick& b) { return b.online && b.pid > 0; }))
                return QString();
            if (deadline.hasExpired())
                return QStringLiteral("the bricks were not all online within %1 s").arg(commandTimeoutMs / 1000);
            std::this_thread::sleep_for(pollInterval);
        }
    }

    // First, so that it goes last, after everything that runs in it.
    QTemporaryDir m_dir;
    QProcess m_glusterd;
};

// A client host: a FUSE mount of the volume, at the same path as every other
// host's, in mount and UTS namespaces of its own, with its own host name and
// machine id (where the machine has a machine id file) bound over the
// machine's. The test reaches the mount through /proc/PID/root of the
// client process; programs run in the host through nsenter. The client is
// stopped, which undoes the mount, when it goes.
class GlusterHost
{
public:
    GlusterHost(const GlusterServer& server, const QString& name)
        : m_name(name)
        , m_mountPoint(server.hostsPath() + QStringLiteral("/mnt"))
    {
        const QString log = server.hostsPath() + QLatin1Char('/') + name + QStringLiteral(".log");
        const QString machineId = server.hostsPath() + QLatin1Char('/') + name + QStringLiteral(".machine-id");
        if (!QDir().mkpath(m_mountPoint)
            || !writeFile(machineId, QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex() + '\n')) {
            m_failure = QStringLiteral("could not prepare host %1 in %2").arg(name, server.hostsPath());
            return;
        }
        m_client.setStandardInputFile(QProcess::nullDevice());
        m_client.setStandardOutputFile(log);
        m_client.setStandardErrorFile(log, QIODevice::Append);
        m_client.start(QStringLiteral("nsenter"),
            {QStringLiteral("-t"), QString::number(server.processId()), QStringLiteral("-m"), QStringLiteral("--"),
                QStringLiteral("unshare"), QStringLiteral("--uts"), QStringLiteral("--mount"),
                QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("--"), QStringLiteral("sh"),
                QStringLiteral("-c"),
                QStringLiteral("echo \"$1\" > /proc/sys/kernel/hostname || exit\n"
                               "for file in /etc/machine-id /var/lib/dbus/machine-id; do\n"
                               "    if [ -e \"$file\" ]; then mount --bind \"$2\" \"$file\" || exit; fi\n"
                               "done\n"
                               "shift 2 && exec \"$@\""),
                QStringLiteral("sh"), name, machineId, glusterProgram("glusterfs"), QStringLiteral("-N"),
                QStringLiteral("--volfile-server=") + serverAddress, QStringLiteral("--volfile-id=") + volumeName,
                QStringLiteral("-l"), log, m_mountPoint});
        m_failure = waitForMount(log);
    }
    GlusterHost(const GlusterHost&) = delete;
    GlusterHost& operator=(const GlusterHost&) = delete;
    ~GlusterHost()
    {
        // glusterfs undoes its mount on SIGTERM.
        if (m_client.state() == QProcess::NotRunning)
            return;
        m_client.terminate();
        if (!m_client.waitForFinished(Timeouts::start())) {
            m_client.kill();
            m_client.waitForFinished();
        }
    }

    // Empty where the volume is mounted, else why not.
    QString failure() const { return m_failure; }

    QString name() const { return m_name; }

    // Where the host sees relative, a path in the volume.
    QString pathInHost(const QString& relative) const { return m_mountPoint + QLatin1Char('/') + relative; }

    // Where this process reaches that path through the host's mount.
    QString path(const QString& relative) const
    {
        return QStringLiteral("/proc/%1/root").arg(m_client.processId()) + pathInHost(relative);
    }

    // Starts program in the host.
    void start(QProcess& process, const QString& program, const QStringList& arguments) const
    {
        process.start(QStringLiteral("nsenter"),
            QStringList{QStringLiteral("-t"), QString::number(m_client.processId()), QStringLiteral("-u"),
                QStringLiteral("-m"), QStringLiteral("--"), program}
                + arguments);
    }

    // Stops or resumes the client (SIGSTOP, SIGCONT): a host that hangs
    // and keeps its connections open.
    QString signalClient(int signal) const
    {
        return ::kill(pid_t(m_client.processId()), signal) == 0
            ? QString()
            : QStringLiteral("could not signal the client of %1: %2")
                  .arg(m_name, QString::fromLocal8Bit(std::strerror(errno)));
    }

    // Kills the client with SIGKILL, as the crash of its host would; its mount
    // goes with the namespace once nothing else runs in the host.
    QString crash()
    {
        m_client.kill();
        return m_client.waitForFinished(commandTimeoutMs) ? QString()
                                                          : QStringLiteral("the client of %1 did not end").arg(m_name);
    }

private:
    QString waitForMount(const QString& log)
    {
        // Field 5 of a line of mountinfo is the mount point, with blanks and
        // backslashes escaped in octal.
        QByteArray escaped = QFile::encodeName(m_mountPoint);
        escaped.replace('\\', "\\134").replace(' ', "\\040").replace('\t', "\\011").replace('\n', "\\012");
        const QDeadlineTimer deadline(commandTimeoutMs);
        for (;;) {
            if (m_client.waitForFinished(20) || m_client.state() == QProcess::NotRunning) {
                const QByteArray output = contentOf(log);
                return QStringLiteral("the client of %1 did not start: %2")
                    .arg(m_name, output.trimmed().isEmpty() ? m_client.errorString() : firstLine(output));
            }
            const QByteArray mounts = contentOf(QStringLiteral("/proc/%1/mountinfo").arg(m_client.processId()));
            for (const QByteArray& line : mounts.split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() > 4 && fields[4] == escaped && line.contains(" - fuse.glusterfs "))
                    return firstLook();
            }
            if (deadline.hasExpired())
                return QStringLiteral("%1 did not mount the volume within %2 s")
                    .arg(m_name)
                    .arg(commandTimeoutMs / 1000);
        }
    }

    // The first access waits until the client reaches the bricks; a process
    // in the host makes it, so that a client that hangs cannot hang the test.
    QString firstLook() const
    {
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        start(process, QStringLiteral("stat"), {QStringLiteral("-f"), m_mountPoint});
        const QString failure = waitForExit(process, commandTimeoutMs);
        if (!failure.isEmpty() || process.exitCode() != 0)
            return QStringLiteral("%1 cannot reach its mount: %2")
                .arg(m_name, failure.isEmpty() ? firstLine(process.readAllStandardError()) : failure);
        return QString();
    }

    const QString m_name;
    const QString m_mountPoint;
    QProcess m_client;
    QString m_failure;
};

// The hosts of a row, each mounted, or why one could not mount.
using Hosts = std::vector<std::unique_ptr<GlusterHost>>;

QString mountHosts(const GlusterServer& server, const QStringList& names, Hosts& hosts)
{
    for (const QString& name : names) {
        hosts.push_back(std::make_unique<GlusterHost>(server, name));
        if (!hosts.back()->failure().isEmpty())
            return hosts.back()->failure();
    }
    return QString();
}

// One writer: a process in a host that adds the records of its exercises.
struct Writer
{
    QString description;
    std::unique_ptr<QProcess> process;
};

// Adds the records of exercises $3 to $3 + $4 - 1 through bdl2 ($1) at root
// $2, one run each.
const QString bdl2Adds
    = QStringLiteral("exercise=$3 end=$(($3 + $4))\n"
                     "while [ $exercise -lt $end ]; do\n"
                     "    \"$1\" --root \"$2\" add --exercise-id $exercise --exercise-name \"Exercise $exercise\" "
                     "--script-id 1 --script-name \"Script of exercise $exercise\" || exit\n"
                     "    exercise=$((exercise + 1))\n"
                     "done");

// Starts, in host, a writer that adds the records of exercises first to
// first + count - 1 to the bindle named bindle: bdl2 once for each, or one
// save helper run that takes the locked update for each.
Writer startWriter(const GlusterHost& host, Program program, const QString& bindle, int first, int count)
{
    Writer writer{QStringLiteral("%1 writer of exercises %2 to %3 on %4")
                      .arg(program == Program::Bdl2 ? QStringLiteral("bdl2") : QStringLiteral("locked update"))
                      .arg(first)
                      .arg(first + count - 1)
                      .arg(host.name()),
        std::make_unique<QProcess>()};
    writer.process->setStandardInputFile(QProcess::nullDevice());
    writer.process->setStandardOutputFile(QProcess::nullDevice());
    const QString root = host.pathInHost(bindle);
    if (program == Program::Bdl2) {
        host.start(*writer.process, QStringLiteral("sh"),
            {QStringLiteral("-c"), bdl2Adds, QStringLiteral("sh"), QStringLiteral(BDL2_CLI), root,
                QString::number(first), QString::number(count)});
    } else {
        host.start(*writer.process, QStringLiteral(SAVEHELPER),
            {QStringLiteral("update"), root, QString::number(first), QString::number(count)});
    }
    return writer;
}

// Waits for the writers until deadline: the failure of each that failed or
// did not finish in time (and is killed then); empty where all succeeded.
QStringList waitForWriters(std::vector<Writer>& writers, const QDeadlineTimer& deadline)
{
    QStringList failures;
    for (Writer& writer : writers) {
        QProcess& process = *writer.process;
        const qint64 remaining = deadline.remainingTime();
        if (!process.waitForFinished(remaining < 0 ? -1 : int(remaining))) {
            if (process.error() == QProcess::FailedToStart) {
                failures << writer.description + QStringLiteral(": ") + process.errorString();
                continue;
            }
            process.kill();
            process.waitForFinished();
            failures << writer.description + QStringLiteral(": not done in time");
        } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            failures << QStringLiteral("%1: exit %2: %3")
                            .arg(writer.description)
                            .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1)
                            .arg(firstLine(process.readAllStandardError()));
        }
    }
    return failures;
}

// The bytes of the file at path, read through a mount. A read that meets
// a file that another mount replaced ("Stale file handle") is tried again
// until the client looks the name up afresh: its kernel caches names for a
// second, and the handle stayed stale for up to a third of that here. A file
// that cannot be read gives a marker with the reason, which no expected
// content equals.
QByteArray contentThroughMount(const QString& path)
{
    const QDeadlineTimer deadline(commandTimeoutMs);
    for (;;) {
        QByteArray content;
        int error = 0;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        } else {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                content.append(buffer, n);
            error = n < 0 ? errno : 0;
            ::close(fd);
        }
        if (error == 0)
            return content;
        if (error != ESTALE || deadline.hasExpired())
            return QByteArray("<unreadable: ") + std::strerror(error) + '>';
        std::this_thread::sleep_for(pollInterval);
    }
}

// How many records the index at root holds; -1 while it cannot be read
// (a reader takes no lock and may meet a save through another mount).
qsizetype recordCount(const QString& root)
{
    try {
        return readScriptsJs(root, true).getExportedScriptInformations().size();
    } catch (const std::runtime_error&) {
        return -1;
    }
}

// Waits until the index at root holds at least count records, while the
// writers add them.
QString waitForRecords(const QString& root, qsizetype count, const QDeadlineTimer& deadline)
{
    qsizetype seen = -1;
    while ((seen = recordCount(root)) < count) {
        if (deadline.hasExpired())
            return QStringLiteral("the index held %1 of %2 records when the time ran out").arg(seen).arg(count);
        std::this_thread::sleep_for(pollInterval);
    }
    return QString();
}

// The script ids of the records of exercises first to first + count - 1.
QStringList idsOf(int first, int count)
{
    QStringList ids;
    for (int exercise = first; exercise < first + count; ++exercise)
        ids << QStringLiteral("%1.1").arg(exercise);
    return ids;
}

// Whether a process is stopped (by a signal), from its /proc entry.
bool isStopped(qint64 pid)
{
    const QByteArray stat = contentOf(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end >= 0 && end + 2 < stat.size() && stat.at(end + 2) == 'T';
}

// Starts, in host, `bdl2 add` of the record of exercise at root, with the
// lease of the stopped writers' rows, under the fault shim where shim says
// anything.
void startAdd(QProcess& process, const GlusterHost& host, const QString& root, int exercise, const ShimSettings& shim)
{
    QProcessEnvironment environment = quietEnvironment();
    environment.insert(QStringLiteral("BDL2_LOCK_LEASE_MS"), QString::number(stoppedRowLease.count()));
    process.setProcessEnvironment(shim.isEmpty() ? environment : faultShimEnvironment(shim, environment));
    process.setStandardInputFile(QProcess::nullDevice());
    host.start(process, QStringLiteral(BDL2_CLI),
        {QStringLiteral("--root"), root, QStringLiteral("add"), QStringLiteral("--exercise-id"),
            QString::number(exercise), QStringLiteral("--exercise-name"), QStringLiteral("Exercise %1").arg(exercise),
            QStringLiteral("--script-id"), QStringLiteral("1"), QStringLiteral("--script-name"),
            QStringLiteral("Script of exercise %1").arg(exercise)});
}

// Creates the bindle named bindle with an index of existingRecords records,
// written in host: loading and saving it takes long enough for the writers
// to overlap.
QString createBindle(const GlusterHost& host, const QString& bindle)
{
    if (!QDir().mkpath(host.path(bindle) + QStringLiteral("/scripts")))
        return QStringLiteral("could not create %1 on %2").arg(bindle, host.name());
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    host.start(process, QStringLiteral(SAVEHELPER),
        {QStringLiteral("index"), host.pathInHost(bindle), QString::number(existingRecords), QStringLiteral("1")});
    const QString failure = waitForExit(process, commandTimeoutMs);
    if (!failure.isEmpty() || process.exitCode() != 0)
        return failure.isEmpty() ? firstLine(process.readAllStandardError()) : failure;
    return QString();
}

} // namespace

class tst_GlusterBindle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void writersOnEveryHost_data();
    void writersOnEveryHost();
    void hostLostHoldingTheLock_data();
    void hostLostHoldingTheLock();
    void writerStoppedOnOneHost_data();
    void writerStoppedOnOneHost();

private:
    // The index of bindle, and the same on every host: the record of every
    // id in added, none of those in lost, and nothing else left in the
    // scripts directory.
    void verifyIndex(const Hosts& hosts, const QString& bindle, const QStringList& added, const QStringList& lost = {});
    QString nextBindle() { return QStringLiteral("bindle%1").arg(++m_bindles); }

    std::unique_ptr<GlusterServer> m_server;
    int m_bindles = 0;
};

void tst_GlusterBindle::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    if (QByteArray(BDL2_CLI).isEmpty())
        QSKIP("the command-line tool is not built");
    const QString missing = missingRequirement();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    // The daemons glusterd starts come to this process when their parents
    // exit, so that the test can wait for a killed brick and kill the rest.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        QSKIP(qPrintable(
            QStringLiteral("cannot adopt the server's daemons: ") + QString::fromLocal8Bit(std::strerror(errno))));
    const QString network = enterOwnNetwork();
    if (!network.isEmpty())
        QSKIP(qPrintable(network));
    m_server = std::make_unique<GlusterServer>();
    const QString failure = m_server->start();
    if (!failure.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no GlusterFS volume: ") + failure));
}

void tst_GlusterBindle::cleanupTestCase()
{
    m_server.reset();
}

void tst_GlusterBindle::verifyIndex(
    const Hosts& hosts, const QString& bindle, const QStringList& added, const QStringList& lost)
{
    // Each host reads the bytes before the library parses them: that read
    // waits out a stale handle, which readScriptsJs tries again only briefly.
    const GlusterHost& first = *hosts.front();
    const QByteArray content = contentThroughMount(first.path(bindle) + QStringLiteral("/scripts/scripts.js"));
    const ScriptsJsParser index = readScriptsJs(first.path(bindle), true);
    const auto& records = index.getExportedScriptInformations();
    QStringList missing;
    for (const QString& id : added) {
        if (!records.contains(id))
            missing << id;
    }
    QCOMPARE(missing, QStringList());
    for (const QString& id : lost)
        QVERIFY2(!records.contains(id), qPrintable(id));
    QCOMPARE(records.size(), existingRecords + added.size());
    for (const auto& host : hosts) {
        QCOMPARE(contentThroughMount(host->path(bindle) + QStringLiteral("/scripts/scripts.js")), content);
        QCOMPARE(readScriptsJs(host->path(bindle), true).getExportedScriptInformations(), records);
    }
    // The lock's guard is created once and stays.
    QStringList entries = entriesOf(first.path(bindle) + QStringLiteral("/scripts"));
    entries.removeAll(QStringLiteral("scripts.js.lock.guard"));
    QCOMPARE(entries, QStringList{QStringLiteral("scripts.js")});
}

void tst_GlusterBindle::writersOnEveryHost_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("no fault") << Fault::None;
    QTest::newRow("a brick killed and restarted") << Fault::BrickKilled;
}

void tst_GlusterBindle::writersOnEveryHost()
{
    QFETCH(Fault, fault);
    Hosts hosts;
    const QString mounted = mountHosts(
        *m_server, {QStringLiteral("gluster-a"), QStringLiteral("gluster-b"), QStringLiteral("gluster-c")}, hosts);
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    const QString bindle = nextBindle();
    const QString created = createBindle(*hosts.front(), bindle);
    QVERIFY2(created.isEmpty(), qPrintable(created));

    // What an add takes without contention: one writer on one host.
    QStringList added;
    QElapsedTimer alone;
    alone.start();
    {
        // Past the exercises of the records there and of the other writers.
        const int first = 100000;
        std::vector<Writer> single;
        single.push_back(startWriter(*hosts.front(), Program::Bdl2, bindle, first, addsPerWriter));
        added << idsOf(first, addsPerWriter);
        const QStringList failures = waitForWriters(single, QDeadlineTimer(writersTimeoutMs));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    }
    const qint64 aloneMs = alone.elapsed();

    QElapsedTimer contended;
    contended.start();
    std::vector<Writer> writers;
    for (const auto& host : hosts) {
        for (const Program program : {Program::Bdl2, Program::UpdateRoad}) {
            const int first = 1000 * int(writers.size() + 1);
            writers.push_back(startWriter(*host, program, bindle, first, addsPerWriter));
            added << idsOf(first, addsPerWriter);
        }
    }
    const QDeadlineTimer deadline(writersTimeoutMs);
    if (fault == Fault::BrickKilled) {
        // A quarter of the adds with every brick, a quarter with one brick
        // down, the rest after it came back.
        const QString root = hosts.front()->path(bindle);
        QString failure = waitForRecords(root, existingRecords + added.size() / 4, deadline);
        if (failure.isEmpty())
            failure = m_server->killBrick(0);
        if (failure.isEmpty())
            failure = waitForRecords(root, existingRecords + added.size() / 2, deadline);
        if (failure.isEmpty())
            failure = m_server->restartBricks();
        if (!failure.isEmpty())
            failure += QLatin1Char('\n') + waitForWriters(writers, QDeadlineTimer(0)).join(QLatin1Char('\n'));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    const QStringList failures = waitForWriters(writers, deadline);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    const qint64 contendedMs = contended.elapsed();
    verifyIndex(hosts, bindle, added);
    if (QTest::currentTestFailed())
        return;
    if (fault == Fault::None) {
        // An add that waits for another host's writer costs about what one
        // alone does: a writer that meets the index another client replaced
        // must not wait out its kernel's cache of the name (about a second
        // each time).
        const qint64 perAddAlone = aloneMs / addsPerWriter;
        const qint64 perAddContended = contendedMs / qint64(writers.size() * addsPerWriter);
        QVERIFY2(perAddContended <= contentionFactor * std::max<qint64>(perAddAlone, 1),
            qPrintable(QStringLiteral("an add took %1 ms with writers on every host, %2 ms alone")
                           .arg(perAddContended)
                           .arg(perAddAlone)));
        return;
    }

    // The brick that was down has every record too, once healed.
    const QString index = bindle + QStringLiteral("/scripts/scripts.js");
    const QString healed = m_server->waitForCopies(index, contentThroughMount(hosts.front()->path(index)));
    QVERIFY2(healed.isEmpty(), qPrintable(healed));
}

void tst_GlusterBindle::hostLostHoldingTheLock_data()
{
    QTest::addColumn<HostLoss>("loss");
    QTest::newRow("crashed") << HostLoss::Crashed;
    // Its client keeps its connections, and the bricks keep its locks, for
    // as long as it is stopped: its lease alone tells it is gone.
    QTest::newRow("frozen, its connections open") << HostLoss::Frozen;
}

void tst_GlusterBindle::hostLostHoldingTheLock()
{
    QFETCH(HostLoss, loss);
    Hosts hosts;
    const QString mounted = mountHosts(
        *m_server, {QStringLiteral("gluster-a"), QStringLiteral("gluster-b"), QStringLiteral("gluster-c")}, hosts);
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    const QString bindle = nextBindle();
    const QString created = createBindle(*hosts.front(), bindle);
    QVERIFY2(created.isEmpty(), qPrintable(created));

    // The last host takes the lock and keeps it, inside a change that adds
    // the record of exercise 9999.
    GlusterHost& lost = *hosts.back();
    QProcess holder;
    holder.setStandardInputFile(QProcess::nullDevice());
    lost.start(holder, QStringLiteral(SAVEHELPER), {QStringLiteral("hold"), lost.pathInHost(bindle)});
    const QDeadlineTimer holding(commandTimeoutMs);
    while (!holder.readAllStandardOutput().contains("holding")) {
        QVERIFY2(!holding.hasExpired() && holder.state() != QProcess::NotRunning,
            qPrintable(
                QStringLiteral("the holder did not take the lock: ") + firstLine(holder.readAllStandardError())));
        holder.waitForReadyRead(100);
    }
    const auto lockHolder = ScriptsJsLock::holder(hosts.front()->path(bindle));
    QVERIFY(lockHolder);
    QCOMPARE(lockHolder->hostName, lost.name());
    QVERIFY(!lockHolder->sameHost);

    // The other hosts' writers wait for it, and its host crashes or hangs.
    std::vector<Writer> writers;
    QStringList added;
    for (std::size_t h = 0; h + 1 < hosts.size(); ++h) {
        for (const Program program : {Program::Bdl2, Program::UpdateRoad}) {
            const int first = 1000 * int(writers.size() + 1);
            writers.push_back(startWriter(*hosts[h], program, bindle, first, addsPerWriter / 3));
            added << idsOf(first, addsPerWriter / 3);
        }
    }
    if (loss == HostLoss::Crashed) {
        holder.kill();
        QVERIFY2(holder.waitForFinished(commandTimeoutMs), "the holder did not end");
        const QString crashed = lost.crash();
        QVERIFY2(crashed.isEmpty(), qPrintable(crashed));
        hosts.pop_back();
    } else {
        const QString stopped = lost.signalClient(SIGSTOP);
        QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    }
    // The frozen host runs again, and its holder ends, whatever else fails.
    const auto thaw = [&] {
        if (loss != HostLoss::Frozen || holder.state() == QProcess::NotRunning)
            return;
        lost.signalClient(SIGCONT);
        holder.kill();
        holder.waitForFinished(commandTimeoutMs);
    };
    const auto thawAtLast = qScopeGuard(thaw);

    const std::chrono::milliseconds bound = loss == HostLoss::Crashed ? afterCrashBound : afterFreezeBound;
    QStringList failures = waitForWriters(writers, QDeadlineTimer(bound));
    if (!failures.isEmpty()) {
        if (const auto left = ScriptsJsLock::holder(hosts.front()->path(bindle))) {
            failures << QStringLiteral("the lock is held by process %1 (%2) on host '%3'")
                            .arg(left->pid)
                            .arg(left->appName, left->hostName);
        }
    }
    QVERIFY2(failures.isEmpty(),
        qPrintable(
            QStringLiteral("within %1 s of the loss:\n").arg(bound.count() / 1000) + failures.join(QLatin1Char('\n'))));
    // The frozen host, back, reads what the others wrote; its holder saved
    // nothing.
    thaw();
    verifyIndex(hosts, bindle, added, {QStringLiteral("9999.1")});
}

// A writer of one host stopped (SIGSTOP of bdl2, as in a paused VM) for
// longer than the lease while another host's writer adds. Stopped right
// before the rename of its commit, after its last check, it keeps the lock,
// for its kernel lock is held and its lock file says it is at its commit:
// taken over there, it would rename its index over the other host's commit
// once it runs again. Stopped earlier, it is taken over after its lease and
// fails before its commit when it runs again.
void tst_GlusterBindle::writerStoppedOnOneHost_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("keepsTheLock");
    QTest::newRow("stopped right before its commit's rename") << QStringLiteral("commit") << true;
    QTest::newRow("stopped holding the lock, before it saves") << QStringLiteral("save") << false;
}

void tst_GlusterBindle::writerStoppedOnOneHost()
{
    QFETCH(QString, step);
    QFETCH(bool, keepsTheLock);
    Hosts hosts;
    const QString mounted = mountHosts(*m_server, {QStringLiteral("gluster-a"), QStringLiteral("gluster-b")}, hosts);
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    const QString bindle = nextBindle();
    const QString created = createBindle(*hosts.front(), bindle);
    QVERIFY2(created.isEmpty(), qPrintable(created));
    const GlusterHost& a = *hosts[0];
    const GlusterHost& b = *hosts[1];

    QProcess stopped;
    startAdd(stopped, a, a.pathInHost(bindle), 500, {{QStringLiteral("BDL2_SHIM_STOP"), step}});
    const auto resumeAtLast = qScopeGuard([&] {
        if (const qint64 pid = stopped.processId(); pid > 0)
            ::kill(pid_t(pid), SIGCONT);
        if (!stopped.waitForFinished(commandTimeoutMs))
            stopped.kill();
    });
    const QDeadlineTimer stopping(commandTimeoutMs);
    while (!isStopped(stopped.processId())) {
        QVERIFY2(!stopping.hasExpired() && stopped.state() != QProcess::NotRunning,
            qPrintable(QStringLiteral("the writer did not stop at its step: ") + firstLine(stopped.readAllStandardError())));
        std::this_thread::sleep_for(pollInterval);
    }
    const auto lockHolder = ScriptsJsLock::holder(b.path(bindle));
    QVERIFY(lockHolder);
    QCOMPARE(lockHolder->hostName, a.name());

    QProcess other;
    startAdd(other, b, b.pathInHost(bindle), 600, {});
    if (keepsTheLock) {
        QVERIFY2(!other.waitForFinished(int(stoppedFor.count())),
            qPrintable(QStringLiteral("the other host's writer took the lock of a writer at its commit: ")
                + firstLine(other.readAllStandardError())));
    } else {
        const QString waited = waitForExit(other, int(stoppedFor.count()));
        QVERIFY2(waited.isEmpty() && other.exitCode() == 0,
            qPrintable(QStringLiteral("the other host's writer, while the first was stopped: ")
                + (waited.isEmpty() ? firstLine(other.readAllStandardError()) : waited)));
    }
    QVERIFY(isStopped(stopped.processId()));

    ::kill(pid_t(stopped.processId()), SIGCONT);
    const QString resumed = waitForExit(stopped, commandTimeoutMs);
    QVERIFY2(resumed.isEmpty(), qPrintable(resumed));
    const QByteArray stoppedErrors = stopped.readAllStandardError();
    if (keepsTheLock) {
        QVERIFY2(stopped.exitCode() == 0, qPrintable(firstLine(stoppedErrors)));
        const QString waited = waitForExit(other, commandTimeoutMs);
        QVERIFY2(waited.isEmpty() && other.exitCode() == 0,
            qPrintable(waited.isEmpty() ? firstLine(other.readAllStandardError()) : waited));
        verifyIndex(hosts, bindle, {QStringLiteral("500.1"), QStringLiteral("600.1")});
    } else {
        QVERIFY(stopped.exitCode() != 0);
        QVERIFY2(stoppedErrors.toLower().contains("lost lock file"), qPrintable(firstLine(stoppedErrors)));
        verifyIndex(hosts, bindle, {QStringLiteral("600.1")}, {QStringLiteral("500.1")});
    }
}

QTEST_GUILESS_MAIN(tst_GlusterBindle)
#include "tst_glusterbindle.moc"
