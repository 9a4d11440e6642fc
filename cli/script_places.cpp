#include "script_places.h"

#include "commands.h"
#include "failures.h"

#include <tools.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sys/stat.h>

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

QString notRegularFile(const Location& location)
{
    struct stat status;
    if (location.isDirectory || ::stat(QFile::encodeName(location.path).constData(), &status) != 0
        || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
        return QString();
    const QString kind = S_ISFIFO(status.st_mode) ? QStringLiteral("FIFO")
        : S_ISSOCK(status.st_mode)               ? QStringLiteral("socket")
        : S_ISCHR(status.st_mode)                ? QStringLiteral("character device")
        : S_ISBLK(status.st_mode)                ? QStringLiteral("block device")
                                                 : QStringLiteral("unknown file type");
    return QStringLiteral("not a regular file (%1)").arg(kind);
}
