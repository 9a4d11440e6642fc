/// @file
/// The files of a script beside its record in the scripts index: its script
/// directory and, beside it, its archive. They are named by the script id, so
/// they move when the id changes and go when the record goes.
#pragma once

#include "bdl2commoncore_export.h"
#include "scripts_js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace BindleManager {

/// One rename of a script's directory or archive within the scripts directory.
struct BDL2COMMONCORE_EXPORT ScriptFileMove
{
    /// The path the entry had.
    QString from;
    /// The path it has after the move.
    QString to;
};

/// What stands at one place of a script (its directory, page, archive,
/// topics file or the file of a topic), as ScriptFiles reaches it from the
/// scripts directory it opened: every component looked at relative to the
/// directory before it, a link followed only where it belongs to this
/// process's user or to root, on the way and in the place itself (see
/// tools.h). What another user's link leads to is never looked at, so that
/// no answer tells whether anything stands behind it.
struct BDL2COMMONCORE_EXPORT ScriptPlace
{
    /// What stands there.
    enum class Kind : int {
        /// Nothing: no entry, a link that leads nowhere, or a directory on
        /// the way that is missing or is none.
        Missing,
        /// A directory.
        Directory,
        /// A regular file.
        File,
        /// Something else: a FIFO, a socket, a device; reason says which
        /// ("not a regular file (FIFO)").
        Other,
        /// Another user's link, on the way or in the place: not followed.
        /// reason names the link and its owner.
        LinkNotFollowed,
        /// The place or a directory on the way cannot be looked at (the
        /// scripts directory cannot be opened, a directory cannot be
        /// searched); reason says why.
        Unreadable,
    };

    /// The place's path, as the location functions of tools.h compose it.
    QString path;
    /// What stands there.
    Kind kind = Kind::Missing;
    /// Why it is LinkNotFollowed or Unreadable, or what it is where it is
    /// Other; empty otherwise.
    QString reason;
};

/// The places of a script that ScriptFiles::places() looks at.
struct BDL2COMMONCORE_EXPORT ScriptPlaces
{
    /// The script directory (scriptLocation()).
    ScriptPlace directory;
    /// Its page (scriptHtmlLocation()).
    ScriptPlace page;
    /// The archive beside it (scriptArchiveLocation()).
    ScriptPlace archive;
    /// Its topics file (topicsJsLocation()).
    ScriptPlace topicsFile;
};

/// The places of a script and its topics file's content, as
/// ScriptFiles::placesReadingTopicsFile() found and read them.
struct BDL2COMMONCORE_EXPORT ScriptPlacesRead
{
    /// What stands at the places, as ScriptFiles::places() judges them.
    ScriptPlaces places;
    /// The topics file's whole content, where places.topicsFile is a File
    /// and it read; empty otherwise.
    QByteArray topicsFileContent;
    /// Where places.topicsFile is a File and it did not read: what
    /// readJsDocumentFile() throws for that failure (a FileReadError). Null
    /// where it read or was no file to read.
    std::exception_ptr topicsFileError;
};

/// Thrown where a script's files cannot be moved or removed. The message
/// names the file and the reason, and, where the files were to move, what
/// stays where.
class BDL2COMMONCORE_EXPORT ScriptFilesError : public std::runtime_error
{
public:
    /// The error with its message; indexSaved tells whether the scripts index
    /// was saved before the files failed (a removal runs after the save).
    ScriptFilesError(const std::string& message, bool indexSaved);
    ~ScriptFilesError() override;

    /// Whether the index had been saved when the files failed.
    bool indexSaved() const noexcept;

private:
    bool m_indexSaved;
};

/// The script directories and archives of the bindle at a root, reached from
/// its scripts directory, which is opened once when the object is made, by
/// the library's link rule (see tools.h): whatever the root's or the
/// directory's name comes to stand for later, every entry is looked at, moved
/// and removed in the directory that was opened. A missing scripts directory
/// holds nothing.
///
/// An entry is named by the script id alone; a link in its place counts as
/// there and is moved or removed as a link, never followed. A script id that
/// is not a single path component names no file.
class BDL2COMMONCORE_EXPORT ScriptFiles
{
public:
    /// Opens the scripts directory of the bindle at root.
    explicit ScriptFiles(const QString& root);
    ~ScriptFiles();
    /// Takes over other's directory; other holds nothing after.
    ScriptFiles(ScriptFiles&& other) noexcept;
    ScriptFiles(const ScriptFiles&) = delete;
    ScriptFiles& operator=(const ScriptFiles&) = delete;

    /// Why the scripts directory could not be opened (another user's link
    /// on the way, not followed; something that is no directory; no right
    /// to search it), in the library's words; empty where it was opened or
    /// where there is none, which isOpen() tells apart.
    QString openFailure() const;
    /// Whether the scripts directory was opened.
    bool isOpen() const noexcept;

    /// The paths of the script directory and the archive of scriptId that
    /// are there: the directory only where it is a directory (or a link),
    /// the archive only where it is a regular file (or a link), so that no
    /// id names another script's files.
    QStringList present(const QString& scriptId) const;

    /// What stands at the places of scriptId, each judged as ScriptPlace
    /// says: no path from the root is resolved again, and a place below
    /// another user's link is LinkNotFollowed with the reason that names
    /// the link. A missing scripts directory holds nothing.
    /// @throws std::runtime_error where scriptId names no place (see
    ///         scriptLocation()).
    ScriptPlaces places(const QString& scriptId) const;

    /// places(), with the topics file read where it is a regular file: read
    /// as readJsDocumentFile(topicsJsLocation(), true) reads it, with its
    /// bound (maxJsDocumentSize()) and its failures, but from the very file
    /// that places() judged, through the descriptor its look holds. No path
    /// is resolved again, and no link followed that places() would not
    /// follow. Where it is something else (Other: a FIFO, a device), the
    /// failure is the read's refusal of it, which opens nothing. A failure
    /// of the read is handed back, never thrown.
    /// @throws std::runtime_error where scriptId names no place, as
    ///         places().
    ScriptPlacesRead placesReadingTopicsFile(const QString& scriptId) const;

    /// What stands at the file of a topic of scriptId (topicLocation()),
    /// judged as places() judges.
    /// @throws std::runtime_error where scriptId or topicFilename names no
    ///         place (see topicLocation()).
    ScriptPlace topicFilePlace(const QString& scriptId, const QString& topicFilename) const;

    /// The entries of the scripts directory but "." and "..", each with
    /// what stands there (its path the scripts directory's and its name,
    /// the name decoded as QFile::decodeName() decodes it), judged as
    /// places() judges, in ascending order of path (QString's order).
    /// Nothing where the scripts directory is missing or cannot be read.
    QList<ScriptPlace> entries() const;

    /// The moves that would take the files of fromId to the places of toId.
    /// @throws ScriptFilesError where a place of toId is taken already, by
    ///         anything (a place that is taken refuses the moves even where
    ///         there is nothing to move into it), or toId names no place.
    QList<ScriptFileMove> plannedMoves(const QString& fromId, const QString& toId) const;

    /// Makes plannedMoves(fromId, toId), each without replacing anything.
    /// Where one fails, those made are moved back first.
    /// @throws ScriptFilesError naming the failure and whatever could not be
    ///         moved back.
    QList<ScriptFileMove> move(const QString& fromId, const QString& toId);

    /// Moves back every move this object made, the last first.
    /// @throws ScriptFilesError naming what stays where.
    void moveBack();

    /// Removes the script directory of scriptId with all below it and its
    /// archive, as present() finds them; never follows a link, below the
    /// directory either. Returns the paths removed.
    /// @throws ScriptFilesError naming the first that could not be removed.
    QStringList remove(const QString& scriptId);

    /// Inside updateScriptsJsAndFiles(): the files of scriptId are removed
    /// as remove() removes them, once the index is saved. Elsewhere the same
    /// as remove().
    void removeOnSave(const QString& scriptId);

    /// Why scriptId could never be stored as a script of this bindle, or an
    /// empty text where it could: it is not a single path component, it names
    /// an archive (ends in ".tar.bz2", the name of another script's archive),
    /// or its archive's name would be longer than the file system allows in
    /// the scripts directory (its nearest existing parent's NAME_MAX; 255
    /// bytes where the system does not say).
    QString whyNotStorable(const QString& scriptId) const;

    /// Whether scriptId ends in ".tar.bz2" and so names another script's
    /// archive as its script directory.
    static bool namesAnArchive(const QString& scriptId);

private:
    friend class ScriptsJsUpdate;
    friend class ChangeIntentRepair;
    class Private;
    Q_DECL_HIDDEN explicit ScriptFiles(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

/// What updateScriptsJsAndFiles() did to the script files.
struct BDL2COMMONCORE_EXPORT ScriptFilesChanged
{
    /// The moves made, in order.
    QList<ScriptFileMove> moved;
    /// The paths removed.
    QStringList removed;
};

/// The locked update of updateScriptsJs(), for a change that moves or removes
/// script files with the records: change gets the index and the ScriptFiles
/// of the very scripts directory the locked update locked. Moves are made at once;
/// where the save then fails (or change throws), the locked update moves them back,
/// and where even that fails, the ScriptFilesError says which file stays
/// where. Removals asked for with ScriptFiles::removeOnSave() are
/// made only once the index is saved, still under the lock; a failed removal
/// throws ScriptFilesError with indexSaved() true. Where the index must be
/// loaded again (a writer that takes no lock replaced it), the moves are
/// moved back before change runs again.
/// @returns the moves made and the paths removed.
/// @throws what updateScriptsJs() throws, and ScriptFilesError.
BDL2COMMONCORE_EXPORT ScriptFilesChanged updateScriptsJsAndFiles(const QString& root,
    bool mustExist, const std::function<void(ScriptsJsParser& index, ScriptFiles& files)>& change,
    std::chrono::milliseconds timeout);

} // namespace BindleManager
