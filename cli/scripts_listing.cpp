/*
 * Answers whether a script's files exist from one listing of the scripts directory, taken in the
 * constructor. holds() finds the entry by name and reads its flags, choosing by the location's
 * key; without a listing it falls back on present(), which judges the place already found.
 */
#include "scripts_listing.h"

#include "script_places.h"

#include <QtCore/QLatin1String>

ScriptsListing::ScriptsListing(const QString& root)
{
    std::optional<QList<Entry>> entries = BindleManager::listScriptsDirectory(root);
    if (!entries)
        return;
    // An empty directory counts as listed too, so holds() then denies everything without falling
    // back.
    m_listed = true;
    m_entries = std::move(*entries);
    m_byName.reserve(m_entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        m_byName.insert(m_entries.at(i).name, i);
}

const ScriptsListing::Entry* ScriptsListing::find(const QString& name) const
{
    const auto it = m_byName.constFind(name);
    return it == m_byName.constEnd() ? nullptr : &m_entries.at(*it);
}

bool ScriptsListing::holds(const QString& scriptId, const Location& location) const
{
    if (!m_listed)
        return present(location);
    static const QString archiveSuffix = QStringLiteral(".tar.bz2");
    if (location.key == QLatin1String("archive")) {
        const Entry* archive = find(scriptId + archiveSuffix);
        return archive && archive->isFile;
    }
    // Page and topics file are flags of the directory's entry, so without the directory they are
    // absent too.
    const Entry* directory = find(scriptId);
    if (!directory || !directory->isDirectory)
        return false;
    if (location.key == QLatin1String("page"))
        return directory->hasPage;
    if (location.key == QLatin1String("topicsFile"))
        return directory->hasTopicsFile;
    return true;
}
