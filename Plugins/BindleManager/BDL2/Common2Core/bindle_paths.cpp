/*
 * Builds the paths inside a bindle by extending its root one component at a time. The functions
 * nest: topicsJsLocation() goes through topicsLocation() to scriptLocation(), where the script id
 * is checked, so every path made from an id throws std::runtime_error for one that is not a single
 * component. The file system is not consulted, so a returned path need not exist.
 */
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QStringBuilder>

#include <stdexcept>
#include <string>

namespace BindleManager {

namespace {

// Script ids and topic file names name one entry of a directory; anything
// else would reach outside the bindle. A path ends at a NUL character, so a
// name holding one would name the entry of the name before it: another
// record's directory.
void requireSingleComponent(const QString& component, const char* what)
{
    // Tested first so that the message quotes only the part before the NUL: an id of "ab", NUL,
    // "cd" is reported with 'ab'.
    const qsizetype nul = component.indexOf(QChar(0));
    if (nul >= 0) {
        throw std::runtime_error(std::string(what) + " holds a NUL character after '"
            + component.left(nul).toStdString() + "', at which every path ends: it is not a single path component");
    }
    // Only the whole names "." and ".." are refused: "a/b" and ".." throw, while "..a" and "a.b"
    // pass.
    if (component.contains(QDir::separator()) || component == QLatin1String(".") || component == QLatin1String("..")) {
        throw std::runtime_error(
            std::string(what) + " '" + component.toStdString() + "' is not a single path component");
    }
}

} // namespace

QString localBdlDir()
{
    return QDir::homePath() % QDir::separator() % QLatin1String("BDL2");
}

QString serverBdlDir()
{
    return QDir::homePath() % QDir::separator() % QLatin1String("BDL2-Uploads");
}

QString bdlOverviewLocation()
{
    return QStringLiteral("/shd/WQZ/WS/share/Tarn/BDL-overview");
}

QString scriptsLocation(const QString& root)
{
    return root % QDir::separator() % QLatin1String("scripts");
}

QString scriptsJsLocation(const QString& root)
{
    return scriptsLocation(root) % QDir::separator() % QLatin1String("scripts.js");
}

QString scriptLocation(const QString& root, const QString& scriptId)
{
    requireSingleComponent(scriptId, "script id");
    return scriptsLocation(root) % QDir::separator() % scriptId;
}

QString scriptHtmlLocation(const QString& root, const QString& scriptId)
{
    return scriptLocation(root, scriptId) % QDir::separator() % QLatin1String("index.html");
}

QString scriptArchiveLocation(const QString& root, const QString& scriptId)
{
    // The archive lies beside the script directory, not in it: root "/r" and id "foo" give
    // "/r/scripts/foo.tar.bz2".
    return scriptLocation(root, scriptId) % QLatin1String(".tar.bz2");
}

QString topicsLocation(const QString& root, const QString& scriptId)
{
    return scriptLocation(root, scriptId) % QDir::separator() % QLatin1String("topics");
}

QString topicsJsLocation(const QString& root, const QString& scriptId)
{
    return topicsLocation(root, scriptId) % QDir::separator() % QLatin1String("topics.js");
}

QString scriptsJsGlobalName()
{
    return QStringLiteral("scriptsJs");
}

QString topicsJsGlobalName()
{
    return QStringLiteral("topicsJs");
}

QString topicLocation(const QString& root, const QString& scriptId, const QString& topicFilename)
{
    // Checked before topicsLocation() checks the script id, so where both are bad the topic file
    // name is the one reported.
    requireSingleComponent(topicFilename, "topic file name");
    return topicsLocation(root, scriptId) % QDir::separator() % topicFilename;
}

} // namespace BindleManager
