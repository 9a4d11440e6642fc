#include "check_command.h"

#include "check_lock.h"
#include "check_repair.h"
#include "deferred_signals.h"
#include "documents.h"
#include "index_access.h"
#include "jsontext.h"
#include "lock_wait.h"
#include "messages.h"
#include "options.h"
#include "reporting.h"
#include "script_places.h"
#include "text.h"

#include <bindle_leftovers.h>
#include <change_intents.h>
#include <scripts_directory.h>
#include <scripts_js_lock.h>
#include <tools.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;

namespace {

const QString fixOption = QStringLiteral("fix");

Problem locatedProblem(const QString& kind, const LocatedError& e, const QString& what)
{
    return {kind, QString(), e.path(), e.line(), e.column(), what + inOwnWords(e.reason())};
}

// Invalid UTF-8 is shown and saved as U+FFFD: the bytes would be lost.
void checkUtf8(const QString& path, const QByteArray& content, const QString& scriptId, QList<Problem>& problems)
{
    if (const std::optional<InvalidUtf8> invalid = firstInvalidUtf8(content)) {
        problems.append({QStringLiteral("invalidUtf8"), scriptId, path, invalid->line, invalid->column,
            QStringLiteral("invalid UTF-8 (byte 0x%1), which bdl2 shows as U+FFFD; mend the file by hand")
                .arg(invalid->byte, 2, 16, QLatin1Char('0'))});
    }
}

// What the next save writes otherwise than the file has it, beyond the
// records: the library writes no byte order mark, and line feeds only.
void checkTextForm(const QString& path, const QByteArray& content, QList<Problem>& problems)
{
    if (content.startsWith("\xef\xbb\xbf")) {
        problems.append({QStringLiteral("byteOrderMark"), QString(), path, 1, 1,
            QStringLiteral("byte order mark; the next save drops it")});
    }
    const qsizetype crlf = content.indexOf("\r\n");
    if (crlf >= 0) {
        problems.append({QStringLiteral("lineEndsRewritten"), QString(), path, int(content.left(crlf).count('\n')) + 1,
            0, QStringLiteral("CRLF line ends; the next save writes line feeds only")});
    }
}

QString missingKind(const Location& location)
{
    static const QHash<QString, QString> kinds = {
        {QStringLiteral("script directory"), QStringLiteral("scriptDirectoryMissing")},
        {QStringLiteral("page"), QStringLiteral("pageMissing")},
        {QStringLiteral("archive"), QStringLiteral("archiveMissing")},
        {QStringLiteral("topics file"), QStringLiteral("topicsFileMissing")},
    };
    return kinds.value(location.name, QStringLiteral("fileMissing"));
}

// A place the library did not judge: another user's link, which it does
// not follow, named with its owner, or a place it cannot look at.
Problem notJudgedProblem(const QString& scriptId, const ScriptPlace& place, const QString& what)
{
    if (place.kind == ScriptPlace::Kind::LinkNotFollowed)
        return {QStringLiteral("linkNotFollowed"), scriptId, place.path, 0, 0, what + QStringLiteral(": ") + place.reason};
    return {QStringLiteral("placeUnreadable"), scriptId, place.path, 0, 0,
        what + QStringLiteral(" cannot be looked at: ") + place.reason};
}

// The topics file of a record, as files read it where it judged it: read
// once, for its UTF-8 and its topics.
void checkTopics(const ScriptFiles& files, const QString& scriptId, const ScriptPlacesRead& read, QList<Problem>& problems)
{
    const QString& topicsJs = read.places.topicsFile.path;
    QVector<Topic> topics;
    const QString doNotRead = QStringLiteral("topics do not read: ");
    const QString kind = QStringLiteral("topicsDoNotRead");
    try {
        if (read.topicsFileError)
            std::rethrow_exception(read.topicsFileError);
        const QByteArray& content = read.topicsFileContent;
        checkUtf8(topicsJs, content, scriptId, problems);
        topics = readTopics(topicsJs, content);
    } catch (const LocatedError& e) {
        problems.append(locatedProblem(kind, e, doNotRead));
        problems.last().scriptId = scriptId;
        return;
    } catch (const std::exception& e) {
        problems.append({kind, scriptId, topicsJs, 0, 0, doNotRead + inOwnWords(e)});
        return;
    }
    for (const Topic& topic : topics) {
        if (topic.filename.isEmpty())
            continue;
        try {
            const ScriptPlace file = files.topicFilePlace(scriptId, topic.filename);
            if (!notJudged(file).isEmpty()) {
                problems.append(notJudgedProblem(scriptId, file, QStringLiteral("file of topic %1").arg(topic.id)));
            } else if (file.kind != ScriptPlace::Kind::File) {
                problems.append({QStringLiteral("topicFileMissing"), scriptId, file.path, 0, 0,
                    QStringLiteral("file of topic %1 is missing").arg(topic.id)});
            }
        } catch (const std::exception& e) {
            problems.append({QStringLiteral("topicFileNameInvalid"), scriptId, topicsJs, 0, 0, inOwnWords(e)});
        }
    }
}

const QString archiveSuffix = QStringLiteral(".tar.bz2");

// The names of the scripts directory's entries, as ScriptFiles::entries()
// listed them, each a view of its entry's path; empty where it listed
// nothing.
using ListedNames = QSet<QStringView>;

ListedNames namesOf(const QList<ScriptPlace>& entries)
{
    ListedNames names;
    names.reserve(entries.size());
    for (const ScriptPlace& entry : entries)
        names.insert(QStringView(entry.path).mid(entry.path.lastIndexOf(QLatin1Char('/')) + 1));
    return names;
}

// The places of scriptId, its topics file read where it is one. Where the
// listing holds neither its directory nor its archive, all four are
// missing, as a look would find them: the listing said so already, and a
// look at each costs calls for every such record.
ScriptPlacesRead placesOf(
    const QString& root, const ScriptFiles& files, const ListedNames& listed, const QString& scriptId)
{
    if (listed.isEmpty() || listed.contains(scriptId) || listed.contains(QString(scriptId + archiveSuffix)))
        return files.placesReadingTopicsFile(scriptId);
    const auto missing = [](const QString& path) { return ScriptPlace{path, ScriptPlace::Kind::Missing, QString()}; };
    return {{missing(scriptLocation(root, scriptId)), missing(scriptHtmlLocation(root, scriptId)),
                missing(scriptArchiveLocation(root, scriptId)), missing(topicsJsLocation(root, scriptId))},
        QByteArray(), nullptr};
}

// The places of a record, each looked at relative to the scripts directory
// that files opened. A link that is not followed is named once, at the
// first place behind it.
void checkRecord(const QString& root, const ScriptFiles& files, const ListedNames& listed, const QString& scriptId,
    QList<Problem>& problems)
{
    const QString uncreatable = files.whyNotStorable(scriptId);
    if (!uncreatable.isEmpty()) {
        problems.append({QStringLiteral("scriptIdUnusable"), scriptId, scriptsJsLocation(root), 0, 0, uncreatable});
        return;
    }
    bool hasTopicsFile = false;
    QString namedLink;
    const ScriptPlacesRead read = placesOf(root, files, listed, scriptId);
    for (const Location& location : locationsOf(read.places)) {
        if (present(location)) {
            hasTopicsFile = hasTopicsFile || location.key == QLatin1String("topicsFile");
            continue;
        }
        const QString why = notJudged(location.place);
        const QString notRegular = notRegularFile(location);
        if (!why.isEmpty()) {
            if (why != namedLink) {
                problems.append(notJudgedProblem(
                    scriptId, location.place, QStringLiteral("%1 of script %2").arg(location.name, scriptId)));
                namedLink = why;
            }
        } else if (!notRegular.isEmpty() && location.key == QLatin1String("topicsFile")) {
            // A topics file that is there is judged as topics that do not read.
            hasTopicsFile = true;
        } else if (!notRegular.isEmpty()) {
            problems.append({location.key + QStringLiteral("NotAFile"), scriptId, location.place.path, 0, 0,
                QStringLiteral("%1 of script %2 is %3").arg(location.name, scriptId, notRegular)});
        } else {
            problems.append({missingKind(location), scriptId, location.place.path, 0, 0,
                QStringLiteral("%1 of script %2 is missing").arg(location.name, scriptId)});
        }
    }
    if (hasTopicsFile)
        checkTopics(files, scriptId, read, problems);
}

// checkRecord for every script id, in that order. The checks wait mostly
// for the file system, so slices of them run at once, each on its own
// thread.
QList<Problem> checkRecords(
    const QString& root, const ScriptFiles& files, const ListedNames& listed, const QStringList& scriptIds)
{
    constexpr qsizetype recordsPerSlice = 2048;
    const qsizetype threads = std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, 4);
    const qsizetype slices = std::clamp<qsizetype>(scriptIds.size() / recordsPerSlice, 1, threads);
    const qsizetype perSlice = (scriptIds.size() + slices - 1) / slices;
    const auto checkSlice = [&](qsizetype first) {
        QList<Problem> found;
        for (qsizetype i = first; i < std::min(first + perSlice, scriptIds.size()); ++i)
            checkRecord(root, files, listed, scriptIds.at(i), found);
        return found;
    };
    std::vector<std::future<QList<Problem>>> others;
    for (qsizetype slice = 1; slice < slices; ++slice)
        others.push_back(std::async(std::launch::async, checkSlice, slice * perSlice));
    QList<Problem> problems = checkSlice(0);
    for (std::future<QList<Problem>>& other : others)
        problems.append(other.get());
    return problems;
}

// The index: whether it loads, its text, and what its next save changes.
// Returns the script ids it holds, or nothing where it does not load. The
// file is read once, by the load: its text is judged in the bytes that the
// records are of, which content keeps for a repair.
std::optional<QSet<QString>> checkIndex(const Context& context, const ScriptFiles& files,
    const std::shared_future<QList<ScriptPlace>>& entries, QByteArray& content, QList<Problem>& problems)
{
    const QString indexPath = scriptsJsLocation(context.root);
    // Its UTF-8 and its form, ahead of every other finding of the index.
    bool textChecked = false;
    const auto checkText = [&] {
        if (std::exchange(textChecked, true))
            return;
        checkUtf8(indexPath, content, QString(), problems);
        checkTextForm(indexPath, content, problems);
    };
    const QString doesNotLoad = QStringLiteral("index does not load: ");
    const QString kind = QStringLiteral("indexDoesNotLoad");
    try {
        const IndexRecords index = readRecords(context, true, content);
        checkText();
        // The places of the members and what the next save changes are
        // found while the records are checked: each reads only the text or
        // the records.
        std::future<QList<SaveChange>> changes = std::async(std::launch::async, [&] {
            const QList<JsonText::Entry> entries = JsonText::ofJsDocument(content, true).entries();
            if (std::optional<QList<SaveChange>> changes = saveChanges(entries, index.members()))
                return std::move(*changes);
            return saveChanges(entries, indexObjectOf(content));
        });
        // The index keys each record by its script id.
        const QStringList ids = index.getExportedScriptInformations().keys();
        const QSet<QString> scriptIds(ids.cbegin(), ids.cend());
        QList<Problem> recordProblems = checkRecords(context.root, files, namesOf(entries.get()), ids);
        for (const SaveChange& change : changes.get())
            problems.append({change.kind, change.scriptId, indexPath, change.line, 0, change.message});
        problems.append(std::move(recordProblems));
        return scriptIds;
    } catch (const LocatedError& e) {
        checkText();
        problems.append(locatedProblem(kind, e, doesNotLoad));
    } catch (const std::exception& e) {
        checkText();
        problems.append({kind, QString(), indexPath, 0, 0, doesNotLoad + inOwnWords(e)});
    }
    return std::nullopt;
}

// What an interrupted change was doing, in the words check uses.
QString describe(const InterruptedChange& change)
{
    QStringList steps;
    for (const IntendedRename& rename : change.renames)
        steps.append(QStringLiteral("an interrupted rename of %1 to %2").arg(rename.fromId, rename.toId));
    if (!change.removals.isEmpty()) {
        steps.append(
            QStringLiteral("an interrupted removal of the files of %1").arg(change.removals.join(QStringLiteral(", "))));
    }
    return steps.join(QStringLiteral(" and ")) + QStringLiteral(" by process %1 on host '%2', which is gone; check --fix ")
                                                   .arg(QString::number(change.pid), change.hostName)
        + (change.renames.isEmpty() ? QStringLiteral("completes it") : QStringLiteral("completes or undoes it"));
}

// The changes that moved or removed files and were interrupted half way:
// the index and the files disagree until they are completed or undone.
void checkChanges(const QList<InterruptedChange>& found, QList<Problem>& problems)
{
    for (const InterruptedChange& change : found) {
        if (!change.unreadable.isEmpty()) {
            problems.append({QStringLiteral("changeRecordUnreadable"), QString(), change.path, 0, 0,
                QStringLiteral("record of a change that does not read (%1); left for a person").arg(change.unreadable)});
            continue;
        }
        const bool isRename = !change.renames.isEmpty();
        Problem problem(isRename ? QStringLiteral("interruptedRename") : QStringLiteral("interruptedRemoval"),
            isRename ? change.renames.first().fromId : change.removals.value(0), change.path, 0, 0, describe(change));
        problem.change = change;
        problems.append(problem);
    }
}

// The word and the message of a kind of leftover.
std::pair<QString, QString> describe(BindleLeftover::Kind kind)
{
    using Kind = BindleLeftover::Kind;
    switch (kind) {
    case Kind::SaveFile:
        return {QStringLiteral("saveFileLeftBehind"), QStringLiteral("temporary file left by an interrupted save")};
    case Kind::SaveDirectory:
        return {QStringLiteral("saveDirectoryLeftBehind"),
            QStringLiteral("temporary directory left by an interrupted save")};
    case Kind::PossibleSaveFile:
        return {QStringLiteral("possibleSaveFile"),
            QStringLiteral("file named as QSaveFile names its temporary files, which an interrupted save of a host "
                           "or of an older release may have left; it may be a person's file, and is left for a "
                           "person to remove")};
    case Kind::LockSetAside:
        return {QStringLiteral("lockSetAside"),
            QStringLiteral("lock file set aside by a writer that died while taking it over")};
    case Kind::BreakerFile:
        return {QStringLiteral("breakerFileLeftBehind"),
            QStringLiteral("breaker's file left by a writer that died while taking a lock over")};
    case Kind::LockGuardNotAFile:
        return {QStringLiteral("lockGuardNotAFile"),
            QStringLiteral("guard of the lock that is not a regular file; writers cannot take a lock over; remove "
                           "it by hand")};
    case Kind::SaveNameOnLink:
        return {QStringLiteral("saveNameOnLink"),
            QStringLiteral("symbolic link under the name of a save's temporary file or directory, which no save "
                           "makes; not followed, and left for a person to remove")};
    case Kind::SaveNameOnOther:
        return {QStringLiteral("saveNameOnOther"),
            QStringLiteral("entry under the name of a save's temporary file or directory that no save makes "
                           "there (not a regular file, or a directory that holds more than regular files); left "
                           "for a person to remove")};
    case Kind::FuseHidden:
        break;
    }
    return {QStringLiteral("fuseHidden"),
        QStringLiteral("file that a FUSE mount kept for a file removed while open; it goes when the process that "
                       "holds it open ends, and stays where the mount ended first: remove it by hand then")};
}

// Whether a save in progress makes files of this kind.
bool isSaveKind(BindleLeftover::Kind kind)
{
    using Kind = BindleLeftover::Kind;
    return kind == Kind::SaveFile || kind == Kind::SaveDirectory || kind == Kind::PossibleSaveFile;
}

// What the lock and interrupted saves left behind, in the scripts directory
// and the topics directories. A writer saves through temporary files, so
// those of saves are judged only where no writer may be saving: under the
// writer lock, or where its holder is gone or there is none. Returns the
// names of the scripts directory's leftovers.
QSet<QString> checkLeftovers(const QList<BindleLeftover>& found, bool writerMayBeSaving, QList<Problem>& problems)
{
    QSet<QString> names;
    for (const BindleLeftover& leftover : found) {
        if (leftover.scriptDirectory.isEmpty())
            names.insert(QFile::decodeName(leftover.name));
        if (writerMayBeSaving && isSaveKind(leftover.kind))
            continue;
        const auto [kind, message] = describe(leftover.kind);
        problems.append(
            {kind, QFile::decodeName(leftover.scriptDirectory), leftover.path, 0, 0, message, QString(), leftover});
    }
    return names;
}

// Entries of the scripts directory that the index does not account for,
// and the leftovers of the lock and of saves, in the order of their paths.
void checkScriptsDirectory(const QString& root, const QList<ScriptPlace>& entries,
    const QList<BindleLeftover>& leftoversFound, const QSet<QString>* scriptIds, bool writerMayBeSaving,
    QList<Problem>& problems)
{
    const QString lockName = QFileInfo(scriptsJsLockLocation(root)).fileName();
    QList<Problem> found;
    const QSet<QString> leftovers = checkLeftovers(leftoversFound, writerMayBeSaving, found);
    for (const ScriptPlace& entry : entries) {
        const QString name = entry.path.mid(entry.path.lastIndexOf(QLatin1Char('/')) + 1);
        const QString& path = entry.path;
        const bool isDirectory = entry.kind == ScriptPlace::Kind::Directory;
        if (name == lockName || leftovers.contains(name) || !scriptIds)
            continue;
        if (entry.kind == ScriptPlace::Kind::LinkNotFollowed && !scriptIds->contains(name)
            && !(name.endsWith(archiveSuffix) && scriptIds->contains(name.chopped(archiveSuffix.size())))) {
            found.append(notJudgedProblem(name, entry, QStringLiteral("entry that no record names")));
        } else if (isDirectory && !scriptIds->contains(name)) {
            found.append({QStringLiteral("unlistedScriptDirectory"), name, path, 0, 0,
                QStringLiteral("script directory that no record names")});
        } else if (!isDirectory && name.endsWith(archiveSuffix)
            && !scriptIds->contains(name.chopped(archiveSuffix.size()))) {
            found.append({QStringLiteral("unlistedArchive"), name.chopped(archiveSuffix.size()), path, 0, 0,
                QStringLiteral("archive that no record names")});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Problem& a, const Problem& b) { return a.path < b.path; });
    problems.append(std::move(found));
}

QJsonValue orNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue orNull(int number)
{
    return number > 0 ? QJsonValue(number) : QJsonValue();
}

// How check reports: plain, after --fix, or for a dry run of --fix.
enum class Report {
    Check,
    Fixed,
    DryRun,
};

void printLine(const Context& context, const Problem& problem, Report report)
{
    context.out << escaped(LocatedError::place(problem.path, problem.line, problem.column)) << ": "
                << escaped(problem.message);
    if (!problem.fixed.isEmpty())
        context.out << " (fixed: " << escaped(problem.fixed) << ')';
    else if (report == Report::Check && !problem.repair.isEmpty())
        context.out << " (check --fix repairs this)";
    context.out << '\n';
}

// A dry run of --fix: what it would do, "would ACTION" a line, the index
// rewritten once; then what it would leave to a person.
void printWouldRepair(const Context& context, const QList<Problem>& problems)
{
    QStringList actions;
    for (const Problem& problem : problems) {
        if (problem.repair.isEmpty())
            continue;
        const QString action = problem.leftover || problem.kind.startsWith(QLatin1String("lock"))
            ? QStringLiteral("remove '%1'").arg(escaped(problem.path))
            : QStringLiteral("rewrite '%1'").arg(escaped(problem.path));
        if (!actions.contains(action))
            actions.append(action);
    }
    printWouldDo(context, actions);
    for (const Problem& problem : problems) {
        if (problem.repair.isEmpty())
            printLine(context, problem, Report::DryRun);
    }
}

void print(const Context& context, const QList<Problem>& problems, Report report)
{
    if (context.json) {
        QJsonArray array;
        for (const Problem& problem : problems) {
            // A dry run prints the document of the real run.
            const QString fixed = report == Report::DryRun ? problem.repair : problem.fixed;
            array.append(QJsonObject{{QLatin1String("kind"), problem.kind},
                {QLatin1String("id"), orNull(problem.scriptId)}, {QLatin1String("path"), problem.path},
                {QLatin1String("line"), orNull(problem.line)}, {QLatin1String("column"), orNull(problem.column)},
                {QLatin1String("message"), problem.message}, {QLatin1String("fixed"), orNull(fixed)},
                {QLatin1String("fixable"), !problem.repair.isEmpty() || !problem.fixed.isEmpty()}});
        }
        printJson(context, QJsonDocument(array));
    } else if (problems.isEmpty()) {
        if (context.verbosity != Verbosity::Quiet)
            context.out << "no problems found\n";
    } else if (report == Report::DryRun) {
        printWouldRepair(context, problems);
    } else {
        for (const Problem& problem : problems)
            printLine(context, problem, report);
    }
    context.out.flush();
}

// The writer lock, for --fix: a writer, it waits, unless nothing can ever
// take the lock. Plain check is a reader and creates nothing, not even a
// lock file: it judges by the lock file's holder and the leftovers as listed.
std::unique_ptr<ScriptsJsLock> takeLock(const Context& context, const LockEntry& entry, bool fix)
{
    std::unique_ptr<ScriptsJsLock> lock;
    if (!fix || (entry.exists && !entry.isFile && !entry.isLink))
        return lock;
    requireBindle(context);
    try {
        waitForLock(context,
            [&](std::chrono::milliseconds timeout) { lock = std::make_unique<ScriptsJsLock>(context.root, timeout); });
    } catch (const ScriptsJsLockCreateError&) {
        // A lock left behind that a guard this user cannot open keeps: the
        // guard is among the problems, and nothing is repaired.
        if (!entry.guard)
            throw;
    }
    return lock;
}

} // namespace

QList<QCommandLineOption> checkOptions()
{
    return QList<QCommandLineOption>{QCommandLineOption(fixOption,
                                         QStringLiteral("Repair under the writer lock what is safe to repair: remove "
                                                        "what interrupted saves and dead writers left behind, rewrite "
                                                        "an index whose members would change at the next save. Lists "
                                                        "what needs a person.")),
               QCommandLineOption(QStringLiteral("dry-run"),
                   QStringLiteral("With --fix: print what it would repair, and change nothing."))}
    + bindleOptions();
}

int runCheck(const Context& given, const QCommandLineParser& parser, const QStringList&)
{
    const Context context = chosenBindle(given, parser);
    const QString& root = context.root;
    const bool fix = parser.isSet(fixOption);
    const bool dryRun = isDryRun(parser);
    if (dryRun && !fix)
        throw UsageError(QStringLiteral("check: --dry-run goes with --fix; check alone changes nothing"));
    const LockEntry entry = lockEntry(root);
    // A repair holds the signals that ask it to stop from the lock on until
    // it is done, the rewrite of the index included.
    DeferredSignals deferred;
    std::unique_ptr<ScriptsJsLock> lock = takeLock(context, entry, fix && !dryRun);
    if (fix && !dryRun && lock)
        deferred.begin();
    const LockEntry& now = entry;
    const bool writerMayBeSaving = !lock && ((now.holder && now.holder->alive) || !now.unreadable.isEmpty());

    QList<Problem> problems;
    // The leftovers are looked for in every topics directory, the records of
    // interrupted changes and the places of the records in the listing of
    // the scripts directory: each beside the others and beside the index's
    // load.
    std::future<QList<BindleLeftover>> leftovers
        = std::async(std::launch::async, [&] { return bindleLeftovers(root); });
    std::future<QList<InterruptedChange>> changes
        = std::async(std::launch::async, [&] { return interruptedChanges(root); });
    // One descriptor of the scripts directory for the listing and every
    // place of every record.
    const ScriptFiles files(root);
    const std::shared_future<QList<ScriptPlace>> entries
        = std::async(std::launch::async, [&] { return files.entries(); }).share();
    QByteArray indexText;
    const std::optional<QSet<QString>> scriptIds = checkIndex(context, files, entries, indexText, problems);
    checkLockFile(root, now, lock != nullptr, problems);
    checkChanges(changes.get(), problems);
    checkScriptsDirectory(
        root, entries.get(), leftovers.get(), scriptIds ? &*scriptIds : nullptr, writerMayBeSaving, problems);

    // Where this user cannot take the lock, --fix repairs nothing: nor where
    // a lock file is there that a guard this user cannot open keeps.
    if (::access(QFile::encodeName(scriptsLocation(root)).constData(), W_OK) == 0
        && (!now.guard || !now.exists))
        markRepairs(problems);
    // Nothing is repaired where the lock cannot be had; what was repaired is
    // printed once it is done.
    if (fix && lock) {
        repairChanges(root, *lock, problems);
        removeLeftovers(*lock, problems);
        const bool rewrite = markRewrite(problems);
        lock.reset();
        // The rewrite keeps to the bytes that check judged.
        if (rewrite)
            rewriteIndex(context, indexText, problems);
    }
    const Report report = dryRun ? Report::DryRun : fix ? Report::Fixed : Report::Check;
    print(context, problems, report);
    for (const Problem& problem : problems) {
        if (problem.fixed.isEmpty() && (report != Report::DryRun || problem.repair.isEmpty()))
            return 1;
    }
    return 0;
}
