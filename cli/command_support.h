// What the commands of bdl2 share: failures, the index read and update,
// the checks of ids and options, and the forms records and topics print in.
#pragma once

#include "commands.h"
#include "table.h"

#include <js_parser.h>
#include <script_files.h>
#include <scripts_js_records.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

using Esi = BindleManager::ExportedScriptInformation;

// A failure that bdl2 itself finds, which no place of a file explains further.
class CommandFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

CommandFailure failure(const QString& message);
QString messageOf(const std::exception& e);

void printJson(const Context& context, const QJsonDocument& document);
// With --verbose, one line on stderr that tells what bdl2 does.
void note(const Context& context, const QString& message);
// Unless --quiet, one line on stderr that tells what a command did beside
// what it prints, such as a save it left out.
void notice(const Context& context, const QString& message);
QString orDash(const QString& text);
QString localIso(const QDateTime& time);
QJsonObject recordJson(const Esi& esi);
QJsonObject topicJson(const BindleManager::Topic& topic);

// The listing commands print one JSON array element or one table row per item,
// so that both forms list the same items in the same order.
// The table's first column is its key, kept whole longest; shrinks names
// how the others give way (Table::Shrink::First where not named).
template<typename Items, typename ToJson, typename ToCells>
int printListing(const Context& context, const Items& items, const QStringList& header, ToJson toJson, ToCells toCells,
    const QList<Table::Shrink>& shrinks = {})
{
    if (context.json) {
        QJsonArray array;
        for (const auto& item : items)
            array.append(toJson(item));
        printJson(context, QJsonDocument(array));
        return 0;
    }
    Table table(header);
    table.setShrink(0, Table::Shrink::Last);
    for (qsizetype column = 1; column < shrinks.size(); ++column)
        table.setShrink(column, shrinks.at(column));
    for (const auto& item : items)
        table.addRow(toCells(item));
    table.write(context.out, context.width);
    return 0;
}

// The records of an index as list shows them: by exercise id, then script id
// number, as numbers (3.2 before 3.10), then custom name, none first.
QList<std::reference_wrapper<const Esi>> numericOrder(const QMap<QString, Esi>& records);

// The scripts index, for a command that only reads it; readers take no lock.
BindleManager::ScriptsJsParser readIndex(const Context& context, bool mustExist);

// The records of the scripts index, keyed by script id as the index keys
// them (the last member of an id wins), with the members they were read
// from: what a command that only shows or judges the records needs, read
// without the index's JSON object.
class IndexRecords
{
public:
    explicit IndexRecords(QList<BindleManager::ScriptsJsRecord> members);

    const QMap<QString, Esi>& getExportedScriptInformations() const { return m_records; }
    bool hasExportedScriptInformation(const QString& scriptId) const { return m_records.contains(scriptId); }
    // Every member, in the order the index reads them.
    const QList<BindleManager::ScriptsJsRecord>& members() const { return m_members; }

private:
    QList<BindleManager::ScriptsJsRecord> m_members;
    QMap<QString, Esi> m_records;
};

// readIndex for the commands that only read the records; the same errors.
IndexRecords readRecords(const Context& context, bool mustExist);

// The scripts index as a JSON object, its records not converted: a reader
// that shows one record need not pay for converting 100,000.
QJsonObject readIndexObject(const Context& context);

// The fields of a record's JSON form that its script id is made of, read as
// ExportedScriptInformation::fromJson() reads them, the others left unset.
Esi idFieldsOf(const QJsonObject& record);

// The record that scriptId names in such an index, as the index keys it
// (the record's own id; the last member of that id), converted alone.
// Nothing where there is none.
std::optional<Esi> recordOf(const Context& context, const QJsonObject& index, const QString& scriptId);

// Every change of the scripts index: one load, the change and one save under
// the writer lock, so that no other writer's record is lost. The change may
// run more than once, on a fresh index each time. An index that is not all
// valid UTF-8 is refused: saving it would replace those bytes.
void updateIndex(
    const Context& context, bool mustExist, const std::function<void(BindleManager::ScriptsJsParser&)>& change);

// updateIndex for a change that moves or removes script files with the
// records, in the very scripts directory that is locked: moves made at once
// and moved back where the save fails, removals once the index is saved.
// A BindleManager::ScriptFilesError passes through as it is.
BindleManager::ScriptFilesChanged updateIndexAndFiles(const Context& context, bool mustExist,
    const std::function<void(BindleManager::ScriptsJsParser&, BindleManager::ScriptFiles&)>& change);

// --dry-run: a writer given it checks all that the real run checks and
// fails where that fails, but prints what it would change instead and
// writes nothing.
QCommandLineOption dryRunOption();
bool isDryRun(const QCommandLineParser& parser);
// Prints "would ACTION", one a line, unless the output is JSON (a dry run
// prints the JSON document of the real run).
void printWouldDo(const Context& context, const QStringList& actions);

// Thrown out of a change of the index or a topics file that finds it as the
// command would leave it: nothing is saved, and the file stays as it is
// (its inode and time too).
struct NothingToChange
{
};

// updateIndex, or for a dry run the same change on the index as it is now,
// without the lock and without saving. Returns false where the change threw
// NothingToChange: nothing was saved.
bool changeIndex(const Context& context, bool dryRun, bool mustExist,
    const std::function<void(BindleManager::ScriptsJsParser&)>& change);

// changeIndex's dry run on an index read already: the change checked as the
// real run checks it (text kept, members dropped only with --drop-unknown),
// and what it would drop printed as "would drop" lines.
void checkedDryChange(const Context& context, BindleManager::ScriptsJsParser& index,
    const std::function<void(BindleManager::ScriptsJsParser&)>& change);

// --local and --server: the local bindle directory or the upload directory
// as the root, instead of --root.
QList<QCommandLineOption> bindleOptions();
// The options every writer takes: --local, --server and --dry-run.
QList<QCommandLineOption> writerOptions();
// The writers of the scripts index take --drop-unknown as well.
QList<QCommandLineOption> indexWriterOptions();
Context chosenBindle(const Context& context, const QCommandLineParser& parser);

// A root without a scripts directory is no bindle: a mistyped --root must
// not become a new one. Only init makes one.
void requireBindle(const Context& context);

// Refuses a script id that could never be stored in the bindle: a usage
// error where it names another script's archive, which only the options
// given can make it do, else a failure with the library's reason.
void requireStorable(const BindleManager::ScriptFiles& files, const QString& scriptId);

QString requiredValue(const QCommandLineParser& parser, const QString& option);
// Exercise and script ids count from 1, as a record keeps them.
int requiredId(const QCommandLineParser& parser, const QString& option);
QList<QCommandLineOption> noOptions();

// A place of a script on disk, as show and check name it.
struct Location
{
    QString name;
    // The location's key in JSON output.
    QString key;
    QString path;
    bool isDirectory;
};

QList<Location> locationsOf(const QString& root, const QString& scriptId);
bool present(const Location& location);

// Standard input, whole.
QByteArray readStandardInput();

// A script id that --id-json or "-" gave: its exact text, never read as the
// escaped form. It reaches the commands among their arguments behind a NUL,
// which no argument of a command line can hold.
QString exactIdArgument(const QString& scriptId);
// The exact text of an argument that exactIdArgument() made; nothing for an
// argument of the command line.
std::optional<QString> exactId(const QString& argument);

// The script id a command was given: an exact id (exactIdArgument()) as it
// is; else as written where the index holds it, else as bdl2 prints it
// (escaped), so that every id it prints can be given back.
QString givenScriptId(const BindleManager::ScriptsJsParser& index, const QString& given);
QString givenScriptId(const IndexRecords& index, const QString& given);
// The same rule for a reader that did not convert the records: holds tells
// whether the index holds a script id.
QString givenScriptId(const std::function<bool(const QString&)>& holds, const QString& given);
// The script ids an unconverted index may hold a record of: its member
// names and the ids its records' id fields make.
QSet<QString> scriptIdsOf(const QJsonObject& index);
