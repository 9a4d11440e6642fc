#include "log_filter.h"

#include <QtCore/QLatin1String>

#include <atomic>
#include <cstring>

namespace BindleManager {

bool isLibraryLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtWarningMsg || !context.category || std::strcmp(context.category, "default") != 0)
        return false;
    // Each line's first item and the start of the item that follows it: a
    // quoted string, or for the scripts index the object as QDebug writes it.
    // A host line with the same first word but other items still passes.
    static const QLatin1String heads[] = {
        QLatin1String("JsParser: file \""),
        QLatin1String("jsonString \""),
        QLatin1String("OBJECT - m_globalThisName \""),
        QLatin1String("ARRAY - m_globalThisName \""),
        QLatin1String("ScriptsJsParser QJsonObject("),
    };
    for (const QLatin1String& head : heads) {
        if (message.startsWith(head))
            return true;
    }
    if (message.startsWith(QLatin1String("adding \"")))
        return message.endsWith(QLatin1Char('"'));
    return message == QLatin1String(":(");
}

namespace {

// The handler the filter passes messages on to. Qt's handlers carry no data
// of their own, so this is the one piece of state the library keeps, and
// only once a host installs the filter.
std::atomic<QtMessageHandler> nextHandler{nullptr};

void filterMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!isLibraryLogLine(type, context, message))
        nextHandler.load()(type, context, message);
}

} // namespace

QtMessageHandler LogFilter::install()
{
    const QtMessageHandler previous = qInstallMessageHandler(&filterMessage);
    if (previous != &filterMessage)
        nextHandler.store(previous);
    return previous;
}

} // namespace BindleManager
