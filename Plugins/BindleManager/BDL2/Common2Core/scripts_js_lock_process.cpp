/*
 * Reads process identity from /proc and Qt's system information. processStat() yields a start time
 * in clock ticks since boot, which startTimeMSecs() turns into wall-clock milliseconds.
 * ownIdentity() combines processStat() and programOf() with host, machine and boot ids, and keeps
 * the result in a mutex-guarded cache. Failed lookups give an empty value or -1 instead of
 * throwing.
 */
#include "scripts_js_lock_process_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QSysInfo>

#include <mutex>

#include <unistd.h>

namespace BindleManager::LockInternals {

std::optional<ProcessStat> processStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last ')'; the start time is field 22.
    const QByteArray line = file.read(4096);
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open || close + 2 >= line.size())
        return std::nullopt;
    ProcessStat stat;
    stat.name = line.mid(open + 1, close - open - 1);
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    stat.state = fields.value(0).isEmpty() ? '?' : fields.value(0).at(0);
    bool ok = false;
    // The split starts at field 3, the state, so field 22 has index 22 - 3 = 19. A line cut short
    // yields an empty value there, which fails to parse and leaves -1.
    stat.startTicks = fields.value(19).toLongLong(&ok);
    if (!ok)
        stat.startTicks = -1;
    return stat;
}

qint64 startTimeMSecs(qint64 startTicks)
{
    QFile file(QStringLiteral("/proc/stat"));
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (startTicks < 0 || ticksPerSecond <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 bootSeconds = line.mid(6).trimmed().toLongLong(&ok);
            // With 100 ticks per second, 12345 ticks add 123450 ms to the boot time. Multiplying
            // before dividing keeps the fraction of a second.
            return ok ? bootSeconds * 1000 + startTicks * 1000 / ticksPerSecond : -1;
        }
    }
    return -1;
}

QString programOf(qint64 pid)
{
    const QByteArray exe = "/proc/" + QByteArray::number(pid) + "/exe";
    char buffer[4096];
    const ssize_t length = ::readlink(exe.constData(), buffer, sizeof buffer);
    // readlink() cuts a long target without an error, so a full buffer may hold only part of the
    // path and counts as unknown.
    if (length <= 0 || size_t(length) == sizeof buffer)
        return QString();
    QByteArray target(buffer, length);
    static const QByteArray deleted(" (deleted)");
    // Linux appends this mark once the running executable has been unlinked; without the chop it
    // would end up in the program name.
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return QFileInfo(QFile::decodeName(target)).fileName();
}

OwnIdentity ownIdentity()
{
    static std::mutex mutex;
    static OwnIdentity cached;
    const qint64 pid = QCoreApplication::applicationPid();
    const std::lock_guard<std::mutex> lock(mutex);
    // The cached pid starts at 0, so the first call always fills the cache.
    if (cached.pid != pid) {
        OwnIdentity own;
        own.pid = pid;
        own.hostName = QSysInfo::machineHostName();
        own.machineId = QSysInfo::machineUniqueId();
        own.bootId = QSysInfo::bootUniqueId();
        QString program = programOf(pid);
        if (program.isEmpty())
            program = QCoreApplication::applicationName();
        own.lines = QByteArray::number(pid) + '\n' + program.toUtf8() + '\n' + own.hostName.toUtf8() + '\n'
            + own.machineId + '\n' + own.bootId + '\n';
        const std::optional<ProcessStat> stat = processStat(pid);
        own.startTicks = stat ? stat->startTicks : -1;
        cached = own;
    }
    return cached;
}

} // namespace BindleManager::LockInternals
