/*
 * Decides whether a script id can be stored and describes the four places of a script on disk.
 * locationsOf() wraps what the library found in Location records, and present(), notJudged() and
 * notRegularFile() judge by the kind recorded there, without another look at the disk.
 */
#include "script_places.h"

#include "commands.h"
#include "failures.h"

#include <tools.h>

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

QList<Location> locationsOf(const ScriptFiles& files, const QString& scriptId)
{
    return locationsOf(files.places(scriptId));
}

QList<Location> locationsOf(ScriptPlaces places)
{
    // ScriptsListing::holds() compares these keys; an archive under another key would be looked up
    // there as the script directory.
    return {
        {QStringLiteral("script directory"), QStringLiteral("scriptDirectory"), std::move(places.directory), true},
        {QStringLiteral("page"), QStringLiteral("page"), std::move(places.page), false},
        {QStringLiteral("archive"), QStringLiteral("archive"), std::move(places.archive), false},
        {QStringLiteral("topics file"), QStringLiteral("topicsFile"), std::move(places.topicsFile), false},
    };
}

bool present(const Location& location)
{
    // A link not followed or an unreadable place counts as absent here; notJudged() tells it
    // apart.
    return location.place.kind == (location.isDirectory ? ScriptPlace::Kind::Directory : ScriptPlace::Kind::File);
}

QString notJudged(const ScriptPlace& place)
{
    const bool judged = place.kind != ScriptPlace::Kind::LinkNotFollowed && place.kind != ScriptPlace::Kind::Unreadable;
    return judged ? QString() : place.reason;
}

QString notRegularFile(const Location& location)
{
    const bool other = !location.isDirectory && location.place.kind == ScriptPlace::Kind::Other;
    return other ? location.place.reason : QString();
}
