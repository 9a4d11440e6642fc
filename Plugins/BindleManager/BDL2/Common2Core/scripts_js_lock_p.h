// The writer lock: what the library's own units share and hosts do not see.
#pragma once

#include "safe_path.h"
#include "scripts_js_lock.h"

#include <QtCore/QString>

namespace BindleManager {

// The scripts directory of the bindle at root, opened once as every path of
// the library is (links followed only where trusted): the lock's files, and
// those of the locked update, are reached relative to it.
// @throws ScriptsJsLockCreateError where it cannot be opened.
Q_DECL_HIDDEN FileDescriptor openScriptsDirectory(const QString& root);

// What the library's own units see of a lock they are handed: the scripts
// directory it locked, so that they work in that very directory whatever
// its path names meanwhile, and whether the lock is still this holder's.
class Q_DECL_HIDDEN ScriptsJsLockAccess
{
public:
    // The descriptor the lock keeps of its scripts directory, valid for the
    // lock's life.
    static int scriptsDirectory(const ScriptsJsLock& lock);
    // False where another writer took the lock file from this holder.
    static bool stillHeld(const ScriptsJsLock& lock);
};

} // namespace BindleManager
