// What stands at a place below a directory held open, judged as the
// library's reads reach it: every component relative to the directory
// before it, a link followed only where it is trusted (isTrustedLink()),
// and what another user's link leads to never looked at, so that no answer
// tells what stands behind it.
#pragma once

#include "safe_path.h"
#include "script_files.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <sys/stat.h>

namespace BindleManager {

// What one look found; a directory found is held open (O_PATH) where it
// was asked for, to look further below it.
struct Q_DECL_HIDDEN PlaceLook
{
    ScriptPlace::Kind kind = ScriptPlace::Kind::Missing;
    QString reason;
    FileDescriptor directory;
};

// What a look that keeps a regular file found: the look, and where it found
// a regular file, that file held open (O_PATH) with the status it was
// judged by, so that a read of it opens what was judged.
struct Q_DECL_HIDDEN FileLook
{
    PlaceLook look;
    FileDescriptor file;
    struct stat status = {};
};

// What stands at name in the directory dir, whose path messages show as
// shownDir. With keepDirectory, a directory found is opened in directory.
Q_DECL_HIDDEN PlaceLook lookAt(
    const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name, bool keepDirectory);

// What stands at the path of components below dir, each component looked
// at as lookAt() looks; a component on the way that is no directory leaves
// the place missing, one that cannot be looked at or is not followed
// leaves it so, with its reason.
Q_DECL_HIDDEN PlaceLook lookBelow(
    const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components);

// lookBelow(), a regular file found at the last component held open. Where
// no component is a link, as nearly everywhere, one call finds it.
Q_DECL_HIDDEN FileLook lookBelowKeepingFile(
    const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components);

} // namespace BindleManager
