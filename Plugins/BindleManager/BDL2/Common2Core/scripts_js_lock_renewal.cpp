#include "scripts_js_lock_renewal_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <utility>

#include <sys/stat.h>

namespace BindleManager::LockInternals {

namespace {

// Read at compile time: a use at run time would make unoptimised builds
// export the constants as symbols of their own.
constexpr qint64 defaultLeaseMSecs = ScriptsJsLock::leaseExpiry.count();
constexpr qint64 defaultRenewalMSecs = ScriptsJsLock::renewalPeriod.count();
constexpr qint64 defaultStaleMSecs = ScriptsJsLock::staleAge.count();

LockTimings timingsFor(qint64 lease)
{
    using std::chrono::milliseconds;
    const qint64 renewal = std::max<qint64>(1, lease * defaultRenewalMSecs / defaultLeaseMSecs);
    const qint64 stale = lease * (defaultStaleMSecs / defaultLeaseMSecs);
    // A first waiter that runs polls every millisecond or so; one that has
    // left a free lock for this long is stopped or gone.
    const qint64 turn = std::clamp<qint64>(lease / 40, 10, 50);
    return LockTimings{milliseconds(lease), milliseconds(renewal), milliseconds(stale), milliseconds(turn)};
}

LockTimings readTimings()
{
    const char* knob = std::getenv("BDL2_LOCK_LEASE_MS");
    char* end = nullptr;
    const long long lease = knob ? std::strtoll(knob, &end, 10) : 0;
    if (knob && end != knob && *end == '\0' && lease > 0 && lease <= defaultStaleMSecs)
        return timingsFor(lease);
    return timingsFor(defaultLeaseMSecs);
}

void warnOnce(std::atomic<bool>& warned, const QString& message)
{
    if (!warned.exchange(true) && QLoggingCategory::defaultCategory()->isWarningEnabled())
        qWarning("%s", qPrintable(message));
}

// What a waiter last saw of a lock file, and since when.
struct Sighting
{
    timespec mtime;
    QByteArray content;
    QElapsedTimer since;
    QElapsedTimer lastLook;
};

// The next time stamp of a renewal: now, and always another second than the
// last, so that file systems that keep whole seconds (SFTP) show each
// renewal.
timespec nextStamp(const timespec& last)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec <= last.tv_sec)
        return timespec{last.tv_sec + 1, now.tv_nsec};
    return now;
}

} // namespace

const LockTimings& lockTimings()
{
    static const LockTimings timings = readTimings();
    return timings;
}

bool unchangedFor(const LockFileRecord& record, std::chrono::milliseconds period)
{
    // Shared by every waiter of the process, and by ScriptsJsLock::holder:
    // whoever looked first started the watch.
    static std::mutex mutex;
    static std::map<std::pair<dev_t, ino_t>, Sighting> seen;
    const std::lock_guard<std::mutex> lock(mutex);
    const std::pair<dev_t, ino_t> key{record.status.st_dev, record.status.st_ino};
    auto found = seen.find(key);
    if (found == seen.end()) {
        // Files not looked at for a while are forgotten.
        if (seen.size() >= 256) {
            for (auto it = seen.begin(); it != seen.end();)
                it = it->second.lastLook.elapsed() > 2 * lockTimings().staleAge.count() ? seen.erase(it) : ++it;
            if (seen.size() >= 256)
                seen.erase(seen.begin());
        }
        found = seen.emplace(key, Sighting{record.status.st_mtim, record.content, {}, {}}).first;
        found->second.since.start();
    }
    Sighting& sighting = found->second;
    sighting.lastLook.start();
    if (sighting.mtime.tv_sec != record.status.st_mtim.tv_sec || sighting.mtime.tv_nsec != record.status.st_mtim.tv_nsec
        || sighting.content != record.content) {
        sighting.mtime = record.status.st_mtim;
        sighting.content = record.content;
        sighting.since.start();
    }
    return sighting.since.elapsed() >= period.count();
}

LeaseRenewal::~LeaseRenewal()
{
    stop();
}

void LeaseRenewal::start(int lockFd, const QString& fileName, std::function<HeldState()> check)
{
    m_fd = lockFd;
    m_fileName = fileName;
    m_check = std::move(check);
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void LeaseRenewal::stop()
{
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void LeaseRenewal::abandon()
{
    // Neither joined nor detached: the thread runs in the parent only. The
    // objects are made anew over the parent's state, which the child never
    // releases.
    new (&m_thread) std::thread();
    new (&m_mutex) std::mutex();
    new (&m_wake) std::condition_variable();
    m_fd = -1;
}

void LeaseRenewal::run()
{
    static std::atomic<bool> warned{false};
    timespec last = {};
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, lockTimings().renewalPeriod, [this] { return m_stopping; })) {
        const HeldState state = m_check();
        if (state == HeldState::Lost) {
            m_lost = true;
            continue;
        }
        if (state == HeldState::Unknown)
            continue;
        last = nextStamp(last);
        const timespec times[2] = {last, last};
        if (::futimens(m_fd, times) != 0)
            warnOnce(warned,
                QStringLiteral("Unable to renew the lease of lock file '%1': %2").arg(m_fileName, errorText(errno)));
    }
}

} // namespace BindleManager::LockInternals
