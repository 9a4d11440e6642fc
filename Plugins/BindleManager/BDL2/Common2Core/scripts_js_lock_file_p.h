// The writer lock: the lock file's names and format, how a lock file is read
// and judged, and the kernel locks its holder keeps on it.
#pragma once

#include "scripts_js_lock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#pragma GCC visibility push(hidden)

namespace BindleManager::LockInternals {

inline constexpr char indexName[] = "scripts.js";
inline constexpr char lockName[] = "scripts.js.lock";
// Permanent: a kernel lock on it serialises the writers that take over a
// lock left behind, and byte-range locks on it queue the waiters.
inline constexpr char guardName[] = "scripts.js.lock.guard";
// A lock file left behind, moved aside by the writer that removes it.
inline constexpr char pinPrefix[] = "scripts.js.lock.break-";
// A holder's own lock file, moved aside while it still holds it, so that
// what it removes is its own file whatever took the lock's name meanwhile.
inline constexpr char releasePrefix[] = "scripts.js.lock.release-";
// The line a holder on a FUSE file system adds after its lease line right
// before the last check of a commit, and removes once the commit is done:
// while its kernel lock is held, it is not taken over, whatever its lease
// says. Readers of the format ignore the lines after the lease line.
inline constexpr char commitMarker[] = "commit\n";

// Opens the lock's files: never through a link, never a terminal.
inline constexpr int fileFlags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Errors that say nothing of the lock file, only of this process or host:
// reported as they are, never taken for a lock lost or taken.
bool isResourceError(int error);

QString errorText(int error);

// What a lock file of this library says beyond QLockFile's lines: the lease
// that its holder renews, the holder's own token, and its process's start
// time, which tells it apart from a later process that got the same id.
struct Lease
{
    QByteArray token;
    qint64 startTicks = -1;
};

// An entry named as a lock file, as found.
struct LockFileRecord
{
    // GuardLink: the guard itself under the lock's name (a hard link),
    // nobody's lock whatever kernel locks the queue holds on it.
    enum Kind { Missing, Regular, Symlink, Other, GuardLink };
    Kind kind = Missing;
    // The file's own status where it opened, else the entry's (lstat).
    struct stat status = {};
    // Why it could not be opened, where it could not.
    int openError = 0;
    bool readable = false;
    QByteArray content;
    // A process holds a kernel lock on the file, as every holder (this
    // library's and QLockFile's) does while it runs.
    bool kernelLockHeld = false;
    // The file lies on a FUSE file system. Where one shares kernel locks
    // between hosts (GlusterFS), a client that is stopped or cut off keeps
    // its locks at the server for as long as its connections stay open.
    bool onFuse = false;
    ScriptsJsLockHolder holder;
    QByteArray bootId;
    std::optional<Lease> lease;
    // The holder is at its commit (commitMarker after its lease line).
    bool committing = false;
};

// Reads the entry `name` of the scripts directory. Non-blocking and never
// through a link, so that something other than a file in its place can
// neither hang a reader nor send it elsewhere.
LockFileRecord readLockFile(int dirFd, const char* name);

// The content of the regular file `name` of the scripts directory; nothing
// where there is none, with the error in *error (0 where it is no regular
// file).
std::optional<QByteArray> contentOf(int dirFd, const char* name, int* error = nullptr);

// The same file, unchanged, between two looks.
bool sameFile(const LockFileRecord& a, const LockFileRecord& b);

// Whether the holder that a lock file names may still hold it. leaseRunOut:
// this process has seen the file go unrenewed for the lease.
bool holderAlive(const LockFileRecord& record, bool leaseRunOut);

// Whether the kernel lock on the lock file speaks for its holder: always,
// but for another host's holder on a FUSE file system whose lease ran out
// and which is not at its commit, which is judged by its lease alone.
bool kernelLockCounts(const LockFileRecord& record, bool leaseRunOut);

// What blocks a waiter, for its timeout: the holder, or what the name is.
std::string describe(const LockFileRecord& record);

// What this process writes into a lock file: the lines QLockFile writes and
// the lease line with a token of this lock's own.
QByteArray lockFileContent();

bool writeAll(int fd, const QByteArray& data);

// A whole-file or byte-range OFD lock, owned by the open file description:
// it ends when the description is closed, with its process at the latest.
bool ofdLock(int fd, short type, off_t start, off_t length);

// Gives a lock file or the guard, just created exclusively, the bindle's
// mode (see bindleMode): 0, or the error.
int applyBindleMode(int fd, int dirFd);
mode_t bindleMode(int dirFd);

// Whether the file open as fd lies on a FUSE file system.
bool onFuseFileSystem(int fd);

// Adds the commit marker to a holder's lock file, whose own content is
// contentSize bytes, and syncs it, so that every client sees it before the
// holder's check: 0, or the error.
int writeCommitMarker(int fd, qsizetype contentSize);
// Removes it again: 0, or the error.
int clearCommitMarker(int fd, qsizetype contentSize);

// Takes the kernel locks on a new lock file and writes who holds it: 0, or
// the error that keeps it from being a lock file.
int fillLockFile(int fd, const QByteArray& content);

} // namespace BindleManager::LockInternals

#pragma GCC visibility pop
