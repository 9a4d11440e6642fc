// The writer lock's lease: how long it runs, how a holder renews it, and how
// a waiter sees that it is no longer renewed.
#pragma once

#include "scripts_js_lock_file_p.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#pragma GCC visibility push(hidden)

namespace BindleManager::LockInternals {

// The lease's timings: ScriptsJsLock's constants, or for tests, all scaled
// to the lease that BDL2_LOCK_LEASE_MS gives in milliseconds (read once per
// process).
struct LockTimings
{
    std::chrono::milliseconds leaseExpiry;
    std::chrono::milliseconds renewalPeriod;
    std::chrono::milliseconds staleAge;
    // How long the first waiter may leave a free lock untaken before those
    // behind it pass it.
    std::chrono::milliseconds turnBound;
};

const LockTimings& lockTimings();

// Whether this process has seen the lock file go unchanged (the same file,
// time stamp and content) for at least `period` by its own monotonic clock:
// the hosts' clocks play no part. The first look at a file starts the watch.
bool unchangedFor(const LockFileRecord& record, std::chrono::milliseconds period);

// What the renewal found of the lock file under the lock's name.
enum class HeldState { Held, Lost, Unknown };

// A holder's renewal of its lease: every renewalPeriod, from a thread of its
// own, it moves the lock file's time stamp on while the file is still its
// own, and notes where it is not.
class LeaseRenewal
{
public:
    LeaseRenewal() = default;
    ~LeaseRenewal();
    LeaseRenewal(const LeaseRenewal&) = delete;
    LeaseRenewal& operator=(const LeaseRenewal&) = delete;

    void start(int lockFd, const QString& fileName, std::function<HeldState()> check);
    void stop();
    // In a forked child: the thread is the parent's, and so are the mutex's
    // state and the lock file's descriptor; the child lets them be.
    void abandon();

    bool lost() const { return m_lost; }

private:
    void run();

    int m_fd = -1;
    QString m_fileName;
    std::function<HeldState()> m_check;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_lost{false};
};

} // namespace BindleManager::LockInternals

#pragma GCC visibility pop
