// The entries of a scripts directory, read once: check judges every place of
// every record, and asking the directory once for its entries and the places
// in each script directory costs a few calls relative to its descriptor where
// a look at each path resolves it again from the root.
#pragma once

#include <scripts_directory.h>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

struct Location;

class ScriptsListing
{
public:
    using Entry = BindleManager::ScriptsDirectoryEntry;

    // Lists the scripts directory of root; one that cannot be opened or
    // read lists nothing, and holds() then looks at each path itself.
    explicit ScriptsListing(const QString& root);

    // The entries in ascending order of name (as QDir::Name sorts them).
    const QList<Entry>& entries() const { return m_entries; }
    const Entry* find(const QString& name) const;

    // Whether the location of the script is there: a directory where it is
    // one, a regular file otherwise, links followed.
    bool holds(const QString& scriptId, const Location& location) const;

private:
    bool m_listed = false;
    QList<Entry> m_entries;
    QHash<QString, qsizetype> m_byName;
};
