/// @file
/// What interrupted saves and writers that died leave in a bindle: found
/// without any lock, removed only under the writer lock.
#pragma once

#include "bdl2commoncore_export.h"
#include "scripts_js_lock.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

namespace BindleManager {

/// One entry that an interrupted save or a writer that died left in a
/// directory the library saves into: the scripts directory, or the topics
/// directory "topics" of a script directory.
struct BDL2COMMONCORE_EXPORT BindleLeftover
{
    /// What the entry is, by its name and what stands there: what it may
    /// be removed as is judged again when it is removed.
    enum class Kind : int {
        /// ".bdl2-temp-" and 12 ASCII letters and digits on a regular file:
        /// a save's temporary file. Removed only where it still is one.
        SaveFile,
        /// ".bdl2-save-" and 12 ASCII letters and digits on a directory
        /// that holds nothing but regular files: the private directory of a
        /// save. Removed only where it still is one.
        SaveDirectory,
        /// "scripts.js." in the scripts directory, or "topics.js." in a
        /// topics directory, and 6 ASCII letters and digits: the form of QSaveFile's temporary
        /// files, which a host that saved through QSaveFile itself may have
        /// left, but which a person may have chosen as well. Never removed.
        PossibleSaveFile,
        /// "scripts.js.lock.break-<pid>-...": a lock file set aside by a
        /// writer that died while taking it over. Removed where no writer
        /// is taking a lock over and process pid runs on no host.
        LockSetAside,
        /// "scripts.js.lock.rmlock": a breaker's file of QLockFile's form.
        /// Removed where it was written on this machine by a process that
        /// no longer runs.
        BreakerFile,
        /// "scripts.js.lock.guard" that is not a regular file: no writer
        /// can take a lock over. Never removed.
        LockGuardNotAFile,
        /// ".fuse_hidden*": a file that a FUSE mount keeps for a file
        /// removed while open; it goes when its last holder closes it.
        /// Never removed.
        FuseHidden,
        /// The name of a save's temporary file or private directory on a
        /// symbolic link, which no save makes. Never followed, never
        /// removed.
        SaveNameOnLink,
        /// The name of a save's temporary file or private directory on
        /// what no save makes under it: a temporary file's name on anything
        /// but a regular file, a private directory's on anything but a
        /// directory, or a private directory that holds anything but
        /// regular files. Never removed.
        SaveNameOnOther,
    };

    /// What the entry is.
    Kind kind = Kind::SaveFile;
    /// The path of the directory that holds the entry, as messages show it.
    QString directory;
    /// The name of the script directory whose topics directory holds the
    /// entry, as it is on disk; empty for the scripts directory itself.
    QByteArray scriptDirectory;
    /// The entry's name, as it is on disk: the name removed is this one,
    /// whatever the name's text shows.
    QByteArray name;
    /// The entry's path, for messages only (an undecodable name shows its
    /// bytes as U+FFFD).
    QString path;
    /// The process that the name or the content names: the writer that set
    /// a lock file aside, the one that wrote a breaker's file; 0 where none.
    qint64 pid = 0;
    /// The host that a breaker's file names; empty for other kinds.
    QString hostName;
    /// Device and inode of the scripts directory listed and of the entry
    /// itself, so that a removal acts only on the very entry listed.
    quint64 scriptsDevice = 0;
    /// See scriptsDevice.
    quint64 scriptsInode = 0;
    /// See scriptsDevice.
    quint64 device = 0;
    /// See scriptsDevice.
    quint64 inode = 0;

    /// Whether removeBindleLeftovers() may remove an entry of this kind,
    /// having judged it again: save files and directories, lock files set
    /// aside and breaker's files. The others are for a person, or go by
    /// themselves.
    bool isRemovable() const;
};

/// What removeBindleLeftovers() did with one leftover.
struct BDL2COMMONCORE_EXPORT LeftoverRemoval
{
    /// The entry is gone (removed, or gone already).
    bool removed = false;
    /// Why it was left where it is; empty where it was removed.
    QString reason;
};

/// The leftovers of the bindle at root, in the scripts directory and in the
/// topics directory of every script directory, in ascending order of
/// directory and name. The scripts directory is reached as readFile()
/// reaches it (links followed where trusted); below it, a link in place of a
/// script directory or a topics directory is never entered.
///
/// Never waits, takes no lock and creates nothing. A save in progress has
/// temporary files of its own: those of the save kinds are leftovers only
/// where no writer holds the writer lock. Nothing where the scripts
/// directory cannot be opened; a directory below it that cannot be read is
/// left out.
BDL2COMMONCORE_EXPORT QList<BindleLeftover> bindleLeftovers(const QString& root);

/// Removes the leftovers that bindleLeftovers() listed, judging each again:
/// only one that isRemovable(), and only while lock is still this writer's,
/// in the scripts directory that lock locked (found under the same device
/// and inode as listed), reached from it without following a link, and
/// still the entry listed. One result per leftover, in order.
BDL2COMMONCORE_EXPORT QList<LeftoverRemoval> removeBindleLeftovers(
    const ScriptsJsLock& lock, const QList<BindleLeftover>& leftovers);

} // namespace BindleManager
