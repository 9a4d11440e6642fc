// The places of a script on disk, and the ids a bindle can store.
#pragma once

#include <script_files.h>

#include <QtCore/QList>
#include <QtCore/QString>

// Refuses a script id that could never be stored in the bindle: a usage
// error where it names another script's archive, which only the options
// given can make it do, else a failure with the library's reason.
void requireStorable(const BindleManager::ScriptFiles& files, const QString& scriptId);

// A place of a script on disk, as show and check name it.
struct Location
{
    QString name;
    // The location's key in JSON output.
    QString key;
    QString path;
    bool isDirectory;
};

QList<Location> locationsOf(const QString& root, const QString& scriptId);
bool present(const Location& location);

// What stands at a file's location where it is a FIFO, socket or device, a
// link followed, in the library's words: "not a regular file (FIFO)", and
// so on; empty where it is a regular file, a directory (which is no file of
// the script, so the file is missing) or nothing. Judged by its status alone: nothing is opened, so a FIFO never
// blocks.
QString notRegularFile(const Location& location);
