// Package files: what the library's own units share and hosts do not see.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace BindleManager {

// readFile, except that a read that fails because the file was replaced
// under it ("Stale file handle", on a network file system) is tried again,
// up to attempts times in all; the last failure propagates.
Q_DECL_HIDDEN QByteArray readFileRetryingStale(const QString& filename, bool mustExist, int attempts);

} // namespace BindleManager
