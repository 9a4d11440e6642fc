// The record of a change that moves or removes script files: what the
// locked update writes before the change's first step and removes once the
// change is complete.
#pragma once

#include "change_intents.h"
#include "safe_path.h"
#include "script_files.h"
#include "tools_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace BindleManager {

// The record of one change, in the scripts directory open as dir. Nothing is
// written until the change has a step to record: a change that moves and
// removes nothing costs no system call. Every write is durable before it
// returns (the record's file and the directory synced), and replaces the
// record whole, so that a reader sees one version of it.
class Q_DECL_HIDDEN ChangeIntentFile
{
public:
    ChangeIntentFile(int dir, const QString& root);
    // Leaves the record where it is: a change that could not be completed
    // nor undone is told by it.
    ~ChangeIntentFile();
    ChangeIntentFile(const ChangeIntentFile&) = delete;
    ChangeIntentFile& operator=(const ChangeIntentFile&) = delete;

    // The index the change starts from; read only where a record is written.
    void setIndexBefore(const FileContent* loaded);

    // Records moves of fromId's files to toId's places before they are made.
    // Throws ScriptFilesError where the record cannot be written.
    void recordRename(const QString& fromId, const QString& toId, const QList<ScriptFileMove>& moves);
    // Records the script ids whose files go once the index is saved, where
    // they are more than recorded. Throws ScriptFilesError as recordRename.
    void recordRemovals(const QStringList& scriptIds);
    // Forgets the steps recorded, for a change made again from the start; the
    // file stays until the next record or remove().
    void reset();
    // Removes the record: the change is complete, or undone. Best effort:
    // a record left behind finds nothing left to do when it is repaired.
    void remove();

private:
    void write();

    int m_dir;
    QString m_root;
    QByteArray m_name;
    const FileContent* m_loaded = nullptr;
    QList<IntendedRename> m_renames;
    QStringList m_removals;
};

// The name form of a record: ".bdl2-intent-" and 12 ASCII letters and digits.
Q_DECL_HIDDEN bool isChangeIntentName(const QByteArray& name);

} // namespace BindleManager
