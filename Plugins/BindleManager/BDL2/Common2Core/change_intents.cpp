/*
 * Keeps a small JSON record of a locked update's renames and removals in the scripts directory, so
 * that an update cut short can be finished or undone. ChangeIntentFile rewrites the record
 * whenever a rename or a new set of removals is announced, and remove() deletes it.
 * interruptedChanges() lists the records whose writer does not seem to be at work.
 * repairInterruptedChanges() needs the lock, judges each listed record again and hands it to
 * ChangeIntentRepair, which lets the index decide whether files move forward or back. The record
 * goes last, so a failed repair can be run again.
 */
#include "change_intents.h"
#include "change_intents_p.h"
#include "directory_listing_p.h"

#include "script_files_p.h"
#include "scripts_js_lock_p.h"
#include "scripts_js_update.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

constexpr char intentPrefix[] = ".bdl2-intent-";
constexpr char tempPrefix[] = ".bdl2-temp-";
// randomName() and isChangeIntentName() must agree on this length: with another value, records
// already on disk would no longer be recognised.
constexpr int randomTailLength = 12;
// The form of the record, so that a reader knows what it reads.
const QString formKey = QStringLiteral("bdl2ChangeIntent");
// parseRecord() accepts this version only; a record with any other is listed as unreadable and
// left for a person.
constexpr int formVersion = 1;
// A record holds a few names; anything larger is not one.
constexpr qsizetype maxRecordSize = 1 << 20;

QByteArray randomName(const char* prefix)
{
    // 26 + 26 + 10 = 62 characters; sizeof also counts the closing NUL, hence the - 1 below.
    // isChangeIntentName() accepts exactly this set.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name(prefix);
    for (int i = 0; i < randomTailLength; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

QString errorText(int error)
{
    // Must be given errno before another call can change it; 0 has no system text of its own to
    // show as an error.
    return error != 0 ? qt_error_string(error) : QStringLiteral("unknown error");
}

// The first line of a small file of the system; empty where it cannot be read.
QByteArray firstLineOf(const char* path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readLine(4096).trimmed();
}

QByteArray bootId()
{
    // Differs after every boot, so a record from before a restart cannot match. Where it cannot be
    // read it is empty, and runsHere() then answers false.
    return firstLineOf("/proc/sys/kernel/random/boot_id");
}

// A process's start time since boot, in clock ticks: with the boot id it
// tells a process apart from a later one that got its id. Empty where the
// process does not run here.
QByteArray startTimeOf(const QByteArray& pid)
{
    const QByteArray stat = firstLineOf(QByteArray("/proc/" + pid + "/stat").constData());
    // The program's name, in parentheses, may hold anything but ends at the
    // last parenthesis; the start time is the 20th field after it.
    const qsizetype end = stat.lastIndexOf(')');
    // For "12 (a) b) S 1 ..." the last parenthesis is the one before " S", and end + 2 skips it
    // and the blank, so index 0 is "S" and index 19 the start time. A line with too few fields
    // gives an empty value, as does a missing process.
    if (end < 0)
        return QByteArray();
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    return fields.value(19);
}

// Syncs the directory open as dir (O_PATH will do): a rename or removal in it
// then survives a crash.
void syncDirectory(int dir)
{
    // fsync() refuses an O_PATH descriptor, so the directory is opened anew for reading through
    // ".". A failure is not reported: the change in the directory has been made by then, and only
    // its durability is in question.
    const FileDescriptor opened(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.isValid())
        ::fsync(opened.get());
}

// Writes data whole to a new file name in dir and syncs it; the errno of
// the first failure, or 0.
int writeNewFile(int dir, const QByteArray& name, const QByteArray& data)
{
    // O_EXCL makes an existing name an error instead of a file to overwrite, and O_NOFOLLOW keeps
    // a link from leading elsewhere.
    const FileDescriptor file(
        ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.isValid())
        return errno;
    // write() may take only a part of the data, so the loop goes on from what was written. Empty
    // data skips it and leaves an empty, synced file.
    for (qsizetype written = 0; written < data.size();) {
        const ssize_t n = ::write(file.get(), data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as EIO; going on would loop forever.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += n;
    }
    // Synced before write() renames the file into place, so that after a crash the record's name
    // does not stand for content that never reached the disk.
    return ::fsync(file.get()) == 0 ? 0 : errno;
}

QString encoded(const QByteArray& name)
{
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing; decoded() is the way back.
    return QString::fromLatin1(name.toBase64());
}

QJsonObject recordOf(const QList<IntendedRename>& renames, const QStringList& removals, const FileContent* loaded)
{
    // Renames and their moves keep the order in which they were recorded: moveAll() replays them
    // in this order, or reversed to go back.
    QJsonArray renameArray;
    for (const IntendedRename& rename : renames) {
        QJsonArray moves;
        for (const IntendedMove& move : rename.moves) {
            // Names are bytes on disk: base64 keeps every one of them.
            moves.append(QJsonObject{{QStringLiteral("from"), encoded(move.fromName)},
                {QStringLiteral("to"), encoded(move.toName)}});
        }
        renameArray.append(QJsonObject{{QStringLiteral("from"), rename.fromId}, {QStringLiteral("to"), rename.toId},
            {QStringLiteral("moves"), moves}});
    }
    // A size of -1 says that no index was there before the change, as distinct from 0 for an empty
    // one.
    QJsonObject index{{QStringLiteral("size"), -1}};
    if (loaded && loaded->identity) {
        // Device and inode are written as strings because a JSON number is a double here, exact
        // only up to 2^53, and either may use all 64 bits.
        index = QJsonObject{{QStringLiteral("size"), double(loaded->data.size())},
            {QStringLiteral("sha256"),
                QString::fromLatin1(QCryptographicHash::hash(loaded->data, QCryptographicHash::Sha256).toHex())},
            {QStringLiteral("device"), QString::number(quint64(loaded->identity->device))},
            {QStringLiteral("inode"), QString::number(quint64(loaded->identity->inode))}};
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    // Process id, host, boot id and start time together identify the writer; writerOf() reads them
    // back under the same keys.
    return QJsonObject{{formKey, formVersion}, {QStringLiteral("pid"), double(::getpid())},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("bootId"), QString::fromLatin1(bootId())},
        {QStringLiteral("startTime"), QString::fromLatin1(startTimeOf(pid))}, {QStringLiteral("index"), index},
        {QStringLiteral("renames"), renameArray}, {QStringLiteral("removals"), QJsonArray::fromStringList(removals)}};
}

} // namespace

bool isChangeIntentName(const QByteArray& name)
{
    // The prefix has 13 characters without its NUL, so a record's name is exactly 25 bytes long.
    // The size is compared first, which keeps the iterator for the tail within the name.
    const qsizetype prefix = qsizetype(sizeof intentPrefix) - 1;
    return name.size() == prefix + randomTailLength && name.startsWith(intentPrefix)
        && std::all_of(name.cbegin() + prefix, name.cend(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// --- The locked update's record ----------------------------------------------

ChangeIntentFile::ChangeIntentFile(int dir, const QString& root)
    : m_dir(dir)
    , m_root(root)
{
}

ChangeIntentFile::~ChangeIntentFile() = default;

void ChangeIntentFile::setIndexBefore(const FileContent* loaded)
{
    // Only the pointer is kept, and each later write() reads through it: the content must outlive
    // them. Null records the index as absent.
    m_loaded = loaded;
}

void ChangeIntentFile::recordRename(const QString& fromId, const QString& toId, const QList<ScriptFileMove>& moves)
{
    // The new rename joins those already recorded, and write() puts all of them in the file again.
    // Only the last part of each path is kept, since a repair moves names within the one scripts
    // directory.
    IntendedRename rename{fromId, toId, {}};
    for (const ScriptFileMove& move : moves) {
        rename.moves.append({QFile::encodeName(QFileInfo(move.from).fileName()),
            QFile::encodeName(QFileInfo(move.to).fileName()), move.from, move.to});
    }
    m_renames.append(rename);
    try {
        write();
    } catch (...) {
        // The record on disk does not hold this rename, so the list must not either: the next
        // successful write would otherwise announce a rename that was given up.
        m_renames.removeLast();
        throw;
    }
}

void ChangeIntentFile::recordRemovals(const QStringList& scriptIds)
{
    // An unchanged list costs no write and no sync; an empty one where none was recorded creates
    // no file.
    if (scriptIds == m_removals)
        return;
    // Unlike a rename, which is added, the list replaces the former one, so the whole former list
    // is kept for the way back on failure.
    const QStringList recorded = m_removals;
    m_removals = scriptIds;
    try {
        write();
    } catch (...) {
        m_removals = recorded;
        throw;
    }
}

void ChangeIntentFile::reset()
{
    // Clears the lists in memory only. The file and its name stay, so the next write() replaces
    // that same record; remove() is what deletes it.
    m_renames.clear();
    m_removals.clear();
}

// The record goes in under a temporary name and is renamed into place, so
// that its name never holds a part of it.
void ChangeIntentFile::write()
{
    // Encodes the whole record each time, with all renames and removals so far, so one file
    // describes the entire change.
    const QByteArray data = QJsonDocument(recordOf(m_renames, m_removals, m_loaded)).toJson(QJsonDocument::Compact);
    const QByteArray temporary = randomName(tempPrefix);
    const bool first = m_name.isEmpty();
    // The name is chosen once and kept, so that an update has one record however often it is
    // rewritten.
    const QByteArray name = first ? randomName(intentPrefix) : m_name;
    int error = writeNewFile(m_dir, temporary, data);
    if (error == 0) {
        // The first record must not replace a file that happens to have its name. Later ones must
        // replace the writer's own, and renameat() does so in one step: a reader finds the old
        // record or the new one, never none.
        const int renamed = first ? renameWithoutReplacing(m_dir, temporary.constData(), m_dir, name.constData())
                                  : ::renameat(m_dir, temporary.constData(), m_dir, name.constData());
        error = renamed == 0 ? 0 : errno;
    }
    // The error was saved above, because unlinkat() may change errno. An earlier record still
    // stands under m_name, which matches the lists once the callers have restored them.
    if (error != 0) {
        ::unlinkat(m_dir, temporary.constData(), 0);
        throw ScriptFilesError(
            QStringLiteral("cannot record the change in '%1': %2; nothing was changed")
                .arg(scriptsLocation(m_root) + QDir::separator() + QString::fromLatin1(name), errorText(error))
                .toStdString(),
            false);
    }
    // Set only once the record is in place: remove() takes a name here to mean that there is a
    // file to delete.
    m_name = name;
    syncDirectory(m_dir);
}

void ChangeIntentFile::remove()
{
    // No record was ever put in place, or it was removed already, so a second call does nothing.
    if (m_name.isEmpty())
        return;
    ::unlinkat(m_dir, m_name.constData(), 0);
    // Without the sync a crash could bring the record back, and a finished change would be listed
    // as interrupted.
    syncDirectory(m_dir);
    m_name.clear();
    reset();
}

// --- Reading records ---------------------------------------------------------

namespace {

// The names of the records in the directory open as dirFd, in ascending order.
QList<QByteArray> recordNames(int dirFd)
{
    QList<QByteArray> names;
    // The name is tested through a view that does not own its bytes; only a match is copied, since
    // the list outlives the callback.
    listDirectoryAt(dirFd, ".", [&](const ListedName& found) {
        // Only names of the record's length can be one: the rest costs no copy.
        if (found.name[0] == '.' && isChangeIntentName(QByteArray::fromRawData(found.name, qsizetype(found.size))))
            names.append(QByteArray(found.name, qsizetype(found.size)));
    });
    std::sort(names.begin(), names.end());
    return names;
}

// The record's content and identity, never through a link and never blocking.
std::optional<QByteArray> readRecord(int dir, const QByteArray& name, struct stat& status, QString& why)
{
    // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps a FIFO under a record's name from
    // holding up the caller until a writer comes.
    const FileDescriptor file(
        ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid() || ::fstat(file.get(), &status) != 0) {
        why = errno == ELOOP ? QStringLiteral("a symbolic link") : errorText(errno);
        return std::nullopt;
    }
    // status is filled by now, so callers know device and inode even of an entry that is refused
    // here or below.
    if (!S_ISREG(status.st_mode)) {
        why = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    // Tested before the buffer is allocated from this size: 1048576 bytes still pass, 1048577 do
    // not.
    if (status.st_size > maxRecordSize) {
        why = QStringLiteral("too large for a record of a change");
        return std::nullopt;
    }
    QByteArray data(qsizetype(status.st_size), Qt::Uninitialized);
    const ssize_t n = ::pread(file.get(), data.data(), size_t(data.size()), 0);
    if (n < 0) {
        why = errorText(errno);
        return std::nullopt;
    }
    // A file that shrank after fstat() yields fewer bytes than its size said; the unread rest of
    // the buffer is uninitialized and must be cut off.
    data.truncate(n);
    return data;
}

QByteArray decoded(const QJsonValue& value, bool& ok)
{
    // Accepts only a single path component, since the name is later used relative to the scripts
    // directory: "Zm9v" gives "foo", while "Li4=" gives ".." and clears ok. ok is only ever
    // cleared here, so one bad name spoils the whole record.
    const auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ok = ok && value.isString() && result && !result.decoded.isEmpty() && !result.decoded.contains('/')
        && !result.decoded.contains('\0') && result.decoded != "." && result.decoded != "..";
    return result.decoded;
}

// Fills change from the record's JSON; false where it is not a record.
bool parseRecord(const QByteArray& data, const QString& scriptsPath, InterruptedChange& change)
{
    // Data that is not JSON gives an empty object, whose missing version reads as 0 and is
    // refused.
    const QJsonObject record = QJsonDocument::fromJson(data).object();
    if (record.value(formKey).toInt() != formVersion)
        return false;
    // Even where ok turns false the rest is still filled in, so change may be partly set. The
    // caller then marks it unreadable, which keeps a repair from using it.
    bool ok = record.value(QStringLiteral("pid")).isDouble() && record.value(QStringLiteral("renames")).isArray()
        && record.value(QStringLiteral("removals")).isArray();
    change.pid = qint64(record.value(QStringLiteral("pid")).toDouble());
    change.hostName = record.value(QStringLiteral("host")).toString();
    const QJsonObject index = record.value(QStringLiteral("index")).toObject();
    // A missing size reads as -1, the value recordOf() writes for an absent index.
    change.indexSize = qint64(index.value(QStringLiteral("size")).toDouble(-1));
    change.indexSha256 = index.value(QStringLiteral("sha256")).toString().toLatin1();
    for (const QJsonValue& value : record.value(QStringLiteral("renames")).toArray()) {
        const QJsonObject object = value.toObject();
        IntendedRename rename{object.value(QStringLiteral("from")).toString(),
            object.value(QStringLiteral("to")).toString(), {}};
        ok = ok && !rename.fromId.isEmpty() && !rename.toId.isEmpty();
        for (const QJsonValue& moveValue : object.value(QStringLiteral("moves")).toArray()) {
            IntendedMove move;
            move.fromName = decoded(moveValue.toObject().value(QStringLiteral("from")), ok);
            move.toName = decoded(moveValue.toObject().value(QStringLiteral("to")), ok);
            // The decoded paths are for messages; the moves themselves use the names' bytes.
            move.from = scriptsPath + QDir::separator() + QFile::decodeName(move.fromName);
            move.to = scriptsPath + QDir::separator() + QFile::decodeName(move.toName);
            rename.moves.append(move);
        }
        change.renames.append(rename);
    }
    for (const QJsonValue& value : record.value(QStringLiteral("removals")).toArray()) {
        ok = ok && value.isString() && !value.toString().isEmpty();
        change.removals.append(value.toString());
    }
    return ok;
}

// What a record says of its writer, read again to judge it.
struct Writer
{
    qint64 pid = 0;
    QString hostName;
    QByteArray bootId;
    QByteArray startTime;
};

Writer writerOf(const QByteArray& data)
{
    // Missing or malformed fields become 0 or empty, which runsHere() takes as a writer that does
    // not run.
    const QJsonObject record = QJsonDocument::fromJson(data).object();
    return Writer{qint64(record.value(QStringLiteral("pid")).toDouble()), record.value(QStringLiteral("host")).toString(),
        record.value(QStringLiteral("bootId")).toString().toLatin1(),
        record.value(QStringLiteral("startTime")).toString().toLatin1()};
}

// Whether the writer of a record still runs on this host: the same boot,
// and a process of its id that started when it did.
bool runsHere(const Writer& writer)
{
    // Process ids mean something only on one host and within one boot, so both must match first.
    // An unknown boot id matches nothing.
    if (writer.hostName != QSysInfo::machineHostName() || writer.pid <= 0 || writer.bootId.isEmpty()
        || writer.bootId != bootId())
        return false;
    // Tells apart a reused id: a record of process 4711 with start time 9000 does not match a
    // process 4711 that started at 12000.
    const QByteArray started = startTimeOf(QByteArray::number(writer.pid));
    return !started.isEmpty() && started == writer.startTime;
}

// Whether the writer of a record may still be at work: it holds the lock,
// or runs here. holder is the lock's, where there is one.
bool mayBeAtWork(const Writer& writer, const std::optional<ScriptsJsLockHolder>& holder)
{
    // This is the only test that can speak for a writer on another host; runsHere() knows this
    // machine's processes only.
    if (holder && holder->alive && holder->pid == writer.pid && holder->hostName == writer.hostName)
        return true;
    return runsHere(writer);
}

} // namespace

QList<InterruptedChange> interruptedChanges(const QString& root)
{
    FileDescriptor scripts;
    try {
        // A scripts directory that cannot be opened has no records to show, so the failure becomes
        // an empty list.
        scripts = openDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure&) {
        return {};
    }
    struct stat scriptsStatus;
    if (::fstat(scripts.get(), &scriptsStatus) != 0)
        return {};
    const QList<QByteArray> names = recordNames(scripts.get());
    if (names.isEmpty())
        return {};
    const QString scriptsPath = QDir(scriptsLocation(root)).path();
    // Looked up once for all records, and only where there is one to judge.
    const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(root);
    QList<InterruptedChange> changes;
    for (const QByteArray& name : names) {
        InterruptedChange change;
        change.root = root;
        change.name = name;
        change.path = scriptsPath + QDir::separator() + QString::fromLatin1(name);
        change.scriptsDevice = scriptsStatus.st_dev;
        change.scriptsInode = scriptsStatus.st_ino;
        // Zeroed so that an inode of 0 below means that the record was never opened.
        struct stat status = {};
        const std::optional<QByteArray> data = readRecord(scripts.get(), name, status, change.unreadable);
        // The record of an update in progress is not an interrupted one, so it is left out, not
        // listed with a reason.
        if (data && mayBeAtWork(writerOf(*data), holder))
            continue;
        // The record vanished between the listing and the opening, as when its writer finished:
        // there is nothing left to report.
        if (!data && status.st_ino == 0 && errno == ENOENT)
            continue;
        // With the directory's device and inode above, these let a repair act only on the very
        // file listed here.
        change.device = status.st_dev;
        change.inode = status.st_ino;
        if (data && !parseRecord(*data, scriptsPath, change))
            change.unreadable = QStringLiteral("not a record of a change");
        changes.append(change);
    }
    return changes;
}

// --- Repair ------------------------------------------------------------------

// ScriptFiles' friend: the files of the scripts directory a lock locked.
class ChangeIntentRepair
{
public:
    // dir is borrowed: the lock's directory must stay open while this object is used.
    ChangeIntentRepair(int dir, const QString& root)
        : m_dir(dir)
        , m_root(root)
    {
    }

    ChangeRepair repair(const InterruptedChange& change);

private:
    bool exists(const QByteArray& name) const
    {
        // A link counts as an entry itself, even where its target is gone, because a rename would
        // move the link.
        struct stat status;
        return ::fstatat(m_dir, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // Empty where every move of rename is where forward says; else why not.
    QString moveAll(const IntendedRename& rename, bool forward, int& moved) const;
    QString removeFiles(const QString& scriptId) const;

    int m_dir;
    QString m_root;
};

QString ChangeIntentRepair::moveAll(const IntendedRename& rename, bool forward, int& moved) const
{
    moved = 0;
    QList<IntendedMove> moves = rename.moves;
    // Going back undoes the last move first, with source and target swapped. For a to b and c to
    // d, cut short after the first: forward skips a and moves c to d; backward skips d and moves b
    // to a. Either way moved is 1.
    if (!forward)
        std::reverse(moves.begin(), moves.end());
    for (const IntendedMove& move : std::as_const(moves)) {
        const QByteArray& from = forward ? move.fromName : move.toName;
        const QByteArray& to = forward ? move.toName : move.fromName;
        const QString& shownFrom = forward ? move.from : move.to;
        const QString& shownTo = forward ? move.to : move.from;
        const bool source = exists(from);
        const bool target = exists(to);
        // Which of the two is the right one cannot be told, so nothing is overwritten. Moves made
        // before this point stay, and the next repair finds them done.
        if (source && target)
            return QStringLiteral("both '%1' and '%2' exist; move one by hand").arg(shownFrom, shownTo);
        // Moved already, or never there: neither needs a step, which is what makes a repeated
        // repair harmless to files already in place.
        if (!source)
            continue;
        // Does not replace, in case the target appeared after the check above.
        if (renameWithoutReplacing(m_dir, from.constData(), m_dir, to.constData()) != 0)
            return QStringLiteral("cannot move '%1' to '%2': %3").arg(shownFrom, shownTo, errorText(errno));
        ++moved;
    }
    return QString();
}

QString ChangeIntentRepair::removeFiles(const QString& scriptId) const
{
    try {
        // ScriptFiles gets a duplicate of the descriptor to own, so that its end does not close
        // the lock's directory.
        ScriptFiles files(std::make_unique<ScriptFiles::Private>(FileDescriptor(::fcntl(m_dir, F_DUPFD_CLOEXEC, 0)), m_root));
        files.remove(scriptId);
    } catch (const ScriptFilesError& e) {
        return QString::fromStdString(e.what());
    }
    return QString();
}

ChangeRepair ChangeIntentRepair::repair(const InterruptedChange& change)
{
    std::optional<ScriptsJsParser> index;
    try {
        // The saved index decides the direction of every rename, so without a readable one no file
        // is touched.
        index.emplace(readScriptsJs(m_root, true));
    } catch (const std::exception& e) {
        return {false, QString(), QStringLiteral("the index does not load (%1); mend it first").arg(QString::fromStdString(e.what()))};
    }
    QStringList done;
    for (const IntendedRename& rename : change.renames) {
        const bool namesOld = index->hasExportedScriptInformation(rename.fromId);
        const bool namesNew = index->hasExportedScriptInformation(rename.toId);
        // For a rename of foo to bar, an index with only bar moves the files on, one with only foo
        // moves them back. With both or neither there is no direction to choose, and the record
        // stays for a person.
        if (namesOld == namesNew) {
            return {false, QString(),
                QStringLiteral("the index names %1 of %2 and %3; move the files by hand")
                    .arg(namesOld ? QStringLiteral("both") : QStringLiteral("neither"), rename.fromId, rename.toId)};
        }
        int moved = 0;
        const QString why = moveAll(rename, namesNew, moved);
        if (!why.isEmpty())
            return {false, QString(), why};
        const QString& named = namesNew ? rename.toId : rename.fromId;
        if (moved == 0)
            done.append(QStringLiteral("the files were at %1 already").arg(named));
        else
            done.append(namesNew ? QStringLiteral("the files were moved on to %1").arg(named)
                                 : QStringLiteral("the files were moved back to %1").arg(named));
    }
    QStringList removed;
    for (const QString& scriptId : change.removals) {
        // Still named: the removal was never saved, and the files are the record's.
        if (index->hasExportedScriptInformation(scriptId))
            continue;
        const QString why = removeFiles(scriptId);
        if (!why.isEmpty())
            return {false, QString(), why};
        removed.append(scriptId);
    }
    if (!removed.isEmpty())
        done.append(QStringLiteral("the files of %1 were removed").arg(removed.join(QStringLiteral(", "))));
    // Removed only after all files are where the index says: a failure or crash before this leaves
    // the record, and the repair can start over. A record already gone is no error.
    if (::unlinkat(m_dir, change.name.constData(), 0) != 0 && errno != ENOENT)
        return {false, QString(), QStringLiteral("cannot remove the record: %1").arg(errorText(errno))};
    syncDirectory(m_dir);
    return {true, done.isEmpty() ? QStringLiteral("nothing was left to do") : done.join(QStringLiteral("; ")), QString()};
}

QList<ChangeRepair> repairInterruptedChanges(const ScriptsJsLock& lock, const QList<InterruptedChange>& changes)
{
    // Works through the directory that the lock holds open, not by path, so a directory put in its
    // place meanwhile is not touched.
    const int scripts = ScriptsJsLockAccess::scriptsDirectory(lock);
    QList<ChangeRepair> repairs;
    repairs.reserve(changes.size());
    // Each change gets exactly one result, in the order given; a refused one does not stop the
    // rest. The lock is asked again for each, since it may be lost while an earlier one is
    // repaired.
    for (const InterruptedChange& change : changes) {
        QString why;
        struct stat scriptsStatus = {};
        struct stat status = {};
        std::optional<QByteArray> data;
        // The first test that fails gives the reason, and the record is read only after lock and
        // directory have passed. An updated record is a new file under the old name, which the
        // comparison of device and inode is there to notice.
        if (!ScriptsJsLockAccess::stillHeld(lock))
            why = QStringLiteral("the lock was taken over by another writer");
        else if (::fstat(scripts, &scriptsStatus) != 0)
            why = errorText(errno);
        else if (quint64(scriptsStatus.st_dev) != change.scriptsDevice
            || quint64(scriptsStatus.st_ino) != change.scriptsInode)
            why = QStringLiteral("the scripts directory is no longer the one whose lock is held");
        else if (!change.unreadable.isEmpty())
            why = QStringLiteral("left for a person");
        else if (!(data = readRecord(scripts, change.name, status, why)))
            why = errno == ENOENT ? QString() : why;
        else if (quint64(status.st_dev) != change.device || quint64(status.st_ino) != change.inode)
            why = QStringLiteral("replaced since it was listed");
        else if (runsHere(writerOf(*data)))
            why = QStringLiteral("its writer, process %1, still runs").arg(change.pid);
        // Every refusal above sets a reason, so no data and no reason means just one thing: the
        // record is gone.
        if (!data && why.isEmpty()) {
            repairs.append({true, QStringLiteral("completed by another writer"), QString()});
            continue;
        }
        if (!why.isEmpty()) {
            repairs.append({false, QString(), why});
            continue;
        }
        repairs.append(ChangeIntentRepair(scripts, change.root).repair(change));
    }
    return repairs;
}

} // namespace BindleManager
