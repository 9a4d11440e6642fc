/// @file
/// The entries of a bindle's scripts directory, listed once, with the places
/// of each script directory: for tools that judge every script of a bindle.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace BindleManager {

/// One entry of a bindle's scripts directory, as listScriptsDirectory()
/// found it. A link is followed by the library's link rule (see tools.h):
/// only where it belongs to this process's user or root, on the way and in
/// the place; another user's link is listed as a link that is neither a
/// directory nor a file, and what it leads to is never looked at.
struct ScriptsDirectoryEntry
{
    /// The entry's name, decoded as QFile::decodeName() decodes it.
    QString name;
    /// The entry itself is a symbolic link.
    bool isLink = false;
    /// A directory, a trusted link followed.
    bool isDirectory = false;
    /// A regular file, a trusted link followed.
    bool isFile = false;
    /// For a directory: the page that scriptHtmlLocation() names in it is a
    /// regular file, reached by the same rule.
    bool hasPage = false;
    /// For a directory: the topics file that topicsJsLocation() names in it
    /// is a regular file, reached by the same rule.
    bool hasTopicsFile = false;
};

/// The entries of the scripts directory of the bindle at root, in ascending
/// order of name (QString's order), but "." and "..". The directory is
/// opened as the library opens it for its own reads, following only the
/// links of this process's user or root, and every entry is judged relative
/// to it, each component of a page's or topics file's path relative to the
/// directory before it, by the same rule: one listing, and the looks into
/// each script directory.
/// Nothing where the directory cannot be opened or read.
BDL2COMMONCORE_EXPORT std::optional<QList<ScriptsDirectoryEntry>> listScriptsDirectory(const QString& root);

/// The entry name of the scripts directory of the bindle at root, opened as
/// listScriptsDirectory() opens it, judged as it judges each entry, without
/// listing the others. Nothing where there is no such entry or the directory
/// cannot be opened, or where name is not a single path component.
BDL2COMMONCORE_EXPORT std::optional<ScriptsDirectoryEntry> scriptsDirectoryEntry(
    const QString& root, const QString& name);

} // namespace BindleManager
