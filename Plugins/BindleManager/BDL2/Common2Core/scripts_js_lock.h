/// @file
/// The writer lock of a bindle's scripts index, for writers that share a
/// bindle: processes on this host, and hosts that reach the bindle through a
/// network file system.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace BindleManager {

/// The writer lock of the bindle at `root`: "scripts.js.lock" beside the
/// index, in the scripts directory.
BDL2COMMONCORE_EXPORT QString scriptsJsLockLocation(const QString& root);

/// The guard of a bindle's writer lock ("scripts.js.lock.guard", beside the
/// lock file), where this process's writers cannot use it: a regular file
/// they may not open for writing, or one with a name outside the bindle (a
/// hard link), which no writer writes into. Its entry judged in the scripts
/// directory as the lock opens it, never through a link.
struct BDL2COMMONCORE_EXPORT ScriptsJsLockGuardRefusal
{
    /// The guard's path.
    QString path;
    /// Its owner's user id.
    uint owner = 0;
    /// Its permission bits.
    uint mode = 0;
    /// Why writers cannot use it: the open's error ("Permission denied"), or
    /// "it has N names (a hard link), and no writer writes into such a file".
    QString reason;
};

/// The guard of the bindle at root where this process's writers cannot use
/// it; nothing where they can, where there is none, or where something other
/// than a regular file stands in its place. Never creates, never waits.
/// @throws std::bad_alloc only.
BDL2COMMONCORE_EXPORT std::optional<ScriptsJsLockGuardRefusal> scriptsJsLockGuardRefusal(const QString& root);

/// The holder of a scripts index lock, as its lock file records it.
struct BDL2COMMONCORE_EXPORT ScriptsJsLockHolder
{
    /// Process id on the holder's host.
    qint64 pid = 0;
    /// Host name of the holder.
    QString hostName;
    /// Program name of the holder.
    QString appName;
    /// The lock was taken on this host (same machine id, or same host name).
    bool sameHost = true;
    /// False where the holder is known to be gone: nobody holds the lock
    /// file's kernel lock (on a FUSE file system, a kernel lock of another
    /// host's holder whose lease ran out does not count, unless the lock
    /// file says its holder is at its commit), and it is either a process of this host that no
    /// longer runs (or whose id another program or a later process took, or
    /// a lock from before the last boot), or a lock from another host whose
    /// lease ran out (ScriptsJsLock::leaseExpiry without renewal; for a lock
    /// file without a lease, ScriptsJsLock::staleAge since it was written),
    /// or one that cannot be read whose time stamp is older than the lease.
    /// The next writer takes such a lock over.
    bool alive = true;
};

/// Thrown when the writer lock could not be taken in time. what() reads
/// "Timed out after <n> s waiting for lock file '<path>', <what blocks>",
/// where what blocks is the holder ("held by process <pid> (<program>) on
/// host '<host>'"), or what keeps the lock file from being taken over.
class BDL2COMMONCORE_EXPORT ScriptsJsLockTimeoutError : public std::runtime_error
{
public:
    /// The error with its message and the holder named in it.
    ScriptsJsLockTimeoutError(const std::string& message, const std::optional<ScriptsJsLockHolder>& holder);
    ~ScriptsJsLockTimeoutError() override;

    /// The holder that the lock file named when the time ran out; nothing
    /// where there was no lock file, or none that could be read.
    const std::optional<ScriptsJsLockHolder>& holder() const noexcept;

private:
    std::optional<ScriptsJsLockHolder> m_holder;
};

/// Thrown when the lock file cannot be created at all: "Unable to create lock
/// file '<path>': <reason>" (a missing scripts directory, one the caller may
/// not write to), and at once, without waiting, where no wait can help:
/// something other than a regular file under the lock's name, or a lock left
/// behind whose guard "scripts.js.lock.guard" this user may not open or is
/// no regular file. Those reasons name the entry's owner and mode.
class BDL2COMMONCORE_EXPORT ScriptsJsLockCreateError : public std::runtime_error
{
public:
    /// The error with its message.
    explicit ScriptsJsLockCreateError(const std::string& message);
    ~ScriptsJsLockCreateError() override;
};

/// Thrown by the locked update where another writer took the lock from this
/// holder (a holder on a file system that does not share kernel locks
/// between hosts, stalled past its lease): "Lost lock file '<path>' to
/// another writer; nothing was saved".
class BDL2COMMONCORE_EXPORT ScriptsJsLockLostError : public std::runtime_error
{
public:
    /// The error with its message.
    explicit ScriptsJsLockLostError(const std::string& message);
    ~ScriptsJsLockLostError() override;
};

/// Exclusive writer lock of a bindle's scripts index, held from construction
/// to destruction. It serialises the writers that take it, across threads,
/// processes and hosts.
///
/// The lock file "scripts.js.lock" is created exclusively and holds the lines
/// QLockFile writes (process id, program, host name, machine id, boot id)
/// and a lease line. While it holds the lock, the holder keeps a kernel lock
/// on the file and renews the lease (the file's time stamp) every
/// renewalPeriod from a thread of its own. Breaking a lock left behind is
/// serialised by a kernel lock on "scripts.js.lock.guard", a file created
/// once beside it and never removed; kernel locks end with their holder's
/// process, never by age. Waiters are served in their order of arrival
/// (tickets drawn from a counter in the guard, never from a clock); a waiter
/// that leaves a free lock untaken when its turn comes (stopped, swapped
/// out) is passed by those behind it after a few tens of milliseconds.
///
/// A lease is judged by whether it moves: another host's lock whose time
/// stamp and content this waiter has seen unchanged for leaseExpiry, by its
/// own monotonic clock, is left behind; the hosts' clocks play no part. A
/// release moves the lock file aside while it still holds it and removes it
/// only where it is its own, so that a holder stalled there never removes
/// the lock of a writer that took over meanwhile. A child forked (without
/// exec) from a process that holds or waits for the lock keeps none of it.
/// For tests, the environment variable BDL2_LOCK_LEASE_MS, read once per
/// process, sets the lease in milliseconds and scales the renewal period and
/// the stale age with it.
///
/// What the lock guarantees, by the file system the bindle lies on:
/// - Local file systems, and network file systems that share kernel locks
///   between hosts (NFS with its lock manager, GlusterFS): a holder that runs
///   is never robbed, however long it holds the lock or stalls; a holder
///   that is gone is taken over at once where it ran on this host, and
///   after at most leaseExpiry where it ran on another. On a FUSE file
///   system (GlusterFS) a host that hangs (stopped, cut off) keeps its
///   kernel locks at the server for as long as its connections stay open,
///   so another host's lock there is also judged by its lease: a holder
///   whose lease does not move for leaseExpiry is taken over, and fails
///   before its commit (ScriptsJsLockLostError) when its host runs again.
///   The exception is a holder at its commit: right before its last check
///   it marks its lock file (a line after the lease line, synced), and
///   while its kernel lock is held such a lock is never taken over, so
///   that a holder stopped between that check and the rename that
///   publishes the index (SIGSTOP, a paused VM) commits once it runs again
///   and nothing is lost. The mark goes with the holder's next renewal
///   after the commit, or with its release. A host whose client hangs with
///   its connections open inside that window blocks the other hosts until
///   it runs again or its connections go.
/// - File systems that do not share kernel locks between hosts (sshfs and
///   other FUSE file systems without lock operations): on one host as above;
///   another host's holder is judged by its lease alone. A holder stalled
///   for longer than leaseExpiry (a paused VM, a hung network) may lose the
///   lock; the locked update then fails before its commit
///   (ScriptsJsLockLostError) and writes nothing.
///
/// A lock file without a lease line (QLockFile's, or any writer's that
/// writes none) from another host is respected until it is staleAge old.
///
/// Readers take no lock: a save replaces the index by a rename, so a reader
/// sees one whole version. ScriptsJsParser itself takes no lock either; the
/// locked update (updateScriptsJs) is how writers share a bindle.
///
/// A thread that holds the lock of a bindle and asks for it again is refused
/// at once with std::runtime_error "this thread already holds the lock of
/// '<path>'". Any thread may release a lock (destroy the object); the one
/// that took it may then take it again.
class BDL2COMMONCORE_EXPORT ScriptsJsLock
{
public:
    /// How long a writer waits for the lock unless told otherwise. The
    /// default arguments of the library spell it as a literal,
    /// std::chrono::milliseconds(30000): naming a static constexpr member
    /// where it is copied defines it in the host's object, and g++ makes that
    /// definition an STB_GNU_UNIQUE symbol, which keeps a plug-in loaded for
    /// good. The same holds for a host's own use of these constants by name.
    static constexpr std::chrono::milliseconds defaultTimeout{30000};
    /// How often a holder renews its lease.
    static constexpr std::chrono::milliseconds renewalPeriod{2000};
    /// Time without renewal after which another host's lock counts as left
    /// behind: a few renewal periods.
    static constexpr std::chrono::milliseconds leaseExpiry{8000};
    /// Age after which another host's lock file without a lease counts as
    /// left behind. Far above the few seconds that the largest index takes
    /// to load and save, and above the clock skew of hosts that share a file
    /// server.
    static constexpr std::chrono::milliseconds staleAge{300000};

    /// Waits up to timeout for the lock of the bindle at root (a negative
    /// timeout waits for ever, zero tries once).
    /// @throws ScriptsJsLockTimeoutError when the time runs out.
    /// @throws ScriptsJsLockCreateError when the lock file cannot be created.
    /// @throws std::runtime_error when this thread holds the lock already.
    explicit ScriptsJsLock(const QString& root, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    /// Releases the lock: removes the lock file where it is still this
    /// holder's (a failed removal is warned about once per process).
    ~ScriptsJsLock();

    ScriptsJsLock(const ScriptsJsLock&) = delete;
    ScriptsJsLock& operator=(const ScriptsJsLock&) = delete;

    /// The lock file.
    QString fileName() const;

    /// The holder recorded in the lock file of the bindle at root, whoever
    /// holds it; nothing where there is no lock file, or something other
    /// than a file under its name. Never waits. Throws nothing but
    /// std::bad_alloc: a lock file that cannot be read, or read whole, is
    /// nothing too.
    static std::optional<ScriptsJsLockHolder> holder(const QString& root);

private:
    friend class ScriptsJsUpdate;
    friend class TopicsJsUpdate;
    friend class ScriptsJsLockAccess;
    class Private;

    // The lock of the bindle at root whose scripts directory is open as
    // scriptsDirectoryFd (any descriptor of it, O_PATH too); it keeps a
    // duplicate of that descriptor for its life.
    Q_DECL_HIDDEN ScriptsJsLock(int scriptsDirectoryFd, const QString& root, std::chrono::milliseconds timeout);

    // Called right before a commit: marks the lock file as at its commit (on
    // a FUSE file system), then throws ScriptsJsLockLostError where the lock
    // file is no longer this holder's.
    Q_DECL_HIDDEN void verifyHeld() const;
    // Called once the commit is done or failed: the mark goes with the next
    // renewal, or with the release.
    Q_DECL_HIDDEN void endCommit() const noexcept;

    std::unique_ptr<Private> d;
};

// The literal of the default arguments is the constant's value.
static_assert(ScriptsJsLock::defaultTimeout == std::chrono::milliseconds(30000));

} // namespace BindleManager
