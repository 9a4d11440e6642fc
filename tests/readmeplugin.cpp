// The host guide's code for the scripts index, taken from docs/host-guide.md as it
// stands by the build (readme-road.cpp), and the plug-in's entry around it.
#include "readme-road.cpp"

#include "readmeplugin.h"

QString useReadmeBindle(const QString& root)
{
    addExportedScript(root);
    const bool removed = removeExportedScript(root, QStringLiteral("12.5-intro"));
    const bool removedAgain = removeExportedScript(root, QStringLiteral("12.5-intro"));
    return QStringLiteral("added, %1, then %2")
        .arg(removed ? QStringLiteral("removed") : QStringLiteral("not removed"),
            removedAgain ? QStringLiteral("removed again") : QStringLiteral("not there"));
}

// For hosts that load it with dlopen() or QLibrary: what useReadmeBindle()
// returns, as UTF-8, into out (NUL-terminated, at most size bytes).
extern "C" Q_DECL_EXPORT void useBindle(const char* root, char* out, int size)
{
    qstrncpy(out, useReadmeBindle(QString::fromUtf8(root)).toUtf8().constData(), size);
}
