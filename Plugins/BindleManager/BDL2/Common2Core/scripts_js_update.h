/// @file
/// The update road of a shared bindle: read, change and save its scripts
/// index in one call, under the writer lock.
#pragma once

#include "bdl2commoncore_export.h"
#include "js_parser.h"
#include "scripts_js_lock.h"

#include <QtCore/QString>

#include <chrono>
#include <functional>

namespace BindleManager {

/// Updates the scripts index of the bindle at root in one call: the way for
/// writers that share a bindle (several processes, hosts, or threads each
/// with an index of their own). No record that another writer added is lost.
///
/// Takes the writer lock (ScriptsJsLock, waiting up to timeout), loads the
/// index as ScriptsJsParser(root, mustExist) does, calls change on it and
/// saves it. When change throws, nothing is written and the exception
/// propagates. change must not call save() itself.
///
/// Right before the new index replaces the file, the file is read again and
/// compared with what was loaded: where a writer that does not take the lock
/// changed, replaced, created or removed it meanwhile, the index is loaded
/// again and change applied again to a fresh index, five times at most; then
/// std::runtime_error is thrown and nothing is written. The comparison is of
/// content, so no inode number, time stamp or size can make a changed file
/// look unchanged.
///
/// Right before the commit it also checks that the lock is still this
/// writer's (see ScriptsJsLock on file systems that do not share kernel locks
/// between hosts); where another writer took it, nothing is written.
///
/// @throws std::runtime_error what ScriptsJsLock, ScriptsJsParser and
///         ScriptsJsParser::save() throw, and when the file kept changing.
/// @throws ScriptsJsLockLostError where the lock was taken from this writer.
/// @throws whatever change throws (nothing is written then).
BDL2COMMONCORE_EXPORT void updateScriptsJs(const QString& root, bool mustExist,
    const std::function<void(ScriptsJsParser& index)>& change,
    std::chrono::milliseconds timeout = ScriptsJsLock::defaultTimeout);

/// ScriptsJsParser(root, mustExist), except that a read that fails because
/// the file was replaced under it ("Stale file handle", on a network file
/// system) is tried again a few times before its error propagates. Takes no
/// lock.
/// @throws what ScriptsJsParser's constructor throws.
BDL2COMMONCORE_EXPORT ScriptsJsParser readScriptsJs(const QString& root, bool mustExist);

} // namespace BindleManager
