// The writer lock: what this host tells of its own processes, and of the
// process that wrote a lock file.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <optional>

#pragma GCC visibility push(hidden)

namespace BindleManager::LockInternals {

// What /proc/PID/stat tells of a process: readable for every user's.
struct ProcessStat
{
    QByteArray name;
    char state = '?';
    qint64 startTicks = -1;
};

std::optional<ProcessStat> processStat(qint64 pid);

// When a process started, in milliseconds since the epoch; -1 where unknown.
qint64 startTimeMSecs(qint64 startTicks);

// The name of the program a process runs, as QLockFile records it; empty
// where the system does not tell (another user's process, for one).
QString programOf(qint64 pid);

// Who this process is, as its lock files say and as it judges others'.
struct OwnIdentity
{
    qint64 pid = 0;
    QString hostName;
    QByteArray machineId;
    QByteArray bootId;
    // The lines QLockFile writes, so that either reads the other's files,
    // and this process's start time for the lease line.
    QByteArray lines;
    qint64 startTicks = -1;
};

// Looked up once per process (a forked child looks again): each look reads
// several files.
OwnIdentity ownIdentity();

} // namespace BindleManager::LockInternals

#pragma GCC visibility pop
