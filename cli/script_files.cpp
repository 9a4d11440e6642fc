#include "script_files.h"

#include "command_support.h"

#include <tools.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>

namespace {

bool isThere(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QStringList scriptFiles(const QString& root, const QString& scriptId)
{
    return {BindleManager::scriptLocation(root, scriptId), BindleManager::scriptArchiveLocation(root, scriptId)};
}

// An id that is not one path component has no files.
QStringList scriptFilesOrNone(const QString& root, const QString& scriptId)
{
    try {
        return scriptFiles(root, scriptId);
    } catch (const std::runtime_error&) {
        return QStringList();
    }
}

// A rename that never replaces: a target that appears after the check stays.
QString renamed(const FileMove& move)
{
    const QByteArray from = QFile::encodeName(move.from);
    const QByteArray to = QFile::encodeName(move.to);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return QString();
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString describe(const FileMove& move)
{
    return QStringLiteral("'%1' to '%2'").arg(move.from, move.to);
}

} // namespace

QStringList presentScriptFiles(const QString& root, const QString& scriptId)
{
    QStringList present;
    for (const QString& path : scriptFilesOrNone(root, scriptId)) {
        if (isThere(path))
            present.append(path);
    }
    return present;
}

ScriptFileMoves::ScriptFileMoves(const QString& root, const QString& fromId, const QString& toId)
{
    QStringList targets;
    try {
        targets = scriptFiles(root, toId);
    } catch (const std::runtime_error& e) {
        throw failure(messageOf(e));
    }
    // A taken place refuses the rename even where there is nothing to move
    // into it: the new id's files would be some other script's.
    for (const QString& target : targets) {
        if (isThere(target))
            throw failure(QStringLiteral("'%1' exists already; nothing was changed").arg(target));
    }
    const QStringList sources = scriptFilesOrNone(root, fromId);
    for (qsizetype i = 0; i < sources.size(); ++i) {
        if (isThere(sources.at(i)))
            m_moves.append({sources.at(i), targets.at(i)});
    }
}

void ScriptFileMoves::run()
{
    for (; m_done < m_moves.size(); ++m_done) {
        const QString reason = renamed(m_moves.at(m_done));
        if (reason.isEmpty())
            continue;
        const QString failed = QStringLiteral("cannot move %1: %2").arg(describe(m_moves.at(m_done)), reason);
        try {
            undo();
        } catch (const CommandFailure& e) {
            throw failure(failed + QStringLiteral("; ") + messageOf(e));
        }
        throw failure(failed + QStringLiteral("; nothing was changed"));
    }
}

void ScriptFileMoves::undo()
{
    QStringList stranded;
    for (; m_done > 0; --m_done) {
        const FileMove& move = m_moves.at(m_done - 1);
        const QString reason = renamed({move.to, move.from});
        if (!reason.isEmpty())
            stranded.append(QStringLiteral("'%1' stays at '%2' (%3)").arg(move.from, move.to, reason));
    }
    if (!stranded.isEmpty())
        throw failure(QStringLiteral("could not move back: ") + stranded.join(QStringLiteral("; ")));
}

QStringList removeScriptFiles(const QString& root, const QString& scriptId)
{
    QStringList removed;
    for (const QString& path : presentScriptFiles(root, scriptId)) {
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink()) {
            if (!QDir(path).removeRecursively())
                throw failure(QStringLiteral("cannot remove all of '%1'").arg(path));
        } else {
            QFile file(path);
            if (!file.remove())
                throw failure(QStringLiteral("cannot remove '%1': %2").arg(path, file.errorString()));
        }
        removed.append(path);
    }
    return removed;
}
