#include "script_files.h"
#include "script_files_p.h"

#include "directory_listing_p.h"
#include "js_document.h"
#include "place_look_p.h"
#include "tools.h"
#include "tools_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <algorithm>

#include <dirent.h>

namespace BindleManager {

namespace {

using Kind = ScriptPlace::Kind;

// The components of place below base, as the location functions compose
// both: "index.html" of a script directory, "topics/topics.js".
QList<QByteArray> componentsBelow(const QString& base, const QString& place)
{
    return QFile::encodeName(place.mid(base.size() + 1)).split('/');
}

ScriptPlace placeOf(const QString& path, PlaceLook look)
{
    return {path, look.kind, std::move(look.reason)};
}

// A place below a directory that is not there as one: missing, or not
// looked at for the reason the directory was not.
PlaceLook below(const PlaceLook& directory)
{
    if (directory.kind == Kind::LinkNotFollowed || directory.kind == Kind::Unreadable)
        return {directory.kind, directory.reason, FileDescriptor()};
    return {};
}

// The places of scriptId below the scripts directory dir of root (invalid
// where it could not be opened, for openFailure, or is missing). With
// topicsFile, the topics file is held open there where it is a regular
// file.
ScriptPlaces placesBelow(const FileDescriptor& dir, const QString& root, const QString& openFailure,
    const QString& scriptId, FileLook* topicsFile)
{
    const QString directoryPath = scriptLocation(root, scriptId);
    const QString pagePath = scriptHtmlLocation(root, scriptId);
    const QString archivePath = scriptArchiveLocation(root, scriptId);
    const QString topicsFilePath = topicsJsLocation(root, scriptId);
    if (!dir.isValid()) {
        const PlaceLook none{openFailure.isEmpty() ? Kind::Missing : Kind::Unreadable, openFailure, FileDescriptor()};
        return {placeOf(directoryPath, below(none)), placeOf(pagePath, below(none)), placeOf(archivePath, below(none)),
            placeOf(topicsFilePath, below(none))};
    }
    const QString scriptsPath = scriptsLocation(root);
    const QByteArray shownScripts = QFile::encodeName(scriptsPath);
    const QByteArray shownDirectory = QFile::encodeName(directoryPath);
    PlaceLook directory = lookAt(dir, shownScripts, componentsBelow(scriptsPath, directoryPath).constLast(), true);
    PlaceLook archive = lookAt(dir, shownScripts, componentsBelow(scriptsPath, archivePath).constLast(), false);
    PlaceLook page = directory.kind == Kind::Directory
        ? lookBelow(directory.directory, shownDirectory, componentsBelow(directoryPath, pagePath))
        : below(directory);
    const QList<QByteArray> topicsComponents = componentsBelow(directoryPath, topicsFilePath);
    FileLook topics;
    if (directory.kind != Kind::Directory)
        topics.look = below(directory);
    else if (topicsFile)
        topics = lookBelowKeepingFile(directory.directory, shownDirectory, topicsComponents);
    else
        topics.look = lookBelow(directory.directory, shownDirectory, topicsComponents);
    ScriptPlaces places{placeOf(directoryPath, std::move(directory)), placeOf(pagePath, std::move(page)),
        placeOf(archivePath, std::move(archive)), placeOf(topicsFilePath, std::move(topics.look))};
    if (topicsFile)
        *topicsFile = std::move(topics);
    return places;
}

} // namespace

ScriptPlaces ScriptFiles::places(const QString& scriptId) const
{
    return placesBelow(d->dir, d->root, d->openFailure, scriptId, nullptr);
}

ScriptPlacesRead ScriptFiles::placesReadingTopicsFile(const QString& scriptId) const
{
    FileLook topicsFile;
    ScriptPlacesRead read{placesBelow(d->dir, d->root, d->openFailure, scriptId, &topicsFile), QByteArray(), nullptr};
    // A file that is no regular file is refused by its status, unopened.
    const Kind kind = read.places.topicsFile.kind;
    if (kind != Kind::File && kind != Kind::Other)
        return read;
    try {
        read.topicsFileContent
            = readJudgedFile(topicsFile.file, topicsFile.status, read.places.topicsFile.path, maxJsDocumentSize());
    } catch (const std::exception&) {
        read.topicsFileError = std::current_exception();
    }
    return read;
}

ScriptPlace ScriptFiles::topicFilePlace(const QString& scriptId, const QString& topicFilename) const
{
    const QString path = topicLocation(d->root, scriptId, topicFilename);
    if (!d->dir.isValid()) {
        return {path, d->openFailure.isEmpty() ? Kind::Missing : Kind::Unreadable, d->openFailure};
    }
    const QString scriptsPath = scriptsLocation(d->root);
    return placeOf(path, lookBelow(d->dir, QFile::encodeName(scriptsPath), componentsBelow(scriptsPath, path)));
}

QList<ScriptPlace> ScriptFiles::entries() const
{
    QList<ScriptPlace> entries;
    if (!d->dir.isValid())
        return entries;
    const QString scriptsPath = QDir(scriptsLocation(d->root)).path();
    const QByteArray shown = QFile::encodeName(scriptsLocation(d->root));
    const bool listed = listDirectoryAt(d->dir.get(), ".", [&](const ListedName& found) {
        const QByteArray name(found.name, qsizetype(found.size));
        PlaceLook look;
        // The directory tells the type of nearly every entry; the others (a
        // link, something that is no file, an entry of a file system that
        // does not tell) are looked at.
        if (found.type == DT_DIR)
            look.kind = Kind::Directory;
        else if (found.type == DT_REG)
            look.kind = Kind::File;
        else
            look = lookAt(d->dir, shown, name, false);
        entries.append(placeOf(scriptsPath + QDir::separator() + QFile::decodeName(name), std::move(look)));
    });
    if (!listed)
        return {};
    std::sort(entries.begin(), entries.end(), [](const ScriptPlace& a, const ScriptPlace& b) { return a.path < b.path; });
    return entries;
}

} // namespace BindleManager
