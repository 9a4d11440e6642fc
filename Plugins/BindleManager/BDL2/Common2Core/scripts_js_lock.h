/// @file
/// The writer lock of a bindle's scripts index, for writers that share a
/// bindle: processes on this host, and hosts that reach the bindle through a
/// network file system.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <chrono>
#include <optional>

namespace BindleManager {

/// The writer lock of the bindle at `root`: "scripts.js.lock" beside the
/// index, in the scripts directory.
BDL2COMMONCORE_EXPORT QString scriptsJsLockLocation(const QString& root);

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
    /// file's native lock, and it is either a process of this host that no
    /// longer runs (or a lock from before the last boot), or a lock from
    /// another host, or one that cannot be read, older than
    /// ScriptsJsLock::staleAge. The next writer takes such a lock over.
    bool alive = true;
};

/// Exclusive writer lock of a bindle's scripts index, held from construction
/// to destruction: a lock file in QLockFile's format. It serialises the
/// writers that take it, across threads, processes and hosts; it relies only
/// on creating a file exclusively, on hard links, and on the host name and
/// machine id written into it, so it works on network file systems too.
///
/// Readers take no lock: a save replaces the index by a rename, so a reader
/// sees one whole version. ScriptsJsParser itself takes no lock either; the
/// update road (updateScriptsJs) is how writers share a bindle.
///
/// A lock left by a process of this host that no longer runs is taken over at
/// once. A lock from another host is respected until it is older than
/// staleAge. A lock whose holder on this host still runs is never broken,
/// whether the holder and the writer that finds its lock reach the bindle by
/// the same path or one by a network mount of the other's directory.
class BDL2COMMONCORE_EXPORT ScriptsJsLock
{
public:
    /// How long a writer waits for the lock unless told otherwise.
    static constexpr std::chrono::milliseconds defaultTimeout{30000};
    /// Age after which another host's lock counts as left behind. Far above
    /// the few seconds that the largest index takes to load and save, and
    /// above the clock skew of hosts that share a file server.
    static constexpr std::chrono::milliseconds staleAge{300000};

    /// Waits up to timeout for the lock of the bindle at root (a negative
    /// timeout waits for ever, zero tries once).
    /// @throws std::runtime_error "Timed out after <n> s waiting for lock file
    ///         '<path>', held by process <pid> (<program>) on host '<host>'"
    ///         when the time runs out, and "Unable to create lock file
    ///         '<path>': <reason>" when it cannot be created (a missing
    ///         scripts directory, one the caller may not write to).
    explicit ScriptsJsLock(const QString& root, std::chrono::milliseconds timeout = defaultTimeout);
    /// Releases the lock: removes the lock file.
    ~ScriptsJsLock();

    ScriptsJsLock(const ScriptsJsLock&) = delete;
    ScriptsJsLock& operator=(const ScriptsJsLock&) = delete;

    /// The lock file.
    QString fileName() const;

    /// The holder recorded in the lock file of the bindle at root, whoever
    /// holds it; nothing where there is no lock file.
    static std::optional<ScriptsJsLockHolder> holder(const QString& root);

private:
    QString m_fileName;
    // What this holder wrote into the lock file, by which it knows its own.
    QByteArray m_content;
    int m_fd = -1;
};

} // namespace BindleManager
