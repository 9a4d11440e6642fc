// JS documents: where a JSON text stops being valid JSON, for the place of a
// parse error in a file.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonParseError>

namespace BindleManager {

// How much of a JSON text could still begin a valid JSON text: size bytes
// (all of it, where it ends first), and whether those bytes are a whole one.
// A byte order mark opening the text counts as read.
struct JsonPrefix
{
    qsizetype size;
    bool complete;
};
Q_DECL_HIDDEN JsonPrefix validJsonPrefix(const QByteArray& json);

// The offset of the character at which json, which Qt refused with error,
// stops being valid JSON (see jsonErrorPlace()).
Q_DECL_HIDDEN qsizetype jsonFaultOffset(const QByteArray& json, const QJsonParseError& error);

} // namespace BindleManager
