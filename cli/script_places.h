// The places of a script on disk, and the ids a bindle can store.
#pragma once

#include <script_files.h>

#include <QtCore/QList>
#include <QtCore/QString>

// Refuses a script id that could never be stored in the bindle: a usage
// error where it names another script's archive, which only the options
// given can make it do, else a failure with the library's reason.
void requireStorable(const BindleManager::ScriptFiles& files, const QString& scriptId);

// A place of a script on disk, as show and check name it, with what the
// library found there.
struct Location
{
    QString name;
    // The location's key in JSON output.
    QString key;
    BindleManager::ScriptPlace place;
    bool isDirectory;
};

// The places of scriptId as files finds them, relative to the scripts
// directory it opened.
QList<Location> locationsOf(const BindleManager::ScriptFiles& files, const QString& scriptId);
// The locations of places found already.
QList<Location> locationsOf(BindleManager::ScriptPlaces places);
// Whether what stands at the location is what belongs there: a directory
// for the script directory, a regular file otherwise.
bool present(const Location& location);
// Why the library did not judge what stands at place (another user's link
// not followed, a directory that cannot be searched); empty where it did.
QString notJudged(const BindleManager::ScriptPlace& place);
// What stands at a file's location where it is a FIFO, socket or device,
// in the library's words: "not a regular file (FIFO)", and so on; empty
// where it is a regular file, a directory (which is no file of the script,
// so the file is missing) or nothing.
QString notRegularFile(const Location& location);
