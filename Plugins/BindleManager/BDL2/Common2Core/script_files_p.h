// The script files of a bindle: what the library's own units share and hosts
// do not see.
#pragma once

#include "safe_path.h"
#include "script_files.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace BindleManager {

class ChangeIntentFile;

class Q_DECL_HIDDEN ScriptFiles::Private
{
public:
    // The scripts directory of root, opened by the library's link rule.
    explicit Private(const QString& root);
    // The scripts directory already open as dir.
    Private(const FileDescriptor& dir, const QString& root);

    // The directory, or a ScriptFilesError with why it could not be opened.
    int directory() const;

    QString root;
    FileDescriptor dir;
    // Why dir is invalid where the directory is there but cannot be opened;
    // empty where it is missing, which holds nothing.
    QString openFailure;
    long nameMax = 255;
    // The moves made, for moveBack().
    QList<ScriptFileMove> done;
    // Inside the locked update: removals wait for the save.
    bool removalsWait = false;
    QStringList waitingRemovals;
    // Inside the locked update: the record of the change, written before the
    // first move.
    ChangeIntentFile* intent = nullptr;
};

} // namespace BindleManager
