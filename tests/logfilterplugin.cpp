// A host's plug-in that works as the bindle manager does: it installs the
// library's log filter, reads a bindle's index and a topics file and logs
// through the filter; the test unloads it and logs on. It includes every
// public header, so that inline code of any of them that would pin a plug-in
// in memory, or leave the application calling into an unloaded one, shows.
#include "bdl2commoncore_version.h"
#include "exported_script_information.h"
#include "js_document.h"
#include "js_parser.h"
#include "json_object.h"
#include "log_filter.h"
#include "scripts_js_lock.h"
#include "scripts_js_parser.h"
#include "scripts_js_update.h"
#include "tools.h"
#include "topic.h"

#include <QtCore/QJsonArray>

// Reads the index of the bindle at root and the topics of scriptId, and
// logs one line of its own: "plugin: <records> scripts, <n> described topics".
extern "C" Q_DECL_EXPORT void readBindle(const char* root, const char* scriptId)
{
    BindleManager::LogFilter::install();
    const QString rootPath = QString::fromUtf8(root);
    const BindleManager::ScriptsJsParser index = BindleManager::readScriptsJs(rootPath, true);
    const QJsonArray topics = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>::read(
        QStringLiteral("topicsJs"), BindleManager::topicsJsLocation(rootPath, QString::fromUtf8(scriptId)), true);
    int described = 0;
    for (const QJsonValue& topic : topics) {
        if (!TarnUtils::JsonObject(topic.toObject()).value<QString>("description").isEmpty())
            ++described;
    }
    qWarning("plugin: %d scripts, %d described topics", int(index.getExportedScriptInformations().size()), described);
}
