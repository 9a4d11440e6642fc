// Package files: what the library's own units share and hosts do not see.
#pragma once

#include "safe_path.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <limits>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace BindleManager {

// Which file a directory entry is: two names of one file compare equal.
struct Q_DECL_HIDDEN FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;

    friend bool operator==(const FileIdentity& a, const FileIdentity& b)
    {
        return a.device == b.device && a.inode == b.inode;
    }
    friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
};

// A whole file and which file it was; no identity where it was missing.
struct Q_DECL_HIDDEN FileContent
{
    QByteArray data;
    std::optional<FileIdentity> identity;
};

// Why a file of this kind is not read or replaced: "not a regular file
// (FIFO)" and the like.
Q_DECL_HIDDEN QString notRegularFile(mode_t mode);

// The reads below take a bound: a file of more than maxSize bytes (by the
// size of what was opened) is refused before anything is read, with "<size>
// bytes is more than a JS document can hold (at most <maxSize> bytes)" as
// the reason. readFile's own reads are unbounded.
inline constexpr qint64 unlimitedSize = std::numeric_limits<qint64>::max();

// What readFile reads, of an entry already resolved; messages name filename.
// Throws std::runtime_error as readFile.
Q_DECL_HIDDEN FileContent readEntry(
    const DirectoryEntry& entry, const QString& filename, bool mustExist, qint64 maxSize);

// What readEntry reads, of a regular file that a look judged and holds open
// (O_PATH) with the status it judged it by: what is read is that very file,
// opened through its descriptor, and nothing is resolved or looked at again.
// The bound is judged by that status once the file is open. Throws
// std::runtime_error as readEntry.
Q_DECL_HIDDEN QByteArray readJudgedFile(
    const FileDescriptor& file, const struct stat& status, const QString& filename, qint64 maxSize);

// readFile, except that a read that fails because the file was replaced
// under it ("Stale file handle", on a network file system) is tried again,
// up to attempts times in all; the last failure propagates.
Q_DECL_HIDDEN QByteArray readFileRetryingStale(const QString& filename, bool mustExist, int attempts, qint64 maxSize);

// readEntry with the retries of readFileRetryingStale; the entry is resolved
// anew from dir for every attempt.
Q_DECL_HIDDEN FileContent readEntryRetryingStale(const FileDescriptor& dir, const QString& dirPath,
    const QByteArray& name, const QString& filename, bool mustExist, int attempts, qint64 maxSize);

// A FileReadError with the system's error behind it, 0 where none: the
// library's own units tell causes apart by it, never by the message.
class Q_DECL_HIDDEN FileReadFailure : public FileReadError
{
public:
    FileReadFailure(const std::string& message, int systemError);
    ~FileReadFailure() override;

    int systemError() const noexcept;

private:
    int m_systemError;
};

// Thrown where an entry resolved to a file is a link when it is opened:
// someone replaced it in between.
struct Q_DECL_HIDDEN LinkAppeared
{
};

// A save file for an entry already resolved, whose messages and fileName()
// name filePath. Throws as SaveFile::open(), and LinkAppeared.
Q_DECL_HIDDEN SaveFile openSaveFileAt(DirectoryEntry entry, const QString& filePath);

// Commits file as ~SaveFile does, but only where its target entry is still
// the file expected (none: no file at all, which the commit then creates
// without replacing anything that appeared meanwhile) and unchanged() agrees
// right before. False, the save discarded, where either is not so.
// Throws std::runtime_error as ~SaveFile.
Q_DECL_HIDDEN bool commitIfUnchanged(
    SaveFile& file, const std::optional<FileIdentity>& expected, const std::function<bool()>& unchanged);

} // namespace BindleManager
