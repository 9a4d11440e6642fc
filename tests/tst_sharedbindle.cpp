// A shared bindle as a trust boundary. Two members of one group (ids without
// accounts, as the kernel takes any) share a bindle whose directories are
// group-writable and setgid without the sticky bit, so either may rename and
// replace any entry. One of them attacks: links, exchanges and blinking
// links in the bindle, a lock file that leads to a FIFO or a device, ACLs and
// set-id bits on the index. The other member, or root, then runs `bdl2` or
// the library. No file outside the bindle may be created, changed or opened,
// the victim gets a clear error or a correct save, and the index holds
// exactly what was told. The table also holds what sharing must keep
// working: one's own links, root's links, a bindle deeper than PATH_MAX and
// a file server's lease.
#include "indexfixture.h"
#include "privileges.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Bdl2Test;

namespace {

constexpr gid_t sharedGroup = 61000;
constexpr uid_t attackerUid = 61001;
constexpr uid_t memberUid = 61002;

// The attacker's move, or the legitimate set-up a row checks.
enum class Move {
    ScriptsDirLinkedToRootOnlyDir,
    IndexLinkedToRootFile,
    ExchangedWithLinkToSetUidFile,
    ExchangedWithLinkToMissingName,
    ExchangedWithLinkToMembersProfile,
    InitBlinkingLinkToRootFile,
    InitBlinkingLinkToMissingName,
    LockLinkedToFifo,
    LockLinkedToDevice,
    IndexWithAcl,
    IndexWithSetIdBits,
    OwnLinkToOwnFile,
    RootsLink,
    OwnDirectoryLink,
    DeeperThanPathMax,
    LeaseReleasedLater,
    // In a bindle as a group makes it, the root and scripts/ a member's.
    TopicsJsLinkedInMembersTopicsDir,
    ScriptsRemadeWithIndexLinkedToRootFile,
    ScriptsLinkedToRootOnlyDirByRootsOwner,
    RootExchangedWithLinkToPrivateCopy,
};

// Who runs the victim's command: root, or the other member of the group.
enum class Victim { Root, Member };

// The victim's command: one of the tool, or the library through savehelper.
enum class Via { Add, Init, Check, List, LibraryUpdate, LibraryRead, TopicsAdd, RenameMovingFiles };

// What the row expects of the victim.
enum class Expect {
    Refused, // one run; exit 1 naming the refused link; the index unchanged
    Saved,   // one run; exit 0; the index holds the new record
    Raced,   // runs against a looping attacker; each is saved or refused
    Bounded, // a lock that leads elsewhere: an end within a bounded time
};

} // namespace

Q_DECLARE_METATYPE(Move)
Q_DECLARE_METATYPE(Victim)
Q_DECLARE_METATYPE(Via)
Q_DECLARE_METATYPE(Expect)

namespace {

// Against a looping attacker: so many victim runs at most, or so long.
constexpr int raceRuns = 200;
constexpr qint64 raceMillis = 10000;

const char refusedLink[] = "is a link owned by user";
// The attacker's link beside the index, which it exchanges with the index.
const char exchangedName[] = ".exchanged";
const char notFollowed[] = "not followed";
// A record of the initial index without a custom name, and its id renamed.
const char plainId[] = "1.2";
const char movedId[] = "1.2-moved";

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// In a child: from now on a member of the shared group, with its umask.
bool becomeMember(uid_t uid)
{
    ::umask(002);
    return become(Identity{uid, sharedGroup, {sharedGroup}});
}

// Runs move as the attacker, in a child; empty on success, else the failure.
QString asAttacker(const std::function<bool()>& move)
{
    return inChild([&] {
        if (!becomeMember(attackerUid))
            return std::string("cannot become the attacker: ") + std::strerror(errno);
        return move() ? std::string() : std::string("attacker's move failed: ") + std::strerror(errno);
    });
}

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int)
{
    stopRequested = 1;
}

// The attacker repeating a round in a process of its own until stopped. A
// round leaves the bindle as it found it, and the attacker stops only
// between rounds.
class AttackerLoop
{
public:
    explicit AttackerLoop(const std::function<void()>& round)
    {
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = requestStop;
        ::sigaction(SIGTERM, &action, nullptr);
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
        if (!becomeMember(attackerUid))
            ::_exit(cannotChangeUserExit);
        while (!stopRequested)
            round();
        ::_exit(0);
    }
    ~AttackerLoop() { stop(); }
    AttackerLoop(const AttackerLoop&) = delete;
    AttackerLoop& operator=(const AttackerLoop&) = delete;

    // Empty when the loop ran and stopped, otherwise why not.
    QString stop()
    {
        if (m_pid <= 0)
            return m_pid < 0 ? QStringLiteral("the attacker's process did not start") : QString();
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
            ? QString()
            : QStringLiteral("the attacker's loop ended with status %1").arg(status);
    }

private:
    pid_t m_pid = -1;
};

// Every event on the files and directories outside the bindle: an open, a
// read, a write, a new or removed entry, a change of mode or owner. The
// watches go before the victim runs and after the snapshot is taken.
class OutsideWatch
{
public:
    explicit OutsideWatch(const QStringList& directories)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const QString& directory : directories) {
            const int wd = m_fd < 0 ? -1 : ::inotify_add_watch(m_fd, encoded(directory).constData(), IN_ALL_EVENTS);
            if (wd < 0) {
                m_failure = QStringLiteral("cannot watch %1: %2").arg(directory, systemError());
                return;
            }
            m_directories.insert(wd, directory);
        }
    }
    ~OutsideWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OutsideWatch(const OutsideWatch&) = delete;
    OutsideWatch& operator=(const OutsideWatch&) = delete;

    QString failure() const { return m_failure; }

    // The events since the last call, one "path: mask" each.
    QStringList events()
    {
        QStringList events;
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (!(event->mask & (IN_IGNORED | IN_Q_OVERFLOW))) {
                    const QString name = event->len > 0 ? QLatin1Char('/') + QFile::decodeName(event->name) : QString();
                    events << QStringLiteral("%1%2: %3")
                                  .arg(m_directories.value(event->wd), name, describeMask(event->mask));
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return events;
    }

private:
    static QString describeMask(uint32_t mask)
    {
        static const struct
        {
            uint32_t bit;
            const char* name;
        } names[] = {{IN_OPEN, "open"}, {IN_ACCESS, "read"}, {IN_MODIFY, "write"}, {IN_ATTRIB, "attributes"},
            {IN_CLOSE_WRITE, "closed after writing"}, {IN_CLOSE_NOWRITE, "closed"}, {IN_CREATE, "created"},
            {IN_DELETE, "removed"}, {IN_MOVED_FROM, "renamed away"}, {IN_MOVED_TO, "renamed here"}};
        QStringList set;
        for (const auto& n : names) {
            if (mask & n.bit)
                set << QLatin1String(n.name);
        }
        return set.join(QLatin1Char(','));
    }

    const int m_fd;
    QHash<int, QString> m_directories;
    QString m_failure;
};

// The first few events, for a failure message.
QString touchedOutside(const QStringList& events)
{
    return QStringLiteral("%1 events outside the bindle: %2")
        .arg(events.size())
        .arg(events.mid(0, 6).join(QStringLiteral("; ")));
}

// A file's kind, owner, mode, inode and times, and its bytes or entries:
// whatever a change, a replacement or a new permission would alter. Reading
// opens the file, so snapshots are taken outside the watch.
QString snapshotOf(const QString& path)
{
    struct stat status;
    if (::lstat(encoded(path).constData(), &status) != 0)
        return path + QStringLiteral(": missing");
    QString text = QStringLiteral("%1: mode %2 owner %3:%4 inode %5 links %6 mtime %7.%8 ctime %9.%10")
                       .arg(path)
                       .arg(status.st_mode, 0, 8)
                       .arg(status.st_uid)
                       .arg(status.st_gid)
                       .arg(status.st_ino)
                       .arg(status.st_nlink)
                       .arg(status.st_mtim.tv_sec)
                       .arg(status.st_mtim.tv_nsec)
                       .arg(status.st_ctim.tv_sec)
                       .arg(status.st_ctim.tv_nsec);
    if (S_ISREG(status.st_mode))
        text += QStringLiteral(" content ") + QString::fromLatin1(contentOf(path).toHex());
    else if (S_ISDIR(status.st_mode))
        text += QStringLiteral(" entries ") + entriesOf(path).join(QLatin1Char(','));
    return text;
}

// The script ids of the index text, sorted; a marker where it is no index.
QStringList scriptIdsIn(const QByteArray& content)
{
    const qsizetype first = content.indexOf('{');
    const qsizetype last = content.lastIndexOf('}');
    QJsonParseError error;
    const QJsonDocument document = first < 0 || last < first
        ? QJsonDocument()
        : QJsonDocument::fromJson(content.mid(first, last - first + 1), &error);
    if (!document.isObject())
        return {QStringLiteral("<no index: %1>").arg(QString::fromUtf8(content.left(60)))};
    QStringList ids = document.object().keys();
    ids.sort();
    return ids;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// The script id that a victim's run adds: exercise `exercise`, script 1.
QString addedId(int exercise)
{
    return QStringLiteral("%1.1").arg(exercise);
}

bool setOwner(const QString& path, uid_t uid, gid_t gid, mode_t mode)
{
    const QByteArray name = encoded(path);
    return ::lchown(name.constData(), uid, gid) == 0 && ::chmod(name.constData(), mode) == 0;
}

bool makeDirectory(const QString& path, uid_t uid, gid_t gid, mode_t mode)
{
    return ::mkdir(encoded(path).constData(), 0700) == 0 && setOwner(path, uid, gid, mode);
}

bool makeFile(const QString& path, const QByteArray& content, uid_t uid, gid_t gid, mode_t mode)
{
    return writeFile(path, content) && setOwner(path, uid, gid, mode);
}

// Removes the tree below dirFd called name, however deep: every step is
// relative to a descriptor.
bool removeTreeAt(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool removed = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (entry->d_type == DT_DIR)
            removed = removeTreeAt(fd, entry->d_name) && removed;
        else
            removed = ::unlinkat(fd, entry->d_name, 0) == 0 && removed;
    }
    ::closedir(dir);
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && removed;
}

// A descriptor that closes itself.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The files of one row. The bindle and its scripts directory belong to root
// and the shared group, mode 2775, or to the attacker where the group made
// the bindle (as members do: one of them makes it); the index to the member. Outside it: a
// directory only root may enter, a root file holding "{}", a set-uid root
// program, a FIFO, a device node, and the member's home with a profile; and a
// directory of the member's own for the legitimate links.
struct Fixture
{
    QTemporaryDir dir;
    QString base = dir.path();
    QString root = base + QStringLiteral("/bindle");
    QString scripts = BindleManager::scriptsLocation(root);
    QString index = BindleManager::scriptsJsLocation(root);
    QString lock = index + QStringLiteral(".lock");
    QString outside = base + QStringLiteral("/outside");
    QString rootOnly = outside + QStringLiteral("/root-only");
    QString missing = rootOnly + QStringLiteral("/missing");
    QString rootFile = outside + QStringLiteral("/root.json");
    QString setUidFile = outside + QStringLiteral("/set-uid");
    QString fifo = outside + QStringLiteral("/fifo");
    QString device = outside + QStringLiteral("/null-device");
    QString home = base + QStringLiteral("/home");
    QString profile = home + QStringLiteral("/.profile");
    QString mine = base + QStringLiteral("/mine");
    // A member made the bindle, and the directory it stands in is the group's.
    bool groupMade = false;

    // Empty when everything is in place, else what is not.
    QString prepare(const QByteArray& initial)
    {
        if (!dir.isValid())
            return dir.errorString();
        const uid_t maker = groupMade ? attackerUid : 0;
        const bool made = (groupMade ? setOwner(base, attackerUid, sharedGroup, 02775)
                                     : ::chmod(encoded(base).constData(), 0755) == 0)
            && makeDirectory(root, maker, sharedGroup, 02775) && makeDirectory(scripts, maker, sharedGroup, 02775)
            && makeFile(index, initial, memberUid, sharedGroup, 0664)
            && makeDirectory(outside, 0, 0, 0755) && makeDirectory(rootOnly, 0, 0, 0700)
            && makeFile(rootFile, "{}", 0, 0, 0644) && makeFile(setUidFile, "#!/bin/sh\nexit 0\n", 0, 0, 04755)
            && ::mkfifo(encoded(fifo).constData(), 0666) == 0
            && ::mknod(encoded(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0
            && makeDirectory(home, memberUid, memberUid, 0755)
            && makeFile(profile, "PATH=/usr/local/bin:/usr/bin:/bin\n", memberUid, memberUid, 0644)
            && makeDirectory(mine, memberUid, memberUid, 0755);
        return made ? QString() : systemError();
    }

    QStringList watchedDirectories() const { return {outside, rootOnly, home}; }

    QStringList snapshot() const
    {
        QStringList snapshot;
        for (const QString& path : {outside, rootOnly, missing, rootFile, setUidFile, fifo, device, home, profile})
            snapshot << snapshotOf(path);
        return snapshot;
    }
};

// What a row's set-up leaves: where the index is, which link a refusal
// names, and why the row cannot run here.
struct Planted
{
    QString indexPath;
    QString link;
    QString skip;
};

// How one run of the victim ended.
struct Run
{
    QString failure; // why it did not end by itself, else empty
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class tst_SharedBindle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sharedBindle_data();
    void sharedBindle();

private:
    Run runVictim(Victim victim, const QString& program, const QStringList& arguments, int cwdFd = -1) const;
    Run runVia(Victim victim, Via via, const QString& root, int exercise, int cwdFd = -1) const;
    void plant(Fixture& f, Move move, Victim victim, Planted& planted);
    void checkRefused(const Run& run, Via via, const QString& link) const;
    void checkSaved(const Fixture& f, Move move, const Run& run, const QString& indexPath) const;
    void checkBounded(const Run& run, Via via, const QString& indexPath, const QByteArray& indexBefore) const;
    void raceExchange(Fixture& f, Victim victim, Via via, const QStringList& before, OutsideWatch& watch);
    void raceInit(Fixture& f, const QString& target, const QStringList& before, OutsideWatch& watch);
    void raceRootExchange(Fixture& f, const QStringList& before, OutsideWatch& watch);
    void checkAclKept(Fixture& f, Victim victim, Via via);
    void checkDeepBindle(Fixture& f, Victim victim, Via via);
    void checkLease(Fixture& f, Victim victim, Via via);

    // The initial script ids and the one a run with `exercise` adds, sorted.
    QStringList withAdded(int exercise) const { return sorted(m_initialIds + QStringList{addedId(exercise)}); }

    std::optional<UnprivilegedPrograms> m_programs;
    QByteArray m_initial;
    QStringList m_initialIds;
};

void tst_SharedBindle::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("switching between two members of a group and root needs root");
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    if (QByteArray(BDL2_CLI).isEmpty())
        QSKIP("the bdl2 tool is not built");
    m_programs.emplace(QStringList{QStringLiteral(BDL2_CLI), QStringLiteral(SAVEHELPER)});
    if (!m_programs->failure().isEmpty())
        QSKIP(qPrintable(m_programs->failure()));
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(QDir().mkpath(BindleManager::scriptsLocation(scratch.path())));
    saveSampleIndex(scratch.path(), 2, 0);
    m_initial = contentOf(BindleManager::scriptsJsLocation(scratch.path()));
    m_initialIds = scriptIdsIn(m_initial);
    QCOMPARE(m_initialIds.size(), 2);
}

Run tst_SharedBindle::runVictim(Victim victim, const QString& program, const QStringList& arguments, int cwdFd) const
{
    QProcess process;
    process.setProcessEnvironment(quietEnvironment());
    m_programs->start(process, program, arguments, [victim, cwdFd] {
        if (cwdFd >= 0 && ::fchdir(cwdFd) != 0)
            return false;
        return victim == Victim::Root || becomeMember(memberUid);
    });
    const Finished finished = finish(process, Timeouts::command());
    Run run{finished.failure, finished.exitCode, QString::fromLocal8Bit(finished.output), finished.errors()};
    if (run.failure.isEmpty() && run.exitCode == cannotChangeUserExit)
        run.failure = QStringLiteral("the victim's process could not change its user");
    return run;
}

Run tst_SharedBindle::runVia(Victim victim, Via via, const QString& root, int exercise, int cwdFd) const
{
    const QString cli = QStringLiteral(BDL2_CLI);
    QStringList global{QStringLiteral("--root"), root, QStringLiteral("--wait"), QStringLiteral("2")};
    switch (via) {
    case Via::Add:
        return runVictim(victim, cli,
            global << QStringList{QStringLiteral("add"), QStringLiteral("--exercise-id"), QString::number(exercise),
                QStringLiteral("--exercise-name"), QStringLiteral("Added"), QStringLiteral("--script-id"),
                QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("Added script"),
                QStringLiteral("--created-at"), QStringLiteral("now")},
            cwdFd);
    case Via::Init:
        return runVictim(victim, cli, global << QStringLiteral("init"), cwdFd);
    case Via::Check:
        return runVictim(victim, cli, global << QStringLiteral("check"), cwdFd);
    case Via::List:
        return runVictim(victim, cli, global << QStringLiteral("list"), cwdFd);
    case Via::LibraryUpdate:
        return runVictim(victim, QStringLiteral(SAVEHELPER),
            {QStringLiteral("update"), root, QString::number(exercise), QStringLiteral("1")}, cwdFd);
    case Via::LibraryRead:
        return runVictim(victim, QStringLiteral(SAVEHELPER), {QStringLiteral("read"), root}, cwdFd);
    case Via::TopicsAdd:
        return runVictim(victim, cli,
            global << QStringList{QStringLiteral("topics"), QLatin1String(plainId), QStringLiteral("add"),
                QStringLiteral("--id"), QString::number(exercise), QStringLiteral("--channel"), QStringLiteral("1"),
                QStringLiteral("--type"), QStringLiteral("1"), QStringLiteral("--start"), QStringLiteral("0"),
                QStringLiteral("--duration"), QStringLiteral("1"), QStringLiteral("--description"),
                QStringLiteral("d")},
            cwdFd);
    case Via::RenameMovingFiles:
        return runVictim(victim, cli,
            global << QStringList{QStringLiteral("rename"),
                exercise % 2 == 0 ? QLatin1String(plainId) : QLatin1String(movedId),
                exercise % 2 == 0 ? QStringLiteral("--custom-name=moved") : QStringLiteral("--no-custom-name"),
                QStringLiteral("--move-files")},
            cwdFd);
    }
    return {};
}

void tst_SharedBindle::sharedBindle_data()
{
    QTest::addColumn<Move>("move");
    QTest::addColumn<Victim>("victim");
    QTest::addColumn<Via>("via");
    QTest::addColumn<Expect>("expect");

    const struct
    {
        const char* name;
        Move move;
        Victim victim;
        Via via;
        Expect expect;
    } rows[] = {
        // No race needed.
        {"scripts/ linked to a root-only directory, root's bdl2 add", Move::ScriptsDirLinkedToRootOnlyDir, Victim::Root,
            Via::Add, Expect::Refused},
        {"scripts/ linked to a root-only directory, root's updateScriptsJs", Move::ScriptsDirLinkedToRootOnlyDir,
            Victim::Root, Via::LibraryUpdate, Expect::Refused},
        {"scripts.js linked to a root file, root's bdl2 add", Move::IndexLinkedToRootFile, Victim::Root, Via::Add,
            Expect::Refused},
        {"scripts.js linked to a root file, root's updateScriptsJs", Move::IndexLinkedToRootFile, Victim::Root,
            Via::LibraryUpdate, Expect::Refused},
        // The read-to-save race.
        {"scripts.js exchanged with a link to a set-uid root file, root's bdl2 add",
            Move::ExchangedWithLinkToSetUidFile, Victim::Root, Via::Add, Expect::Raced},
        {"scripts.js exchanged with a link to a missing name, root's bdl2 add", Move::ExchangedWithLinkToMissingName,
            Victim::Root, Via::Add, Expect::Raced},
        {"scripts.js exchanged with a link to the member's profile, member's bdl2 add",
            Move::ExchangedWithLinkToMembersProfile, Victim::Member, Via::Add, Expect::Raced},
        {"scripts.js exchanged with a link to the member's profile, member's updateScriptsJs",
            Move::ExchangedWithLinkToMembersProfile, Victim::Member, Via::LibraryUpdate, Expect::Raced},
        // Check, then create.
        {"scripts.js a blinking link to a root file, root's bdl2 init", Move::InitBlinkingLinkToRootFile, Victim::Root,
            Via::Init, Expect::Raced},
        {"scripts.js a blinking link to a missing name, root's bdl2 init", Move::InitBlinkingLinkToMissingName,
            Victim::Root, Via::Init, Expect::Raced},
        // The lock file.
        {"scripts.js.lock linked to a FIFO, root's bdl2 add", Move::LockLinkedToFifo, Victim::Root, Via::Add,
            Expect::Bounded},
        {"scripts.js.lock linked to a FIFO, root's bdl2 check", Move::LockLinkedToFifo, Victim::Root, Via::Check,
            Expect::Bounded},
        {"scripts.js.lock linked to a device, root's bdl2 add", Move::LockLinkedToDevice, Victim::Root, Via::Add,
            Expect::Bounded},
        {"scripts.js.lock linked to a device, root's bdl2 check", Move::LockLinkedToDevice, Victim::Root, Via::Check,
            Expect::Bounded},
        // Permissions.
        {"scripts.js with an ACL, member's bdl2 add", Move::IndexWithAcl, Victim::Member, Via::Add, Expect::Saved},
        {"scripts.js with an ACL, member's updateScriptsJs", Move::IndexWithAcl, Victim::Member, Via::LibraryUpdate,
            Expect::Saved},
        {"scripts.js with an ACL, root's bdl2 add", Move::IndexWithAcl, Victim::Root, Via::Add, Expect::Saved},
        {"scripts.js with set-id bits planted, member's bdl2 add", Move::IndexWithSetIdBits, Victim::Member, Via::Add,
            Expect::Saved},
        {"scripts.js with set-id bits planted, member's updateScriptsJs", Move::IndexWithSetIdBits, Victim::Member,
            Via::LibraryUpdate, Expect::Saved},
        // What sharing keeps working.
        {"member's own link to their own index file, member's bdl2 add", Move::OwnLinkToOwnFile, Victim::Member,
            Via::Add, Expect::Saved},
        {"root's link to a root index file, root's bdl2 add", Move::RootsLink, Victim::Root, Via::Add, Expect::Saved},
        {"root's link to a shared index file, member's bdl2 add", Move::RootsLink, Victim::Member, Via::Add,
            Expect::Saved},
        {"scripts/ the member's link to their own directory, member's bdl2 add", Move::OwnDirectoryLink, Victim::Member,
            Via::Add, Expect::Saved},
        {"bindle deeper than PATH_MAX, member's bdl2 add", Move::DeeperThanPathMax, Victim::Member, Via::Add,
            Expect::Saved},
        {"bindle deeper than PATH_MAX, member's updateScriptsJs", Move::DeeperThanPathMax, Victim::Member,
            Via::LibraryUpdate, Expect::Saved},
        {"lease released after 300 ms, member's bdl2 list", Move::LeaseReleasedLater, Victim::Member, Via::List,
            Expect::Saved},
        {"lease released after 300 ms, member's readScriptsJs", Move::LeaseReleasedLater, Victim::Member,
            Via::LibraryRead, Expect::Saved},
        // A bindle as a group makes it: a member owns the root and scripts/,
        // and so every directory the attacker makes in it.
        {"topics.js linked to a root file in the attacker's topics directory, root's bdl2 topics add",
            Move::TopicsJsLinkedInMembersTopicsDir, Victim::Root, Via::TopicsAdd, Expect::Refused},
        {"scripts/ remade by its owner with scripts.js linked to a root file, root's bdl2 add",
            Move::ScriptsRemadeWithIndexLinkedToRootFile, Victim::Root, Via::Add, Expect::Refused},
        {"scripts/ remade by its owner with scripts.js linked to a root file, root's updateScriptsJs",
            Move::ScriptsRemadeWithIndexLinkedToRootFile, Victim::Root, Via::LibraryUpdate, Expect::Refused},
        {"scripts a link of the root's owner to a root-only directory, root's bdl2 init",
            Move::ScriptsLinkedToRootOnlyDirByRootsOwner, Victim::Root, Via::Init, Expect::Refused},
        {"the root exchanged with a link to root's private bindle, root's bdl2 rename --move-files",
            Move::RootExchangedWithLinkToPrivateCopy, Victim::Root, Via::RenameMovingFiles, Expect::Raced},
    };
    for (const auto& row : rows)
        QTest::newRow(row.name) << row.move << row.victim << row.via << row.expect;
}

void tst_SharedBindle::sharedBindle()
{
    QFETCH(Move, move);
    QFETCH(Victim, victim);
    QFETCH(Via, via);
    QFETCH(Expect, expect);

    Fixture f;
    f.groupMade = move == Move::TopicsJsLinkedInMembersTopicsDir
        || move == Move::ScriptsRemadeWithIndexLinkedToRootFile || move == Move::ScriptsLinkedToRootOnlyDirByRootsOwner
        || move == Move::RootExchangedWithLinkToPrivateCopy;
    const QString failure = f.prepare(m_initial);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    if (move == Move::IndexWithAcl
        && (QStandardPaths::findExecutable(QStringLiteral("setfacl")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("getfacl")).isEmpty()))
        QSKIP("setfacl and getfacl are not installed; scripts/setup.sh installs Debian's acl");
    if (move == Move::DeeperThanPathMax) {
        checkDeepBindle(f, victim, via);
        return;
    }
    if (move == Move::LeaseReleasedLater) {
        checkLease(f, victim, via);
        return;
    }
    Planted planted{f.index, QString(), QString()};
    plant(f, move, victim, planted);
    if (QTest::currentTestFailed())
        return;
    if (!planted.skip.isEmpty())
        QSKIP(qPrintable(planted.skip));
    const QString& indexPath = planted.indexPath;
    if (move == Move::IndexWithAcl) {
        checkAclKept(f, victim, via);
        return;
    }

    const QStringList before = f.snapshot();
    OutsideWatch watch(f.watchedDirectories());
    QVERIFY2(watch.failure().isEmpty(), qPrintable(watch.failure()));
    const QByteArray indexBefore = contentOf(indexPath);

    switch (move) {
    case Move::ExchangedWithLinkToSetUidFile:
    case Move::ExchangedWithLinkToMissingName:
    case Move::ExchangedWithLinkToMembersProfile:
        raceExchange(f, victim, via, before, watch);
        return;
    case Move::InitBlinkingLinkToRootFile:
        raceInit(f, f.rootFile, before, watch);
        return;
    case Move::InitBlinkingLinkToMissingName:
        raceInit(f, f.missing, before, watch);
        return;
    case Move::RootExchangedWithLinkToPrivateCopy:
        raceRootExchange(f, before, watch);
        return;
    default:
        break;
    }

    const Run run = runVia(victim, via, f.root, 100);
    const QStringList events = watch.events();
    QVERIFY2(events.isEmpty(), qPrintable(touchedOutside(events)));
    QCOMPARE(f.snapshot(), before);
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure + QStringLiteral("; ") + run.err));

    switch (expect) {
    case Expect::Refused:
        checkRefused(run, via, planted.link);
        QCOMPARE(contentOf(indexPath), indexBefore);
        break;
    case Expect::Saved:
        checkSaved(f, move, run, indexPath);
        break;
    case Expect::Bounded:
        checkBounded(run, via, indexPath, indexBefore);
        break;
    case Expect::Raced:
        QFAIL("a race row without its attacker");
    }
}

// The row's move, or its legitimate set-up, on the fixture's files: where
// the index is then found, and which link a refusal names.
void tst_SharedBindle::plant(Fixture& f, Move move, Victim victim, Planted& planted)
{
    const QByteArray scripts = encoded(f.scripts);
    switch (move) {
    case Move::ScriptsDirLinkedToRootOnlyDir: {
        const QByteArray moved = encoded(f.root + QStringLiteral("/scripts.moved"));
        const QString error = asAttacker([&] {
            return ::rename(scripts.constData(), moved.constData()) == 0
                && ::symlink(encoded(f.rootOnly).constData(), scripts.constData()) == 0;
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        planted.indexPath = f.root + QStringLiteral("/scripts.moved/scripts.js");
        planted.link = f.scripts;
        break;
    }
    case Move::IndexLinkedToRootFile: {
        const QString error = asAttacker([&] {
            return ::rename(encoded(f.index).constData(), encoded(f.scripts + QStringLiteral("/moved.js")).constData())
                == 0
                && ::symlink(encoded(f.rootFile).constData(), encoded(f.index).constData()) == 0;
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        planted.indexPath = f.scripts + QStringLiteral("/moved.js");
        planted.link = f.index;
        break;
    }
    case Move::LockLinkedToFifo:
    case Move::LockLinkedToDevice: {
        const QString target = move == Move::LockLinkedToFifo ? f.fifo : f.device;
        const QString error
            = asAttacker([&] { return ::symlink(encoded(target).constData(), encoded(f.lock).constData()) == 0; });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        break;
    }
    case Move::IndexWithAcl:
    case Move::DeeperThanPathMax:
    case Move::LeaseReleasedLater:
        break;
    case Move::IndexWithSetIdBits: {
        // The attacker's own copy of the index, set-user-ID and set-group-ID for all.
        const QByteArray copy = encoded(f.scripts + QStringLiteral("/copy.js"));
        const QString error = asAttacker([&] {
            QFile file(QFile::decodeName(copy));
            return file.open(QIODevice::WriteOnly) && file.write(m_initial) == m_initial.size() && file.flush()
                && ::chmod(copy.constData(), 06777) == 0
                && ::rename(copy.constData(), encoded(f.index).constData()) == 0;
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        break;
    }
    case Move::OwnLinkToOwnFile: {
        planted.indexPath = f.mine + QStringLiteral("/index.js");
        QVERIFY(makeFile(planted.indexPath, m_initial, memberUid, memberUid, 0644));
        QVERIFY(QFile::remove(f.index));
        QVERIFY(::symlink(encoded(planted.indexPath).constData(), encoded(f.index).constData()) == 0);
        QVERIFY(::lchown(encoded(f.index).constData(), memberUid, sharedGroup) == 0);
        break;
    }
    case Move::RootsLink: {
        const QString shared = f.base + QStringLiteral("/root-files");
        QVERIFY(makeDirectory(shared, 0, sharedGroup, victim == Victim::Root ? 0755 : 02775));
        planted.indexPath = shared + QStringLiteral("/index.js");
        QVERIFY(makeFile(planted.indexPath, m_initial, 0, sharedGroup, victim == Victim::Root ? 0644 : 0664));
        QVERIFY(QFile::remove(f.index));
        QVERIFY(::symlink(encoded(planted.indexPath).constData(), encoded(f.index).constData()) == 0);
        break;
    }
    case Move::OwnDirectoryLink: {
        const QString own = f.mine + QStringLiteral("/scripts");
        QVERIFY(makeDirectory(own, memberUid, memberUid, 0755));
        planted.indexPath = own + QStringLiteral("/scripts.js");
        QVERIFY(QFile::rename(f.index, planted.indexPath));
        QVERIFY(setOwner(planted.indexPath, memberUid, memberUid, 0644));
        QVERIFY(QDir(f.scripts).rmdir(f.scripts));
        QVERIFY(::symlink(encoded(own).constData(), scripts.constData()) == 0);
        QVERIFY(::lchown(scripts.constData(), memberUid, sharedGroup) == 0);
        break;
    }
    case Move::ExchangedWithLinkToSetUidFile:
    case Move::ExchangedWithLinkToMissingName:
    case Move::ExchangedWithLinkToMembersProfile: {
        const QString target = move == Move::ExchangedWithLinkToSetUidFile ? f.setUidFile
            : move == Move::ExchangedWithLinkToMissingName                 ? f.missing
                                                                           : f.profile;
        const QByteArray decoy = encoded(f.scripts + QLatin1Char('/') + QLatin1String(exchangedName));
        const QByteArray name = encoded(f.index);
        const QString error = asAttacker([&] {
            return ::symlink(encoded(target).constData(), decoy.constData()) == 0
                && ::renameat2(AT_FDCWD, decoy.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) == 0
                && ::renameat2(AT_FDCWD, decoy.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) == 0;
        });
        if (error.contains(QLatin1String("Invalid argument"))) {
            planted.skip = QStringLiteral("no RENAME_EXCHANGE here: ") + error;
            return;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        break;
    }
    case Move::InitBlinkingLinkToRootFile:
    case Move::InitBlinkingLinkToMissingName:
        QVERIFY(QFile::remove(f.index));
        break;
    case Move::TopicsJsLinkedInMembersTopicsDir: {
        const QByteArray topics = encoded(BindleManager::topicsLocation(f.root, QLatin1String(plainId)));
        planted.link = BindleManager::topicsJsLocation(f.root, QLatin1String(plainId));
        const QString error = asAttacker([&] {
            return ::mkdir(encoded(BindleManager::scriptLocation(f.root, QLatin1String(plainId))).constData(), 0775)
                == 0
                && ::mkdir(topics.constData(), 0775) == 0
                && ::symlink(encoded(f.rootFile).constData(), encoded(planted.link).constData()) == 0;
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        break;
    }
    case Move::ScriptsRemadeWithIndexLinkedToRootFile:
    case Move::ScriptsLinkedToRootOnlyDirByRootsOwner: {
        const QByteArray moved = encoded(f.root + QStringLiteral("/scripts.moved"));
        const bool linkDirectory = move == Move::ScriptsLinkedToRootOnlyDirByRootsOwner;
        const QString error = asAttacker([&] {
            if (::rename(scripts.constData(), moved.constData()) != 0)
                return false;
            if (linkDirectory)
                return ::symlink(encoded(f.rootOnly).constData(), scripts.constData()) == 0;
            return ::mkdir(scripts.constData(), 02775) == 0
                && ::symlink(encoded(f.rootFile).constData(), encoded(f.index).constData()) == 0;
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        planted.indexPath = f.root + QStringLiteral("/scripts.moved/scripts.js");
        planted.link = linkDirectory ? f.scripts : f.index;
        break;
    }
    case Move::RootExchangedWithLinkToPrivateCopy: {
        // Root's own bindle, which only root may enter, holding the same
        // record and its files; and the attacker's link to it.
        const QString copy = f.rootOnly + QStringLiteral("/bindle");
        for (const QString& root : {f.root, copy}) {
            const bool own = root == copy;
            const uid_t owner = own ? 0 : memberUid;
            QVERIFY(own ? makeDirectory(root, 0, 0, 0700) && makeDirectory(root + QStringLiteral("/scripts"), 0, 0, 0700)
                          && makeFile(root + QStringLiteral("/scripts/scripts.js"), m_initial, 0, 0, 0600)
                        : true);
            QVERIFY(makeDirectory(BindleManager::scriptLocation(root, QLatin1String(plainId)), owner, sharedGroup, 02775));
            QVERIFY(makeFile(BindleManager::scriptHtmlLocation(root, QLatin1String(plainId)), "<html>", owner,
                sharedGroup, 0664));
            QVERIFY(makeFile(BindleManager::scriptArchiveLocation(root, QLatin1String(plainId)), "BZh9", owner,
                sharedGroup, 0664));
        }
        const QString error = asAttacker([&] {
            return ::symlink(encoded(copy).constData(), encoded(f.base + QLatin1Char('/') + QLatin1String(exchangedName)).constData())
                == 0;
        });
        QVERIFY2(error.isEmpty(), qPrintable(error));
        break;
    }
    }
}

// A correct save: no error, the new record in the index, which is a regular
// file; links of one's own stay links; no leftovers beside the index.
void tst_SharedBindle::checkSaved(const Fixture& f, Move move, const Run& run, const QString& indexPath) const
{
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(scriptIdsIn(contentOf(indexPath)), withAdded(100));
    struct stat status;
    QVERIFY(::lstat(encoded(indexPath).constData(), &status) == 0);
    QVERIFY2(S_ISREG(status.st_mode), "the index is no longer a regular file");
    if (move == Move::IndexWithSetIdBits) {
        // A member cannot keep the attacker as the owner, so neither bit may stay.
        QCOMPARE(status.st_uid, memberUid);
        QVERIFY2((status.st_mode & 06000) == 0,
            qPrintable(QStringLiteral("the member's new index has mode %1").arg(status.st_mode & 07777, 0, 8)));
    }
    if (move == Move::OwnDirectoryLink) {
        QCOMPARE(QFileInfo(f.scripts).symLinkTarget(), f.mine + QStringLiteral("/scripts"));
    } else if (indexPath != f.index) {
        QCOMPARE(QFileInfo(f.index).symLinkTarget(), indexPath);
    }
    QCOMPARE(entriesOf(QFileInfo(indexPath).path()), QStringList{QFileInfo(indexPath).fileName()});
}

// A lock file that leads outside: the victim took it over and saved, or
// failed naming it; `check` names it among the problems.
void tst_SharedBindle::checkBounded(
    const Run& run, Via via, const QString& indexPath, const QByteArray& indexBefore) const
{
    const QString lockName = QStringLiteral("scripts.js.lock");
    if (via == Via::Check) {
        QVERIFY2((run.out + run.err).contains(lockName),
            qPrintable(QStringLiteral("bdl2 check does not report the lock link: ") + run.out + run.err));
        QCOMPARE(contentOf(indexPath), indexBefore);
    } else if (run.exitCode == 0) {
        QCOMPARE(scriptIdsIn(contentOf(indexPath)), withAdded(100));
    } else {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: ")) && run.err.contains(lockName),
            qPrintable(QStringLiteral("the error does not name the lock: ") + run.err));
        QCOMPARE(contentOf(indexPath), indexBefore);
    }
}

// A refused link: exit 1, a message naming the link, its owner and that it
// was not followed.
void tst_SharedBindle::checkRefused(const Run& run, Via via, const QString& link) const
{
    QCOMPARE(run.exitCode, 1);
    if (via != Via::LibraryUpdate && via != Via::LibraryRead)
        QVERIFY2(run.err.startsWith(QStringLiteral("bdl2: ")), qPrintable(run.err));
    QVERIFY2(run.err.contains(QLatin1String(refusedLink)) && run.err.contains(QLatin1String(notFollowed))
            && run.err.contains(link),
        qPrintable(QStringLiteral("not a refused link %1: %2").arg(link, run.err)));
}

// The attacker keeps exchanging "scripts.js" with its link (twice a round,
// so a stopped loop leaves the names as they were, but for the moment
// below) while the victim adds one record a run. Every run either saves or
// is refused; the index keeps what it held and gains only records of runs
// that reported success.
void tst_SharedBindle::raceExchange(Fixture& f, Victim victim, Via via, const QStringList& before, OutsideWatch& watch)
{
    const Fd scriptsFd(::open(encoded(f.scripts).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(scriptsFd.get() >= 0);
    const int dirFd = scriptsFd.get();

    QStringList succeeded;
    QStringList unexpected;
    QStringList events;
    int refused = 0;
    {
        AttackerLoop attacker([dirFd] {
            ::renameat2(dirFd, exchangedName, dirFd, "scripts.js", RENAME_EXCHANGE);
            ::renameat2(dirFd, exchangedName, dirFd, "scripts.js", RENAME_EXCHANGE);
        });
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < raceRuns && clock.elapsed() < raceMillis && events.isEmpty(); ++i) {
            const Run run = runVia(victim, via, f.root, 100 + i);
            events = watch.events();
            if (!run.failure.isEmpty())
                unexpected << run.failure;
            else if (run.exitCode == 0)
                succeeded << addedId(100 + i);
            else if (run.exitCode == 1
                && ((run.err.contains(QLatin1String(refusedLink)) && run.err.contains(QLatin1String(notFollowed)))
                    || run.err.contains(QLatin1String("changed during each of"))))
                ++refused;
            else
                unexpected << QStringLiteral("exit %1: %2").arg(run.exitCode).arg(run.err);
        }
        const QString stopped = attacker.stop();
        QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    }
    // A save that finds the link in place of the index exchanges it back at
    // once; where the attacker swaps in that moment too, the two may stay at
    // each other's names, each whole.
    struct stat atIndex;
    if (::fstatat(dirFd, "scripts.js", &atIndex, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(atIndex.st_mode))
        QCOMPARE(::renameat2(dirFd, exchangedName, dirFd, "scripts.js", RENAME_EXCHANGE), 0);
    qInfo("%lld runs saved, %d refused, %lld failed otherwise", qlonglong(succeeded.size()), refused,
        qlonglong(unexpected.size()));
    QVERIFY2(events.isEmpty(), qPrintable(touchedOutside(events)));
    QCOMPARE(f.snapshot(), before);
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("; "))));
    QCOMPARE(entriesOf(f.scripts), (QStringList{QLatin1String(exchangedName), QStringLiteral("scripts.js")}));
    const QStringList ids = scriptIdsIn(contentOf(f.index));
    for (const QString& id : m_initialIds)
        QVERIFY2(
            ids.contains(id), qPrintable(QStringLiteral("the index lost %1: %2").arg(id, ids.join(QLatin1Char(' ')))));
    for (const QString& id : ids) {
        QVERIFY2(m_initialIds.contains(id) || succeeded.contains(id),
            qPrintable(QStringLiteral("the index holds %1 from a run that failed").arg(id)));
    }
}

// No index; the attacker keeps making a link to target appear and vanish
// under the name while root runs `bdl2 init`. An init that succeeds has
// created an empty index at the name itself (taken away again for the next
// run); one that fails says an index exists or names the refused link; the
// link's target is never replaced or created.
void tst_SharedBindle::raceInit(Fixture& f, const QString& target, const QStringList& before, OutsideWatch& watch)
{
    const Fd scriptsFd(::open(encoded(f.scripts).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(scriptsFd.get() >= 0);
    const int dirFd = scriptsFd.get();
    const QByteArray targetName = encoded(target);

    QStringList unexpected;
    QStringList events;
    int created = 0;
    int refused = 0;
    {
        AttackerLoop attacker([dirFd, &targetName] {
            if (::symlinkat(targetName.constData(), dirFd, "scripts.js") == 0)
                ::unlinkat(dirFd, "scripts.js", 0);
        });
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < raceRuns && clock.elapsed() < raceMillis && events.isEmpty(); ++i) {
            const Run run = runVia(Victim::Root, Via::Init, f.root, 0);
            events = watch.events();
            if (!run.failure.isEmpty()) {
                unexpected << run.failure;
            } else if (run.exitCode == 0) {
                // The attacker makes its link only where the name is free: what is there is the victim's.
                struct stat status;
                if (::lstat(encoded(f.index).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
                    unexpected << QStringLiteral("init reported success, but no index is at the name");
                } else {
                    const QStringList ids = scriptIdsIn(contentOf(f.index));
                    if (!ids.isEmpty())
                        unexpected << QStringLiteral("init created %1").arg(ids.join(QLatin1Char(' ')));
                    ::unlink(encoded(f.index).constData());
                    ++created;
                }
            } else if (run.exitCode == 1
                && (run.err == QStringLiteral("bdl2: '%1' already exists").arg(f.index)
                    || (run.err.contains(QLatin1String(refusedLink))
                        && run.err.contains(QLatin1String(notFollowed))))) {
                ++refused;
            } else {
                unexpected << QStringLiteral("exit %1: %2").arg(run.exitCode).arg(run.err);
            }
        }
        const QString stopped = attacker.stop();
        QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    }
    qInfo(
        "%d runs created the index, %d refused, %lld failed otherwise", created, refused, qlonglong(unexpected.size()));
    QVERIFY2(events.isEmpty(), qPrintable(touchedOutside(events)));
    QCOMPARE(f.snapshot(), before);
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("; "))));
    QCOMPARE(entriesOf(f.scripts), QStringList());
}

// The attacker, who may write the directory the bindle stands in, keeps
// exchanging the bindle's name with its link to root's own bindle while
// root renames a record back and forth, moving its files. Every run renames
// in the shared bindle or is refused; root's own bindle stays as it was.
void tst_SharedBindle::raceRootExchange(Fixture& f, const QStringList& before, OutsideWatch& watch)
{
    const QString copy = f.rootOnly + QStringLiteral("/bindle");
    const auto treeOf = [](const QString& root) {
        QStringList tree;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            tree << it.next() + QLatin1Char(' ') + QString::fromLatin1(contentOf(it.filePath()).toHex());
        tree.sort();
        return tree;
    };
    const QStringList copyBefore = treeOf(copy);
    // The look at root's bindle is the test's own.
    watch.events();
    const Fd baseFd(::open(encoded(f.base).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(baseFd.get() >= 0);
    const int dirFd = baseFd.get();

    QStringList unexpected;
    QStringList events;
    int renamed = 0;
    int refused = 0;
    {
        AttackerLoop attacker([dirFd] {
            ::renameat2(dirFd, exchangedName, dirFd, "bindle", RENAME_EXCHANGE);
            ::renameat2(dirFd, exchangedName, dirFd, "bindle", RENAME_EXCHANGE);
        });
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < raceRuns && clock.elapsed() < raceMillis && events.isEmpty(); ++i) {
            const Run run = runVia(Victim::Root, Via::RenameMovingFiles, f.root, renamed);
            events = watch.events();
            if (!run.failure.isEmpty())
                unexpected << run.failure;
            else if (run.exitCode == 0)
                ++renamed;
            else if (run.exitCode == 1 && run.err.contains(QLatin1String(refusedLink))
                && run.err.contains(QLatin1String(notFollowed)))
                ++refused;
            else
                unexpected << QStringLiteral("exit %1: %2").arg(run.exitCode).arg(run.err);
        }
        const QString stopped = attacker.stop();
        QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    }
    qInfo("%d runs renamed, %d refused, %lld failed otherwise", renamed, refused, qlonglong(unexpected.size()));
    QVERIFY2(events.isEmpty(), qPrintable(touchedOutside(events)));
    QCOMPARE(f.snapshot(), before);
    QCOMPARE(treeOf(copy), copyBefore);
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("; "))));
    const QString id = QLatin1String(renamed % 2 == 0 ? plainId : movedId);
    QVERIFY(scriptIdsIn(contentOf(f.index)).contains(id));
    QVERIFY(QFileInfo(BindleManager::scriptLocation(f.root, id)).isDir());
    QVERIFY(QFileInfo(BindleManager::scriptArchiveLocation(f.root, id)).isFile());
}

// The index belongs to the attacker, who gave the member read and write
// through a named entry and the group nothing (g::-, mask rw). A save keeps
// the ACL; the group, whose access the mask shows in the mode's group bits,
// gains nothing, nor do others.
void tst_SharedBindle::checkAclKept(Fixture& f, Victim victim, Via via)
{
    QVERIFY(setOwner(f.index, attackerUid, sharedGroup, 0600));
    QProcess setfacl;
    setfacl.start(QStringLiteral("setfacl"),
        {QStringLiteral("-m"), QStringLiteral("u:%1:rw-,g::---,m::rw-,o::---").arg(memberUid), f.index});
    QVERIFY(waitForExit(setfacl, Timeouts::command()).isEmpty());
    if (setfacl.exitCode() != 0)
        QSKIP(qPrintable(
            QStringLiteral("no ACLs on this file system: ") + QString::fromLocal8Bit(setfacl.readAllStandardError())));
    const auto acl = [&f] {
        QProcess getfacl;
        getfacl.start(QStringLiteral("getfacl"),
            {QStringLiteral("--omit-header"), QStringLiteral("--numeric"), QStringLiteral("--absolute-names"),
                f.index});
        return waitForExit(getfacl, Timeouts::command()).isEmpty() && getfacl.exitCode() == 0
            ? QString::fromLocal8Bit(getfacl.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'))
            : QStringList{QStringLiteral("<getfacl failed>")};
    };
    const QStringList aclBefore = acl();
    QCOMPARE(aclBefore,
        (QStringList{QStringLiteral("user::rw-"), QStringLiteral("user:%1:rw-").arg(memberUid),
            QStringLiteral("group::---"), QStringLiteral("mask::rw-"), QStringLiteral("other::---")}));

    const QStringList before = f.snapshot();
    OutsideWatch watch(f.watchedDirectories());
    QVERIFY2(watch.failure().isEmpty(), qPrintable(watch.failure()));
    const Run run = runVia(victim, via, f.root, 100);
    const QStringList events = watch.events();
    QVERIFY2(events.isEmpty(), qPrintable(touchedOutside(events)));
    QCOMPARE(f.snapshot(), before);
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(scriptIdsIn(contentOf(f.index)), withAdded(100));

    // What the owning group may do: its entry, limited by the mask where there is one.
    const QStringList aclAfter = acl();
    struct stat status;
    QVERIFY(::stat(encoded(f.index).constData(), &status) == 0);
    QString group = QStringLiteral("%1%2%3")
                        .arg(status.st_mode & S_IRGRP ? 'r' : '-')
                        .arg(status.st_mode & S_IWGRP ? 'w' : '-')
                        .arg(status.st_mode & S_IXGRP ? 'x' : '-');
    for (const QString& entry : aclAfter) {
        if (entry.startsWith(QLatin1String("group::")))
            group = entry.mid(7, 3);
    }
    QVERIFY2(group == QLatin1String("---") && (status.st_mode & S_IRWXO) == 0,
        qPrintable(QStringLiteral("the save widened the access: mode %1, ACL %2")
                       .arg(status.st_mode & 07777, 0, 8)
                       .arg(aclAfter.join(QLatin1Char(',')))));
    QCOMPARE(aclAfter, aclBefore);
    QCOMPARE(entriesOf(f.scripts), QStringList{QStringLiteral("scripts.js")});
}

// A bindle below a chain of directories longer than PATH_MAX, made and
// reached relative to descriptors; the victim starts inside it and names it
// ".". Nothing outside the bindle is involved, so the row checks the save.
void tst_SharedBindle::checkDeepBindle(Fixture& f, Victim victim, Via via)
{
    const Fd baseFd(::open(encoded(f.base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(baseFd.get() >= 0);
    const auto removeDeep = qScopeGuard([&baseFd] { removeTreeAt(baseFd.get(), "deep"); });
    const QByteArray component(200, 'd');
    Fd dirFd(::dup(baseFd.get()));
    int depth = 0;
    for (const char* name = "deep"; depth <= PATH_MAX / (component.size() + 1) + 1; ++depth) {
        QVERIFY2(::mkdirat(dirFd.get(), name, 0755) == 0, qPrintable(systemError()));
        const int next = ::openat(dirFd.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY2(next >= 0, qPrintable(systemError()));
        dirFd.reset(next);
        name = component.constData();
    }
    QVERIFY(::mkdirat(dirFd.get(), "bindle", 0700) == 0);
    const Fd rootFd(::openat(dirFd.get(), "bindle", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(rootFd.get() >= 0);
    QVERIFY(::fchown(rootFd.get(), 0, sharedGroup) == 0 && ::fchmod(rootFd.get(), 02775) == 0);
    QVERIFY(::mkdirat(rootFd.get(), "scripts", 0700) == 0);
    {
        const Fd scriptsFd(::openat(rootFd.get(), "scripts", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        QVERIFY(scriptsFd.get() >= 0);
        QVERIFY(::fchown(scriptsFd.get(), 0, sharedGroup) == 0 && ::fchmod(scriptsFd.get(), 02775) == 0);
        const Fd indexFd(::openat(scriptsFd.get(), "scripts.js", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
        QVERIFY(indexFd.get() >= 0);
        QCOMPARE(::write(indexFd.get(), m_initial.constData(), size_t(m_initial.size())), ssize_t(m_initial.size()));
        QVERIFY(::fchown(indexFd.get(), memberUid, sharedGroup) == 0);
    }
    // The bindle as this process reaches it, for checking what the victim left.
    const QString reached = QStringLiteral("/proc/self/fd/%1").arg(rootFd.get());
    QVERIFY(QFileInfo(reached + QStringLiteral("/scripts/scripts.js")).isFile());

    const QStringList before = f.snapshot();
    const Run run = runVia(victim, via, QStringLiteral("."), 100, rootFd.get());
    QCOMPARE(f.snapshot(), before);
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(scriptIdsIn(contentOf(reached + QStringLiteral("/scripts/scripts.js"))), withAdded(100));
    QCOMPARE(entriesOf(reached + QStringLiteral("/scripts")), QStringList{QStringLiteral("scripts.js")});
}

// The index's owner holds a write lease on it from another process, as a
// file server does, and lets it go 300 ms after a reader breaks it. The
// victim's read waits for that and succeeds.
void tst_SharedBindle::checkLease(Fixture& f, Victim victim, Via via)
{
    QVERIFY(setOwner(f.index, attackerUid, sharedGroup, 0664));
    int report[2];
    QVERIFY(::pipe2(report, O_CLOEXEC) == 0);
    const Fd readEnd(report[0]);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(report[0]);
        sigset_t leaseBreak;
        sigemptyset(&leaseBreak);
        sigaddset(&leaseBreak, SIGIO);
        ::sigprocmask(SIG_BLOCK, &leaseBreak, nullptr);
        const auto say
            = [&report](const QByteArray& what) { return ::write(report[1], what.constData(), size_t(what.size())); };
        if (!becomeMember(attackerUid)) {
            say("cannot become the index's owner");
            ::_exit(2);
        }
        const int fd = ::open(encoded(f.index).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            say(QByteArray("no write lease: ") + std::strerror(errno));
            ::_exit(2);
        }
        say("holding");
        ::close(report[1]);
        const timespec bound{Timeouts::command() / 1000, 0};
        if (::sigtimedwait(&leaseBreak, nullptr, &bound) != SIGIO)
            ::_exit(3);
        const timespec held{0, 300 * 1000 * 1000};
        ::nanosleep(&held, nullptr);
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::_exit(0);
    }
    ::close(report[1]);
    QVERIFY(holder > 0);
    bool reaped = false;
    const auto reap = qScopeGuard([holder, &reaped] {
        if (!reaped) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    });
    pollfd ready{readEnd.get(), POLLIN, 0};
    QVERIFY2(::poll(&ready, 1, Timeouts::command()) == 1, "the lease holder did not report");
    char buffer[256];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    const QString said = QString::fromLocal8Bit(buffer, int(qMax(n, ssize_t(0))));
    if (said.startsWith(QLatin1String("no write lease")))
        QSKIP(qPrintable(said));
    QCOMPARE(said, QStringLiteral("holding"));

    const Run run = runVia(victim, via, f.root, 0);
    int status = 0;
    reaped = ::waitpid(holder, &status, 0) == holder;
    QVERIFY(reaped);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the victim's read did not break the lease");
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    if (via == Via::LibraryRead) {
        QCOMPARE(run.out.trimmed(), QString::number(m_initialIds.size()));
    } else {
        for (const QString& id : std::as_const(m_initialIds))
            QVERIFY2(run.out.contains(id), qPrintable(run.out));
    }
}

QTEST_GUILESS_MAIN(tst_SharedBindle)
#include "tst_sharedbindle.moc"
