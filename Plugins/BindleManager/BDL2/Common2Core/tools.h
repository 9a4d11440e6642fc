/// @file
/// Package files: whole-file reads, opening files with exceptions instead of
/// error codes, atomic save files, and the names of every file and directory of
/// a bindle. Every failure is a std::runtime_error whose message names the path
/// as the caller passed it.
///
/// Paths are resolved for directories that others can write: every component
/// is reached relative to the directory it stands in, and a symbolic link is
/// followed only where it belongs to the caller or to root, in the bindle and
/// on the way to it. Another user's link, whoever owns the directory it
/// stands in, is an error that names it, its owner and where it leads:
/// "'<link>' is a link owned by user <name>, not by you or root; not followed
/// (give the path it leads to, '<target>', where you trust it)". Paths longer
/// than PATH_MAX work.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <memory>
#include <stdexcept>
#include <string>

/// The common core of the bindle manager: package files, JS documents and
/// the records they carry.
///
/// The message (what()) of every exception the library throws is UTF-8
/// text: paths, script ids and names appear as the caller gave them,
/// converted with QString::toStdString(), and Qt's error texts likewise; use
/// QString::fromUtf8(e.what()) to show one. The QString thrown by the two
/// lookups of the scripts index that miss is a QString as it is.
namespace BindleManager {

/// Thrown where a file cannot be read: readFile(), and the loads of every JS
/// document. The message is readFile()'s; a handler for std::runtime_error
/// catches it too.
class BDL2COMMONCORE_EXPORT FileReadError : public std::runtime_error
{
public:
    /// The error with its message.
    explicit FileReadError(const std::string& message);
    ~FileReadError() override;
};

/// Thrown where a save fails: a save file that cannot be opened, or its
/// commit. The message is SaveFile's; a handler for std::runtime_error
/// catches it too.
class BDL2COMMONCORE_EXPORT FileSaveError : public std::runtime_error
{
public:
    /// The error with its message.
    explicit FileSaveError(const std::string& message);
    ~FileSaveError() override;
};

/// Owner of one QSaveFile open for writing. Everything written goes into a
/// temporary file beside the target; when the SaveFile goes out of scope the
/// temporary file replaces the target in one step, and a failed commit throws
/// out of the destructor.
///
/// The target is the file that a read of the path gets: trusted links are
/// followed as the kernel follows them (a ".." after a link leaves the link's
/// target), a dangling one to where the file would be created. The target's
/// directory is resolved once, when the SaveFile opens; the temporary file and
/// the commit (also one through get()) work in that directory, whatever its
/// name stands for later. The new file gets the replaced file's owner, group
/// and mode as far as the system lets the saver (all as root, the group where
/// the saver belongs to it), its access ACL exactly (no entry that the
/// directory's default ACL gives new files and the replaced file lacked) and
/// its extended attributes; a file that replaces none keeps what the system
/// gives it. It never grants more than the replaced file: where the ACL cannot
/// be kept, the group gets the ACL's group entry, not its mask, and set-id
/// bits stay only where owner and group stay. What the system refuses is no
/// error, except an inherited entry that cannot be removed. Messages name the
/// path as the caller passed it, and so does the QSaveFile's fileName().
///
/// The temporary file is unnamed where the file system allows it. Every name
/// the library gives a temporary file is ".bdl2-temp-" and 12 ASCII letters
/// and digits, in the target's directory; where others may write that
/// directory, the file is opened in a private directory beside the target,
/// ".bdl2-save-" and 12 such characters, first. Only QSaveFile's own steps
/// name a file "<target>.XXXXXX" in the target's directory, each for an
/// instant: where the file system has no unnamed files and only its owner
/// may write the directory, between QSaveFile's open and the library's
/// rename; and in a commit through get(), from QSaveFile's link (or the
/// library's rename back to QSaveFile's name) to its rename over the target.
///
/// A write that falls short or fails, or a flush that fails, makes the commit
/// fail and leaves the target as it was. A SaveFile destroyed while another
/// exception propagates never commits and never throws: the target keeps its
/// previous content and the temporary file is discarded. That is also the way
/// to abandon a save: throw out of the SaveFile's scope.
///
/// @warning QSaveFile::cancelWriting() through get() does not abandon the
///          save quietly: the SaveFile still commits at the end of its scope,
///          the commit fails, and the destructor throws the commit message.
///
/// A SaveFile is used by one thread at a time. Two SaveFiles for one target
/// each write their own temporary file; the one that commits last wins.
///
/// commit() does the same without a throwing destructor, where a SaveFile
/// is held in a std::optional, a std::unique_ptr or a member.
///
/// @code
/// void writeReport(const QString& path, const QList<QByteArray>& lines)
/// {
///     BindleManager::SaveFile file = BindleManager::openSaveFile(path); // throws: no temporary file
///     for (const QByteArray& line : lines) {
///         if (line.isEmpty())
///             throw std::invalid_argument("empty line"); // path keeps its old content
///         file->write(line + '\n');
///     }
/// } // commits here; throws std::runtime_error when that fails
/// @endcode
class BDL2COMMONCORE_EXPORT SaveFile
{
public:
    SaveFile() = delete;
    /// Takes over other's file; other is left owning nothing and commits nothing.
    SaveFile(SaveFile&& other) noexcept;
    /// Commits (never while unwinding, and not when the holder committed
    /// through get() or with commit()).
    /// @throws FileSaveError as commit().
    ~SaveFile() noexcept(false);

    /// Commits now, as the destructor would at the end of the scope; the
    /// destructor then does nothing, whatever the outcome. For a SaveFile
    /// whose destructor must not throw: one held in a std::optional or a
    /// std::unique_ptr, or a member.
    /// @throws FileSaveError "Commit on temporary save file '<path>'
    ///         failed: <reason>" when a write, the flush, the sync or the
    ///         rename failed; the target then keeps its previous content.
    ///         Where only the sync of the directory failed after the rename,
    ///         the reason is "the new content was renamed into place, but the
    ///         directory could not be synced: <reason>; it may be lost after
    ///         a crash": the target holds the new content, which a crash may
    ///         still undo. A file system that cannot sync a directory at all
    ///         is no failure.
    /// @throws std::logic_error where there is nothing to commit: the
    ///         SaveFile was moved from or committed already, or its file was
    ///         committed through get().
    void commit();

    /// A SaveFile open for writing to filePath.
    /// @throws FileSaveError "Failed to create temporary save file
    ///         '<path>': <reason>" when the temporary file cannot be created
    ///         in the target's directory, and at once, creating nothing, when
    ///         the target is a FIFO, socket or device or links loop.
    static SaveFile open(const QString& filePath);

    /// @{
    /// The open QSaveFile, to write the new content to.
    QSaveFile* get();
    QSaveFile* operator->();
    /// @}

private:
    friend struct SaveFileAccess;
    explicit SaveFile(const QString& filePath);

    std::unique_ptr<QSaveFile> m_saveFile;
    // Exceptions in flight when this SaveFile was made: more at destruction
    // means it is being destroyed by stack unwinding.
    int m_uncaughtExceptions;
};

/// SaveFile::open(filePath).
/// @throws std::runtime_error as SaveFile::open().
BDL2COMMONCORE_EXPORT SaveFile openSaveFile(const QString& filePath);

/// Replaces filePath atomically with content.
/// @throws std::runtime_error as SaveFile::open() and ~SaveFile(); the target
///         is then unchanged.
BDL2COMMONCORE_EXPORT void writeSaveFile(const QString& filePath, const QByteArray& content);

/// The whole file, without a size limit. A missing file throws when mustExist
/// is true and reads as empty otherwise; missing means that the open found no
/// file, so a file being replaced by a rename is never missing; a dangling
/// link is not missing, it fails to open. A FIFO, socket, device or directory
/// is refused by what was opened, and the open never blocks on one; a lease
/// on the file (a file server's oplock) is waited for until its holder gives
/// it up, as by any reader. A read that fails part way throws with the
/// system's reason. Nothing retries.
/// @throws FileReadError "File '<path>' doesn't exist" (missing, with
///         mustExist), or "Unable to read file at <path>: <reason>" when it
///         cannot be opened, is not a regular file, or a read fails.
BDL2COMMONCORE_EXPORT QByteArray readFile(const QString& filename, bool mustExist);

/// The whole file that a user names as input (a file to import, say; never
/// a file of a bindle): readFile(filename, true), except where the name
/// leads to one of the calling process's own open descriptors: /dev/stdin,
/// /dev/fd/N (a shell's process substitution), /proc/self/fd/N, or
/// /proc/PID/fd/N with this process's PID. That open file is read, for the
/// kernel's links there stand for open files, not for the paths their text
/// shows, and the caller's own process made them. A pipe, terminal or socket
/// is read from where it stands to its end; a regular file is opened anew,
/// as the kernel opens such a name, and read from its start, also where its
/// name is gone; a directory is refused. Every other name, a FIFO named by
/// its own path among them, is read or refused as by readFile().
/// @throws FileReadError as readFile() with mustExist.
BDL2COMMONCORE_EXPORT QByteArray readInputFile(const QString& filename);

/// Opens file read-only or read-write (never truncating); the caller closes it.
/// With existingOnly, a missing file throws instead of being created. Only a
/// regular file is opened (a FIFO, device or directory is refused at once,
/// without blocking), and a read-write open creates one only where no link
/// stands (a dangling link fails to open). Where nobody but the caller and
/// root can change what the name leads to (no link and no directory on the
/// way that another user may change), the QFile then opens by its own name,
/// keeps it, and is checked to be the very file judged.
/// @warning Elsewhere, in a directory others can write, the QFile is given the
///          descriptor judged, and Qt keeps no name for a QFile opened so:
///          once open, file.fileName() is empty, also after close(), and the
///          QFile cannot be opened again by name without setFileName(). Take
///          the name before the call; the messages name it as it was.
/// @throws std::runtime_error "Unable to open file '<path>' for reading|r/w:
///         <reason>", the reason "<file does not exist!>" for a missing file
///         with existingOnly.
BDL2COMMONCORE_EXPORT void openFile(QFile& file, bool readOnly, bool existingOnly);

/// @{
/// Fixed places: in the user's home directory, asked for on every call, and
/// the shared overview location. With HOME unset or empty, Qt's home
/// directory is "/", so localBdlDir() is "//BDL2" and serverBdlDir()
/// "//BDL2-Uploads".
BDL2COMMONCORE_EXPORT QString localBdlDir();
BDL2COMMONCORE_EXPORT QString serverBdlDir();
BDL2COMMONCORE_EXPORT QString bdlOverviewLocation();
/// @}

/// @{
/// Locations inside the bindle at the package root `root`. Paths are composed
/// as text and never normalised; nothing on disk is looked at. A script id or
/// topic file name that is not a single path component (it contains the
/// separator, or is "." or "..") is refused.
/// @throws std::runtime_error "script id '<id>' is not a single path
///         component" (or "topic file name '<name>' ..."), from the functions
///         that take a script id or topic file name.
BDL2COMMONCORE_EXPORT QString scriptsLocation(const QString& root);
BDL2COMMONCORE_EXPORT QString scriptsJsLocation(const QString& root);
BDL2COMMONCORE_EXPORT QString scriptLocation(const QString& root, const QString& scriptId);
BDL2COMMONCORE_EXPORT QString scriptHtmlLocation(const QString& root, const QString& scriptId);
BDL2COMMONCORE_EXPORT QString scriptArchiveLocation(const QString& root, const QString& scriptId);
BDL2COMMONCORE_EXPORT QString topicsLocation(const QString& root, const QString& scriptId);
BDL2COMMONCORE_EXPORT QString topicsJsLocation(const QString& root, const QString& scriptId);
BDL2COMMONCORE_EXPORT QString topicLocation(const QString& root, const QString& scriptId, const QString& topicFilename);
/// @}

/// The global name of the scripts index (scriptsJsLocation()): "scriptsJs",
/// the property of globalThis that the file assigns and that
/// ScriptsJsParser writes. Never throws.
BDL2COMMONCORE_EXPORT QString scriptsJsGlobalName();
/// The global name of a topics file (topicsJsLocation()): "topicsJs", which
/// updateTopicsJs() writes; to read one with the array document's read(),
/// and to write one. Never throws.
BDL2COMMONCORE_EXPORT QString topicsJsGlobalName();

} // namespace BindleManager
