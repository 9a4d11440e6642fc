/// @file
/// Keeping the library's log lines out of a host's log while the host's own
/// warnings still come through.
///
/// The library traces the loading of JS documents and of the scripts index
/// with qWarning() in Qt's default category. The filter rule
/// "default.warning=false" silences those lines, but also every qWarning() of
/// the host. LogFilter drops only the library's lines:
///
///     BindleManager::LogFilter::install(); // at start-up, before other threads log
///
/// A host with a message handler of its own asks isLibraryLogLine() instead:
///
///     if (BindleManager::isLibraryLogLine(type, context, message))
///         return;
///
/// Either way the library still builds every line before it is dropped: a
/// load of a large index takes about three times as long as with the lines
/// filtered off by the rule, which the library checks before building any. A
/// host that logs through categories of its own keeps them with
/// "default.warning=false" and saves that time.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QString>
#include <QtCore/qlogging.h>

namespace BindleManager {

/// Whether a message is one of the library's log lines: a warning in Qt's
/// default category that begins as one of them does, with its first item
/// ("JsParser: file", "jsonString", "OBJECT - m_globalThisName",
/// "ARRAY - m_globalThisName", "ScriptsJsParser", "adding") followed by the
/// opening of the item the library writes after it, or exactly ":(".
BDL2COMMONCORE_EXPORT bool isLibraryLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message);

/// A message handler in front of the host's: it drops the library's log lines
/// (isLibraryLogLine()) and hands every other message to the handler that was
/// in place when it was installed, Qt's default one where the host had none.
///
/// The handler lives in the library, which stays loaded once it is (it is
/// linked with -z nodelete), so a plug-in that installs the filter may be
/// unloaded and the application goes on logging through it. The plug-in
/// itself holds nothing of the filter and can be unloaded.
class BDL2COMMONCORE_EXPORT LogFilter
{
public:
    /// Installs the filter and returns the handler it passes messages to;
    /// qInstallMessageHandler() with that handler takes the filter out again.
    /// Installing it again while it is in place changes nothing. Never throws.
    static QtMessageHandler install();
};
} // namespace BindleManager
