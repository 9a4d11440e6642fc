// check's look at the writer lock's files: the lock file, its holder and
// its guard, judged before check tries the lock, and the problems they are.
#pragma once

#include "check_repair.h"

#include <scripts_js_lock.h>

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// The lock file's entry as check found it before it tried the lock.
struct LockEntry
{
    bool exists = false;
    bool isLink = false;
    bool isFile = false;
    std::optional<BindleManager::ScriptsJsLockHolder> holder;
    // Why this user cannot read the lock file, where it may not.
    QString unreadable;
    // The guard, where this user's writers cannot use it.
    std::optional<BindleManager::ScriptsJsLockGuardRefusal> guard;
};

// The lock file's entry of the bindle at root.
LockEntry lockEntry(const QString& root);

// The problems of the lock file and its guard as entry found them; lockTaken
// where check holds the lock (a lock left behind was taken over).
void checkLockFile(const QString& root, const LockEntry& entry, bool lockTaken, QList<Problem>& problems);
