// The writer lock's guard: the right to take over a lock left behind, and
// the queue of waiters, both kernel locks on "scripts.js.lock.guard".
#pragma once

#include "safe_path.h"
#include "scripts_js_lock_file_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>

#include <set>

#include <sys/stat.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)

namespace BindleManager::LockInternals {

// Why a guard of status may not be written where it has another name:
// "has N names (a hard link), and no writer writes into such a file".
std::string guardNamesText(const struct stat& status);

// The right to take over a lock left behind, held by one writer at a time:
// an exclusive lock on the first byte of the guard file. It ends with its
// holder, so a breaker that dies or stalls never lets a second one in.
class BreakerRight
{
public:
    explicit BreakerRight(int guardFd);
    ~BreakerRight();
    BreakerRight(const BreakerRight&) = delete;
    BreakerRight& operator=(const BreakerRight&) = delete;

    bool held() const { return m_held; }

private:
    const int m_guardFd;
    const bool m_held;
};

// A lock file moved aside under a name of its own (prefix, process id and a
// random part), so that the file removed is the one judged, whatever takes
// the lock's name meanwhile. Removed with the pin unless put back.
class Pin
{
public:
    Pin(int dirFd, const char* prefix);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    bool held() const { return m_held; }
    int error() const { return m_error; }
    LockFileRecord read() const { return readLockFile(m_dirFd, m_name.constData()); }

    // Puts a file that was not the one judged back under the lock's name,
    // unless a writer has taken that name since.
    void restore();

private:
    const int m_dirFd;
    const QByteArray m_name;
    bool m_held = false;
    int m_error = 0;
};

// A waiter's place in the queue: a shared lock on one byte of the guard,
// its ticket, drawn from a counter that the guard holds (never from a
// clock). Earlier waiters hold lower bytes; one that dies or gives up drops
// its byte, and one that leaves the lock free for longer than the turn bound
// when its turn came is passed by those behind it.
class WaiterQueue
{
public:
    explicit WaiterQueue(int dirFd)
        : m_dirFd(dirFd)
    {
    }

    // Opens the guard (creating it where mayCreate) and draws a ticket:
    // false where there is no guard to queue at.
    bool join(bool mayCreate);
    // Whether no waiter before this one still waits, lockFree telling
    // whether the lock was free at this look.
    bool first(bool lockFree);
    // Leaves the queue and closes the guard.
    void leave();
    // In a forked child: closes what it inherited without touching the
    // parent's place.
    void abandon() { m_guard = FileDescriptor(); }

    int guardFd() const { return m_guard.get(); }
    int guardError() const { return m_guardError; }
    // Whether the guard is there but cannot be used for a reason that no
    // wait cures: this user may not open it, it is no regular file, or it
    // has another name (a hard link of a file elsewhere). Its
    // entry's status then in guardStatus().
    bool guardUnusable() const { return m_guardUnusable; }
    // Opens the guard that is there, as a writer would, creating nothing:
    // whether it can be used.
    bool inspectGuard() { return openGuard(false); }
    const struct stat& guardStatus() const { return m_guardStatus; }

private:
    bool openGuard(bool mayCreate);
    // Opens the guard that is there; notes where it is unusable.
    int openExisting();
    off_t drawTicket();
    // The earliest waiter before this one that it has not passed; 0 where
    // there is none.
    off_t head() const;

    const int m_dirFd;
    FileDescriptor m_guard;
    int m_guardError = 0;
    bool m_guardUnusable = false;
    struct stat m_guardStatus = {};
    off_t m_ticket = 0;
    std::set<off_t> m_passed;
    off_t m_watchedHead = 0;
    QElapsedTimer m_headIdle;
};

} // namespace BindleManager::LockInternals

#pragma GCC visibility pop
