// The writer lock: what the library's own units share and hosts do not see.
#pragma once

#include "safe_path.h"

#include <QtCore/QString>

namespace BindleManager {

// The scripts directory of the bindle at root, opened once as every path of
// the library is (links followed only where trusted): the lock's files, and
// those of the update road, are reached relative to it.
// @throws ScriptsJsLockCreateError where it cannot be opened.
Q_DECL_HIDDEN FileDescriptor openScriptsDirectory(const QString& root);

} // namespace BindleManager
