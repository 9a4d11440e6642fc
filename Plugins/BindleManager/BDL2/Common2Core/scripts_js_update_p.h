// The locked update's load: what the library's own units share and hosts do
// not see.
#pragma once

#include "scripts_js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace BindleManager {

// The index of the bindle at root loaded from content, the bytes read from
// its file, as readScriptsJs() loads what it reads: the same rules, errors
// and log lines.
Q_DECL_HIDDEN ScriptsJsParser scriptsJsOfContent(const QString& root, const QByteArray& content, bool mustExist);

} // namespace BindleManager
