#include "script_places.h"

#include "commands.h"
#include "failures.h"

#include <tools.h>

#include <QtCore/QFileInfo>

using namespace BindleManager;

void requireStorable(const ScriptFiles& files, const QString& scriptId)
{
    const QString reason = files.whyNotStorable(scriptId);
    if (reason.isEmpty())
        return;
    if (ScriptFiles::namesAnArchive(scriptId))
        throw UsageError(reason);
    throw failure(reason);
}

QList<Location> locationsOf(const QString& root, const QString& scriptId)
{
    return {
        {QStringLiteral("script directory"), QStringLiteral("scriptDirectory"), scriptLocation(root, scriptId), true},
        {QStringLiteral("page"), QStringLiteral("page"), scriptHtmlLocation(root, scriptId), false},
        {QStringLiteral("archive"), QStringLiteral("archive"), scriptArchiveLocation(root, scriptId), false},
        {QStringLiteral("topics file"), QStringLiteral("topicsFile"), topicsJsLocation(root, scriptId), false},
    };
}

bool present(const Location& location)
{
    const QFileInfo info(location.path);
    return location.isDirectory ? info.isDir() : info.isFile();
}
