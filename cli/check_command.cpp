#include "check_command.h"

#include "command_support.h"
#include "documents.h"
#include "jsontext.h"
#include "text.h"

#include <scripts_js_lock.h>
#include <tools.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <optional>

#include <unistd.h>

using namespace BindleManager;

namespace {

// One finding of check, at a file and, where known, a line and column in it.
struct Problem
{
    QString path;
    QString message;
    int line = 0;
    int column = 0;
};

Problem located(const LocatedError& e, const QString& what)
{
    return {e.path(), what + e.reason(), e.line(), e.column()};
}

void checkRecord(const QString& root, const StorableScriptIds& storable, const ExportedScriptInformation& esi,
    QList<Problem>& problems)
{
    const QString scriptId = esi.id();
    const QString uncreatable = storable.whyNot(scriptId);
    if (!uncreatable.isEmpty()) {
        problems.append({scriptsJsLocation(root), uncreatable});
        return;
    }
    for (const Location& location : locationsOf(root, scriptId)) {
        if (!present(location))
            problems.append({location.path, QStringLiteral("%1 of script %2 is missing").arg(location.name, scriptId)});
    }
    const QString topicsJs = topicsJsLocation(root, scriptId);
    if (!QFileInfo(topicsJs).isFile())
        return;
    QVector<Topic> topics;
    const QString doNotRead = QStringLiteral("topics do not read: ");
    try {
        topics = readTopics(topicsJs);
    } catch (const LocatedError& e) {
        problems.append(located(e, doNotRead));
        return;
    } catch (const std::exception& e) {
        problems.append({topicsJs, doNotRead + messageOf(e)});
        return;
    }
    for (const Topic& topic : topics) {
        if (topic.filename.isEmpty())
            continue;
        try {
            const QString file = topicLocation(root, scriptId, topic.filename);
            if (!QFileInfo(file).isFile())
                problems.append({file, QStringLiteral("file of topic %1 is missing").arg(topic.id)});
        } catch (const std::exception& e) {
            problems.append({topicsJs, messageOf(e)});
        }
    }
}

// A lock file whose holder is gone. The next writer takes it over; until
// then it tells whose save did not finish. Something other than a file
// under the lock's name blocks every writer, or is taken over by the next.
void checkLockFile(const QString& root, QList<Problem>& problems)
{
    const QString path = scriptsJsLockLocation(root);
    const QFileInfo entry(path);
    if (entry.isSymLink()) {
        problems.append({path, QStringLiteral("symbolic link in place of the lock file; the next writer removes it")});
        return;
    }
    if (entry.exists() && !entry.isFile()) {
        problems.append(
            {path, QStringLiteral("lock file that is not a regular file; writers wait for it until they time out")});
        return;
    }
    const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(root);
    if (holder && !holder->alive) {
        problems.append({path,
            QStringLiteral("lock file left by process %1 on host %2, which is gone")
                .arg(QString::number(holder->pid), holder->hostName)});
    }
}

// What a scripts directory entry is, where the lock leaves it behind.
std::optional<QString> lockLeftover(const QFileInfo& entry)
{
    const QString name = entry.fileName();
    if (name.startsWith(QLatin1String("scripts.js.lock.break-")))
        return QStringLiteral("lock file set aside by a writer that died while taking it over");
    if (name == QLatin1String("scripts.js.lock.rmlock"))
        return QStringLiteral("breaker's file left by a writer that died while taking a lock over");
    if (name.startsWith(QLatin1String(".fuse_hidden")))
        return QStringLiteral("file that a FUSE mount kept for a file removed while open");
    if (name == QLatin1String("scripts.js.lock.guard") && (entry.isSymLink() || !entry.isFile()))
        return QStringLiteral("guard of the lock that is not a regular file; writers cannot take a lock over");
    return std::nullopt;
}

// Entries of the scripts directory that the index does not account for,
// and what the lock left behind. A writer saves through a temporary file
// beside the index, so they are looked for under the writer lock: a
// temporary file then is a leftover, never a save still running. The lock
// is tried once, never waited for; where a writer holds it, or it cannot be
// taken for lack of permission, temporary files are left alone while a
// writer holds it.
void checkScriptsDirectory(const Context& context, const QSet<QString>* scriptIds, QList<Problem>& problems)
{
    const QString& root = context.root;
    const QString scriptsPath = scriptsLocation(root);
    std::optional<ScriptsJsLock> lock;
    if (QFileInfo(scriptsPath).isDir() && ::access(QFile::encodeName(scriptsPath).constData(), W_OK) == 0) {
        try {
            lock.emplace(root, std::chrono::milliseconds(0));
        } catch (const ScriptsJsLockTimeoutError&) {
            // Held by a writer (or blocked): looked for without the lock.
        }
    }
    const std::optional<ScriptsJsLockHolder> holder = lock ? std::nullopt : ScriptsJsLock::holder(root);
    const bool writerMayBeSaving = holder && holder->alive;

    static const QRegularExpression saveLeftover(QStringLiteral("^scripts\\.js\\.[A-Za-z0-9]{6}$"));
    // Where others may write the scripts directory, a save opens in a
    // private directory beside the index first.
    static const QRegularExpression saveDirectoryLeftover(QStringLiteral("^\\.bdl2-save-[A-Za-z0-9]{12}$"));
    static const QString archiveSuffix = QStringLiteral(".tar.bz2");
    const QDir scriptsDir(scriptsPath);
    const QFileInfoList entries
        = scriptsDir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString path = scriptsDir.path() + QDir::separator() + name;
        // The lock file itself is checkLockFile's.
        if (name == QFileInfo(scriptsJsLockLocation(root)).fileName())
            continue;
        if (const std::optional<QString> leftover = lockLeftover(entry)) {
            problems.append({path, *leftover});
        } else if (saveLeftover.match(name).hasMatch()) {
            if (!writerMayBeSaving)
                problems.append({path, QStringLiteral("temporary file left by an interrupted save")});
        } else if (saveDirectoryLeftover.match(name).hasMatch() && entry.isDir()) {
            if (!writerMayBeSaving)
                problems.append({path, QStringLiteral("temporary directory left by an interrupted save")});
        } else if (scriptIds && entry.isDir() && !scriptIds->contains(name)) {
            problems.append({path, QStringLiteral("script directory that no record names")});
        } else if (scriptIds && !entry.isDir() && name.endsWith(archiveSuffix)
            && !scriptIds->contains(name.chopped(archiveSuffix.size()))) {
            problems.append({path, QStringLiteral("archive that no record names")});
        }
    }
}

} // namespace

int runCheck(const Context& context, const QCommandLineParser&, const QStringList&)
{
    const QString indexPath = scriptsJsLocation(context.root);
    const QString doesNotLoad = QStringLiteral("index does not load: ");
    QList<Problem> problems;
    QSet<QString> scriptIds;
    bool indexLoaded = false;
    try {
        const ScriptsJsParser index = readIndex(context, true);
        indexLoaded = true;
        const StorableScriptIds storable(context.root);
        for (const SaveChange& change : saveChanges(indexPath))
            problems.append({indexPath, change.message, change.line});
        for (const ExportedScriptInformation& esi : index.getExportedScriptInformations()) {
            scriptIds.insert(esi.id());
            checkRecord(context.root, storable, esi, problems);
        }
    } catch (const LocatedError& e) {
        problems.append(located(e, doesNotLoad));
    } catch (const std::exception& e) {
        problems.append({indexPath, doesNotLoad + messageOf(e)});
    }
    checkLockFile(context.root, problems);
    checkScriptsDirectory(context, indexLoaded ? &scriptIds : nullptr, problems);

    if (context.json) {
        QJsonArray array;
        for (const Problem& problem : problems) {
            QJsonObject json{{QLatin1String("path"), problem.path}, {QLatin1String("problem"), problem.message}};
            if (problem.line > 0)
                json.insert(QLatin1String("line"), problem.line);
            if (problem.column > 0)
                json.insert(QLatin1String("column"), problem.column);
            array.append(json);
        }
        printJson(context, QJsonDocument(array));
    } else if (problems.isEmpty()) {
        if (context.verbosity != Verbosity::Quiet)
            context.out << "no problems found\n";
    } else {
        for (const Problem& problem : problems) {
            context.out << escaped(LocatedError::place(problem.path, problem.line, problem.column)) << ": "
                        << escaped(problem.message) << '\n';
        }
    }
    return problems.isEmpty() ? 0 : 1;
}
