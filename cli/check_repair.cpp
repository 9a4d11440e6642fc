/*
 * Carries out the repairs of problems already found and writes each outcome back into the list:
 * text in fixed where a repair worked, or the reason added to message where it did not. Leftovers
 * and interrupted changes go in batches to calls that take the writer lock, and their results are
 * matched to the findings by position. The index takes two steps: markRewrite marks its findings
 * fixed in advance, and rewriteIndex takes the marks back if the rewrite throws. markRepairs
 * changes no file and only notes what a repair would do.
 */
#include "check_repair.h"

#include "failures.h"
#include "index_access.h"
#include "messages.h"
#include "script_id_arguments.h"

#include <script_files.h>
#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QSet>

using namespace BindleManager;

namespace {

// Also serves as a marker: rewriteIndex finds the problems to take back by comparing fixed with
// this very text.
const QString indexRewritten = QStringLiteral("the index was rewritten");

} // namespace

void removeLeftovers(const ScriptsJsLock& lock, QList<Problem>& problems)
{
    // These point into problems, so nothing may be added to or removed from that list while they
    // are in use. Entry i here belongs to entry i of leftovers, and so to result i of the removal.
    QList<Problem*> removable;
    QList<BindleLeftover> leftovers;
    for (Problem& problem : problems) {
        if (problem.leftover && problem.leftover->isRemovable()) {
            removable.append(&problem);
            leftovers.append(*problem.leftover);
        }
    }
    const QList<LeftoverRemoval> removals = removeBindleLeftovers(lock, leftovers);
    for (qsizetype i = 0; i < removals.size(); ++i) {
        if (removals.at(i).removed)
            removable.at(i)->fixed = QStringLiteral("removed");
        else
            removable.at(i)->message += QStringLiteral("; not removed: ") + removals.at(i).reason;
    }
}

namespace {

// The script ids whose files a change moves or removes.
QSet<QString> scriptIdsOf(const InterruptedChange& change)
{
    // A rename counts under both ids, as it can empty the places of one and fill those of the
    // other.
    QSet<QString> scriptIds(change.removals.cbegin(), change.removals.cend());
    for (const IntendedRename& rename : change.renames)
        scriptIds << rename.fromId << rename.toId;
    return scriptIds;
}

// Whether anything stands at path, a place of scriptId, as files finds it
// relative to the scripts directory it opened: a link counts, whether it is
// followed (the caller's or root's) or not (another user's, never followed).
bool standsAt(const ScriptFiles& files, const QString& scriptId, const QString& path)
{
    if (files.present(scriptId).contains(path))
        return true;
    // Asked only when present does not list the path; a place of any kind but Missing counts as
    // something there.
    try {
        const ScriptPlaces places = files.places(scriptId);
        for (const ScriptPlace* place : {&places.directory, &places.page, &places.archive, &places.topicsFile}) {
            if (place->path == path)
                return place->kind != ScriptPlace::Kind::Missing;
        }
    } catch (const std::runtime_error&) {
        // An id that names no place has nothing there.
    }
    return false;
}

// A finding about the files of a record that a repaired change may have
// settled, judged again by whether anything stands at its path now.
void markSettled(const ScriptFiles& files, const QSet<QString>& scriptIds, Problem& problem)
{
    static const QSet<QString> missing = {QStringLiteral("scriptDirectoryMissing"), QStringLiteral("pageMissing"),
        QStringLiteral("archiveMissing"), QStringLiteral("topicsFileMissing")};
    static const QSet<QString> unlisted = {QStringLiteral("unlistedScriptDirectory"), QStringLiteral("unlistedArchive")};
    // A problem with an outcome of its own keeps that text, and ids that no repaired change
    // touched are not looked at again.
    if (!problem.fixed.isEmpty() || !scriptIds.contains(problem.scriptId))
        return;
    if (!missing.contains(problem.kind) && !unlisted.contains(problem.kind))
        return;
    // The two groups settle in opposite ways: pageMissing is settled once something stands at its
    // path, unlistedArchive once nothing does.
    const bool there = standsAt(files, problem.scriptId, problem.path);
    if ((missing.contains(problem.kind) && there) || (unlisted.contains(problem.kind) && !there))
        problem.fixed = QStringLiteral("settled with the interrupted change");
}

} // namespace

void repairChanges(const QString& root, const ScriptsJsLock& lock, QList<Problem>& problems)
{
    QList<Problem*> found;
    QList<InterruptedChange> changes;
    for (Problem& problem : problems) {
        if (problem.change) {
            found.append(&problem);
            changes.append(*problem.change);
        }
    }
    if (changes.isEmpty())
        return;
    const QList<ChangeRepair> repairs = repairInterruptedChanges(lock, changes);
    QSet<QString> settled;
    for (qsizetype i = 0; i < repairs.size(); ++i) {
        if (repairs.at(i).repaired) {
            found.at(i)->fixed = repairs.at(i).done;
            settled += scriptIdsOf(changes.at(i));
        } else {
            found.at(i)->message += QStringLiteral("; not repaired: ") + repairs.at(i).reason;
        }
    }
    if (settled.isEmpty())
        return;
    // Opened only after the repairs, so that the findings are judged by what they left in place.
    const ScriptFiles files(root);
    for (Problem& problem : problems)
        markSettled(files, settled, problem);
}

namespace {

const QSet<QString> rewritten = {QStringLiteral("memberRenamed"), QStringLiteral("memberShadowed"),
    QStringLiteral("memberRepeated"), QStringLiteral("memberDropped"), QStringLiteral("timeRewritten"),
    QStringLiteral("byteOrderMark"), QStringLiteral("lineEndsRewritten")};

// Whether a rewrite of the index is due and can keep its text.
bool rewriteDue(const QList<Problem>& problems)
{
    // Stays empty when no finding calls for a rewrite, which then is not due.
    QString indexPath;
    for (const Problem& problem : problems) {
        if (problem.kind == QLatin1String("indexDoesNotLoad"))
            return false;
        if (rewritten.contains(problem.kind))
            indexPath = problem.path;
    }
    if (indexPath.isEmpty())
        return false;
    // Needs its own pass, since an invalidUtf8 finding may come in the list before the one that
    // gives indexPath. Invalid text in another file does not stop the rewrite.
    for (const Problem& problem : problems) {
        if (problem.kind == QLatin1String("invalidUtf8") && problem.path == indexPath)
            return false;
    }
    return true;
}

} // namespace

void markRepairs(QList<Problem>& problems)
{
    const bool rewrite = rewriteDue(problems);
    for (Problem& problem : problems) {
        if (problem.leftover && problem.leftover->isRemovable())
            problem.repair = QStringLiteral("removed");
        else if (problem.kind == QLatin1String("lockLeftBehind") || problem.kind == QLatin1String("lockIsLink"))
            problem.repair = QStringLiteral("taken over and removed");
        else if (rewrite && rewritten.contains(problem.kind))
            problem.repair = indexRewritten;
    }
}

bool markRewrite(QList<Problem>& problems)
{
    if (!rewriteDue(problems))
        return false;
    // Marked before anything is written; a rewrite that fails must clear these again.
    for (Problem& problem : problems) {
        if (rewritten.contains(problem.kind))
            problem.fixed = indexRewritten;
    }
    return true;
}

void rewriteIndex(const Context& context, const QByteArray& judged, QList<Problem>& problems)
{
    const QString indexPath = scriptsJsLocation(context.root);
    // The rewrite drops what check showed it drops; its findings say so.
    Context rewriting = context;
    rewriting.dropUnknown = true;
    // Only Normal is lowered; any other verbosity stays as the caller set it.
    if (rewriting.verbosity == Verbosity::Normal)
        rewriting.verbosity = Verbosity::Quiet;
    QString why;
    try {
        updateIndex(rewriting, true, [&](ScriptsJsParser&) {
            // Compares the index's bytes now with those the findings were judged on, so that a
            // change made in between is not rewritten on the strength of old findings.
            if (readJsDocumentFile(indexPath, false) != judged)
                throw failure(QStringLiteral("'%1' changed since check read it; run check again").arg(indexPath));
        });
        return;
    } catch (const std::exception& e) {
        why = inOwnWords(e);
    }
    // Problems fixed in other ways, such as "removed", carry a different text and keep it.
    for (Problem& problem : problems) {
        if (problem.fixed == indexRewritten) {
            problem.fixed.clear();
            problem.message += QStringLiteral("; not rewritten: ") + why;
        }
    }
}
