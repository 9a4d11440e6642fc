/// @file
/// The locked update of a script's topics file: read, change and save it in
/// one call, under the bindle's writer lock.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QJsonArray>
#include <QtCore/QString>

#include <chrono>
#include <functional>

namespace BindleManager {

/// Updates the topics file of the script scriptId of the bindle at root
/// (topicsJsLocation(root, scriptId)) in one call, under the writer lock of
/// the bindle (ScriptsJsLock, waiting up to timeout), so that two edits of
/// one topics file never overlap and none is lost.
///
/// The scripts directory, the script directory and the topics directory are
/// each resolved once, relative to the one above, by the library's link rule
/// (see tools.h); the topics directory is made where it is missing, but never
/// the script directory. The file is loaded as readTopicsJs() loads it (a
/// missing or empty file is an empty array; JSON text that does not parse, or
/// one whose topics do not read, throws and nothing is written), change is
/// called on the array, and the new file replaces the old atomically, only
/// where it is still the very file loaded and holds what was loaded; where a
/// writer that takes no lock changed it meanwhile, it is loaded again and
/// change applied again, five times at most. When change throws, nothing is
/// written and the exception propagates. A file that is not valid UTF-8 is
/// refused before change runs (JsDocumentEncodingError): saving would replace
/// the byte with U+FFFD.
/// @throws std::runtime_error "the script directory '<path>' is missing", or
///         why a directory on the way cannot be opened or made; what
///         ScriptsJsLock, readTopicsJs() and the save throw; and when the
///         file kept changing.
/// @throws JsDocumentEncodingError where the file is not valid UTF-8.
/// @throws ScriptsJsLockLostError where the lock was taken from this writer.
BDL2COMMONCORE_EXPORT void updateTopicsJs(const QString& root, const QString& scriptId,
    const std::function<void(QJsonArray& topics)>& change, std::chrono::milliseconds timeout);

} // namespace BindleManager
