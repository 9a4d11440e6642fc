// Realistic bindles for the benchmarks: a scripts index and a topics file of
// a given size, the same bytes for the same arguments on every run.
#pragma once

#include <QtCore/QString>

namespace BindleBench {

enum class MemberOrder {
    // Member names are the script ids, as the library writes them.
    AsIds,
    // Member names sort in the reverse order of the records' script ids.
    ReverseOfIds,
};

// The script id of the exported script that owns the generated topics file.
QString topicsScriptId();

// Writes "scripts.js" with `records` records below the package root `root`
// (created if needed); returns the file's path.
QString writeScriptsIndex(const QString& root, int records, MemberOrder order);

// Writes the topics file of topicsScriptId() with `topics` topics below the
// package root `root`; returns the file's path.
QString writeTopicsFile(const QString& root, int topics);

} // namespace BindleBench
