// The scripts index as the commands read and change it: readers take no
// lock; every change goes the locked update, under the writer lock.
#pragma once

#include "commands.h"
#include "esi.h"

#include <js_parser.h>
#include <script_files.h>
#include <scripts_js_records.h>

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <functional>
#include <optional>

// The scripts index, for a command that only reads it; readers take no lock.
BindleManager::ScriptsJsParser readIndex(const Context& context, bool mustExist);
// The same, with the file's content as it was read.
BindleManager::ScriptsJsParser readIndex(const Context& context, bool mustExist, QByteArray& content);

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
// readRecords, the file read once, its bytes handed back in content (see
// BindleManager::readScriptsJsRecords()): for a command that judges the
// index's text beside its records.
IndexRecords readRecords(const Context& context, bool mustExist, QByteArray& content);

// The scripts index as a JSON object, its records not converted: a reader
// that shows one record need not pay for converting 100,000.
QJsonObject readIndexObject(const Context& context);
// The same, with the file's content as it was read.
QJsonObject readIndexObject(const Context& context, QByteArray& content);
// The same of content, the bytes of an index that loaded, read already.
QJsonObject indexObjectOf(const QByteArray& content);

// The fields of a record's JSON form that its script id is made of, read as
// ExportedScriptInformation::fromJson() reads them, the others left unset.
Esi idFieldsOf(const QJsonObject& record);

// The record that scriptId names in such an index, as the index keys it
// (the record's own id; the last member of that id), converted alone.
// Nothing where there is none.
// content is the index's file, as readIndexObject() read it.
std::optional<Esi> recordOf(
    const Context& context, const QJsonObject& index, const QByteArray& content, const QString& scriptId);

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
// content is the index's file, as readIndex() read it.
void checkedDryChange(const Context& context, BindleManager::ScriptsJsParser& index, const QByteArray& content,
    const std::function<void(BindleManager::ScriptsJsParser&)>& change);
