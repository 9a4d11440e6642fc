// The files that belong to a record of the scripts index: its script
// directory and, beside it, its archive. They are named by the script id, so
// they move when the id changes and go when the record goes.
#pragma once

#include "descriptor.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// The script directory and the archive of scriptId, those that are there (a
// link counts as there, and is never followed). Nothing for an id that names
// no place on disk.
QStringList presentScriptFiles(const QString& root, const QString& scriptId);

// One rename of a file or directory within the scripts directory.
struct FileMove
{
    QString from;
    QString to;
};

// The scripts directory below root, as an O_PATH descriptor. The root's path
// is the user's to name, but others may write the root, so a link in place
// of "scripts" is followed only where the kernel's protected-symlinks rule
// would follow it. Invalid where it cannot be opened; reason then says why
// where errno does not.
Descriptor openScriptsDirectory(const QString& root, QString& reason);

// The scripts directory of a root, opened once: the entries of a script are
// looked at, moved and removed relative to it, so they stay in the directory
// that was opened whatever its path comes to name meanwhile. A link in place
// of the scripts directory is followed only where the kernel's
// protected-symlinks rule would follow it, as the library follows links. A
// missing directory holds nothing.
class ScriptsDirectory
{
public:
    explicit ScriptsDirectory(const QString& root);

    // Whether the entry that path names is there; a link counts as there.
    bool has(const QString& path) const;
    // Those of paths that are there.
    QStringList present(const QStringList& paths) const;
    // A rename that never replaces; empty, or the reason it failed.
    QString rename(const FileMove& move) const;
    // Removes the entry and all below it, never following a link; empty, or
    // the reason of the first failure.
    QString remove(const QString& path) const;
    // Makes the directory name in the directory that path names, where it is
    // missing; a path that is a link is not followed, and refused. Empty, or
    // the reason it failed.
    QString makeDirectoryIn(const QString& path, const QString& name) const;
    // Why makeDirectoryIn(path, ...) could not make a directory there, or
    // empty; for a dry run, which makes nothing.
    QString whyNoDirectoryIn(const QString& path) const;

private:
    // The directory that path names, opened without following a link; -1
    // and the reason where it cannot be.
    int openDirectoryAt(const QString& path, QString& reason) const;

    // Declared first: the open below sets it where it fails for a reason of its own.
    QString m_openFailure;
    Descriptor m_fd;
};

// The moves that take the files of one script id to the places of another,
// checked before any is made: a place of the new id that is taken refuses
// them all, whether or not there is a file to move into it.
class ScriptFileMoves
{
public:
    // Throws a CommandFailure naming the first target that exists already,
    // or the id that names no place.
    ScriptFileMoves(const QString& root, const QString& fromId, const QString& toId);

    const QList<FileMove>& moves() const { return m_moves; }

    // Makes the moves in order. Where one fails, those made are moved back,
    // so that every file is in one of its two places, and a CommandFailure
    // names the failure and whatever could not be moved back.
    void run();
    // Moves back what run() moved; a CommandFailure names what stays where.
    void undo();

private:
    ScriptsDirectory m_directory;
    QList<FileMove> m_moves;
    qsizetype m_done = 0;
};

// Removes a script's directory, with all below it, and its archive; a link
// is removed, not what it points to. Returns the paths removed; a
// CommandFailure names the first that could not be removed.
QStringList removeScriptFiles(const QString& root, const QString& scriptId);
