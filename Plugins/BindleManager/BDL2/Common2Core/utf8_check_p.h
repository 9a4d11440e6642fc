// JS documents: the check of the locked updates that a loaded file survives
// being saved again, byte for byte where it is text.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace BindleManager {

// Throws JsDocumentEncodingError for the first byte of data (the file at
// path) that starts no valid UTF-8 sequence: no overlong forms, no
// surrogates, nothing above U+10FFFF.
Q_DECL_HIDDEN void requireValidUtf8(const QString& path, const QByteArray& data);

} // namespace BindleManager
