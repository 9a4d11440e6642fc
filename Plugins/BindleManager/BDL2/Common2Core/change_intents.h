/// @file
/// The changes of a bindle that take more than one step: a rename that moves
/// a script's files and then saves the index, a removal that saves the index
/// and then removes the files. updateScriptsJsAndFiles() records what such a
/// change is to do before its first step, in a file of its own in the
/// scripts directory, and removes that record once the change is complete.
/// A record whose writer is gone tells what a change that was interrupted
/// left half done; repairInterruptedChanges() completes or undoes it.
#pragma once

#include "bdl2commoncore_export.h"
#include "scripts_js_lock.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

namespace BindleManager {

/// One move of a script's directory or archive that a change intended.
struct BDL2COMMONCORE_EXPORT IntendedMove
{
    /// The entry's name before the move, as it is on disk.
    QByteArray fromName;
    /// The entry's name after the move, as it is on disk.
    QByteArray toName;
    /// The path before the move, for messages only.
    QString from;
    /// The path after the move, for messages only.
    QString to;
};

/// One rename of a record whose files a change was moving along.
struct BDL2COMMONCORE_EXPORT IntendedRename
{
    /// The script id the record had.
    QString fromId;
    /// The script id it was to get.
    QString toId;
    /// The moves of its files, in the order they were made.
    QList<IntendedMove> moves;
};

/// A change that moves or removes script files and whose writer is gone
/// before it was complete, as its record tells it.
struct BDL2COMMONCORE_EXPORT InterruptedChange
{
    /// The root of the bindle it was found in.
    QString root;
    /// The record's name in the scripts directory, as it is on disk:
    /// ".bdl2-intent-" and 12 ASCII letters and digits.
    QByteArray name;
    /// The record's path, for messages only.
    QString path;
    /// Why the record does not read as one; empty where it does. A record
    /// that does not read is left for a person.
    QString unreadable;
    /// The renames whose files the change moved, or was to move.
    QList<IntendedRename> renames;
    /// The script ids whose files were to be removed once the index no
    /// longer named them.
    QStringList removals;
    /// The writer's process id.
    qint64 pid = 0;
    /// The writer's host name.
    QString hostName;
    /// The size of the index that the change started from, in bytes; -1
    /// where there was none.
    qint64 indexSize = -1;
    /// The SHA-256 of that index, in hexadecimal.
    QByteArray indexSha256;
    /// Device and inode of the scripts directory listed and of the record
    /// itself, so that a repair acts only on the very record listed.
    quint64 scriptsDevice = 0;
    /// See scriptsDevice.
    quint64 scriptsInode = 0;
    /// See scriptsDevice.
    quint64 device = 0;
    /// See scriptsDevice.
    quint64 inode = 0;
};

/// What repairInterruptedChanges() did with one interrupted change.
struct BDL2COMMONCORE_EXPORT ChangeRepair
{
    /// The bindle is in one consistent state and the record is gone.
    bool repaired = false;
    /// What was done, where repaired: "the files were moved back to 1.2",
    /// "the files were moved on to 1.2-moved", "the files were at 1.2
    /// already", "the files of 1.2 were removed", or "nothing was left to do".
    QString done;
    /// Why the change was left as it is, where it was not repaired.
    QString reason;
};

/// The interrupted changes of the bindle at root, in ascending order of
/// their records' names: every record of a change whose writer is gone. A
/// writer holds the writer lock from before it writes its record until it
/// has removed it; a record counts as interrupted unless the lock is held,
/// by a holder that is alive, by the process that wrote it, or that
/// process still runs on this host.
///
/// Never waits, takes no lock and creates nothing. Nothing where the
/// scripts directory cannot be opened.
BDL2COMMONCORE_EXPORT QList<InterruptedChange> interruptedChanges(const QString& root);

/// Completes or undoes each change that interruptedChanges() listed, so that
/// the index and the files agree again, judging each anew: only while lock
/// is still this writer's, in the scripts directory it locked (under the
/// device and inode listed), and only where the record is still the one
/// listed and its writer is still gone.
///
/// A rename whose record the index names by its old script id is undone
/// (its files moved back), one the index names by its new id is completed
/// (the files moved on); where the index names both or neither, or does not
/// load, the change is left for a person. The files of a removal are removed
/// where the index no longer names the record, and left where it does (the
/// removal was never saved). Nothing is ever replaced: a move whose target
/// is taken is left for a person. The record is removed once its change is
/// complete. One result per change, in order.
BDL2COMMONCORE_EXPORT QList<ChangeRepair> repairInterruptedChanges(
    const ScriptsJsLock& lock, const QList<InterruptedChange>& changes);

} // namespace BindleManager
