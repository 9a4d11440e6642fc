// What check finds, and what check --fix repairs of it. Repairs run under
// the writer lock: leftovers are removed by the library in the directory
// that lock locked, each by the very name listed, never through a link,
// for every name there may have been put there to mislead.
#pragma once

#include "commands.h"

#include <bindle_leftovers.h>
#include <change_intents.h>
#include <scripts_js_lock.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// One finding of check, at a file and, where known, a line and column in it.
struct Problem
{
    Problem(const QString& kind, const QString& scriptId, const QString& path, int line, int column,
        const QString& message, const QString& fixed = QString(),
        const std::optional<BindleManager::BindleLeftover>& leftover = std::nullopt)
        : kind(kind)
        , scriptId(scriptId)
        , path(path)
        , line(line)
        , column(column)
        , message(message)
        , fixed(fixed)
        , leftover(leftover)
    {
    }

    // A stable camelCase word per kind of problem, such as "pageMissing".
    QString kind;
    // The script id concerned; empty where none is.
    QString scriptId;
    QString path;
    int line;
    int column;
    QString message;
    // What --fix did about it; empty where it needs a person.
    QString fixed;
    // The leftover found, as listed, where the problem is one.
    std::optional<BindleManager::BindleLeftover> leftover;
    // The interrupted change found, as listed, where the problem is one.
    std::optional<BindleManager::InterruptedChange> change;
    // What --fix would do about it, in the words of its "fixed"; empty where
    // it needs a person.
    QString repair;
};

// Completes or undoes, holding lock, every interrupted change found, and
// marks what that repaired of the other findings: the files of a record
// that were missing, or that no record named, until the change was made
// whole, as the library finds them now in the scripts directory of root. A
// change that is left says why in its message.
void repairChanges(const QString& root, const BindleManager::ScriptsJsLock& lock, QList<Problem>& problems);

// Sets the repair of every finding that check --fix would repair as it
// finds the bindle now: leftovers it removes, a lock file it takes over, the
// findings a rewrite of the index repairs (where markRewrite would rewrite).
void markRepairs(QList<Problem>& problems);

// Removes, holding lock, what interrupted saves and dead writers left:
// temporary files and directories of saves, lock files set aside (while no
// writer takes a lock over) and breaker's files whose process is gone. A
// leftover that is not removed says why in its message.
void removeLeftovers(const BindleManager::ScriptsJsLock& lock, QList<Problem>& problems);

// Marks the findings that a rewrite of the index repairs (members renamed,
// repeated, shadowed or carrying what the record form drops) and tells
// whether a rewrite is due: never for an index that does not load or holds
// invalid UTF-8, whose bytes a rewrite would change.
bool markRewrite(QList<Problem>& problems);

// Rewrites the index of the bindle through the locked update, where
// markRewrite found it due, and only while it holds the bytes judged (read
// under the lock that check took): a change since then is another writer's,
// and what a rewrite would drop of it was never shown. Where the rewrite is
// not made, the findings it was to repair say why.
void rewriteIndex(const Context& context, const QByteArray& judged, QList<Problem>& problems);
