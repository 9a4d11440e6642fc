/// @file
/// The locked update of a shared bindle: read, change and save its scripts
/// index in one call, under the writer lock.
#pragma once

#include "bdl2commoncore_export.h"
#include "scripts_js_lock.h"
#include "scripts_js_parser.h"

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
/// The scripts directory is resolved once (links as readFile() follows them):
/// the lock, the load, the comparison and the save all work below it. Right
/// before the new index replaces the file, the file is checked again: it must
/// be the very file loaded (device and inode) and hold what was loaded. Where
/// a writer that does not take the lock changed, replaced, created or removed
/// it meanwhile, the index is loaded again and change applied again to a
/// fresh index, five times at most; then std::runtime_error is thrown and
/// nothing is written. An index that was missing is created without
/// replacing: a file that appears meanwhile counts as a change.
///
/// Right before the commit it also checks that the lock is still this
/// writer's (see ScriptsJsLock on file systems that do not share kernel locks
/// between hosts); where another writer took it, nothing is written.
///
/// The locked update changes nothing it could not write back as it was: a loaded file
/// that is not valid UTF-8 is refused before change runs
/// (JsDocumentEncodingError; saving would replace the byte with U+FFFD), and
/// a record that change added under a script id that could never be stored
/// (ScriptFiles::whyNotStorable(): not one path component, ending in
/// ".tar.bz2", too long) is refused before the save with std::runtime_error
/// "cannot save the record of script '<id>': <why>; nothing was saved".
///
/// @throws std::runtime_error what ScriptsJsLock, ScriptsJsParser and
///         ScriptsJsParser::save() throw, when the file kept changing, and
///         for a record that cannot be stored.
/// @throws JsDocumentEncodingError where the file is not valid UTF-8.
/// @throws ScriptsJsLockLostError where the lock was taken from this writer.
BDL2COMMONCORE_EXPORT void updateScriptsJs(const QString& root, bool mustExist,
    const std::function<void(ScriptsJsParser& index)>& change,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

/// Creates an empty scripts index for the bindle at root, under the writer
/// lock, without replacing anything: where a file or link of the index's name
/// is there, or appears while the index is written, nothing is written. The
/// scripts directory, and the root, are made where missing, each directory
/// below the last existing one (links followed as readFile() follows them).
/// @throws std::runtime_error "'<path>' already exists" then, "cannot create
///         the directory '<scripts directory>': <reason>", and what
///         ScriptsJsLock and ScriptsJsParser::save() throw.
BDL2COMMONCORE_EXPORT void createScriptsJs(
    const QString& root, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

/// As createScriptsJs(root, timeout), calling locked once the writer lock is
/// held, before anything of the index is written: a caller that must not be
/// stopped while it holds the lock (a program that holds back its signals)
/// begins that there, not while it waits for the lock. When locked throws,
/// nothing is written and the exception propagates.
/// @throws std::runtime_error as createScriptsJs(root, timeout).
BDL2COMMONCORE_EXPORT void createScriptsJs(const QString& root, const std::function<void()>& locked,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

/// ScriptsJsParser(root, mustExist), except that a read that fails because
/// the file was replaced under it ("Stale file handle", on a network file
/// system) is tried again a few times before its error propagates. Takes no
/// lock.
/// @throws std::runtime_error, JsDocumentParseError, ScriptsJsRecordError as
///         ScriptsJsParser's constructor.
BDL2COMMONCORE_EXPORT ScriptsJsParser readScriptsJs(const QString& root, bool mustExist);

/// readScriptsJs(), which also gives the file's whole content as it was read
/// and loaded, in content: for a reader that judges the file's text as well
/// (its encoding, the lines of its members) without reading it again.
/// content is set only where the read succeeds.
/// @throws what the other readScriptsJs() throws.
BDL2COMMONCORE_EXPORT ScriptsJsParser readScriptsJs(const QString& root, bool mustExist, QByteArray& content);

} // namespace BindleManager
