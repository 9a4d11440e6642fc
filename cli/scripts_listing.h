// The entries of a scripts directory, read once: check judges every place of
// every record, and asking the directory once for its entries and their types
// costs one read where a look at each place costs one system call.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

class ScriptsListing
{
public:
    // One entry; isDir and isFile follow a link, as QFileInfo does.
    struct Entry
    {
        QString name;
        bool isLink = false;
        bool isDir = false;
        bool isFile = false;
    };

    // Lists directory; one that cannot be read lists nothing, and holds()
    // then looks at each path itself.
    explicit ScriptsListing(const QString& directory);

    // The entries in ascending order of name (as QDir::Name sorts them).
    const QList<Entry>& entries() const { return m_entries; }
    const Entry* find(const QString& name) const;

    // Whether path is a directory (isDirectory) or a regular file, links
    // followed: a path in the listed directory is judged by its entry, one
    // below an entry that is no directory is not there, any other is looked at.
    bool holds(const QString& path, bool isDirectory) const;

private:
    QString m_prefix;
    bool m_listed = false;
    QList<Entry> m_entries;
    QHash<QString, qsizetype> m_byName;
};
