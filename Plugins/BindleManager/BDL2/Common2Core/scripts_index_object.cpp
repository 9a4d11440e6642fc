#include "scripts_index_object.h"

#include "exported_script_information_p.h"

#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace BindleManager {

namespace {

using Records = QMap<QString, ExportedScriptInformation>;

// A member of the index to write: its record and the position of that
// record in the map, where its encoding is.
using Rewrite = std::pair<Records::const_iterator, qsizetype>;

QJsonObject builtObject(const Records& records, const QList<DateTimeEncoding>& createdAt)
{
    QJsonObject json;
    auto time = createdAt.cbegin();
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        json.insert(it.key(), recordToJson(it.value(), *time++));
    return json;
}

// What held lacks against the records: the members to write and the names
// to remove. Nothing where held's names are not in ascending order, which
// inserting by name into it would then not keep, or where more than
// maxEdits members are to be added or removed.
struct Differences
{
    QList<Rewrite> rewrites;
    QStringList removals;
};

std::optional<Differences> differences(
    const QJsonObject& held, const Records& records, const QList<DateTimeEncoding>& createdAt, qsizetype maxEdits)
{
    Differences found;
    qsizetype edits = 0;
    auto record = records.cbegin();
    qsizetype position = 0;
    QString previous;
    for (auto member = held.constBegin(); member != held.constEnd(); ++member) {
        QString name = member.key();
        if (member != held.constBegin() && !(previous < name))
            return std::nullopt;
        for (; record != records.cend() && record.key() < name; ++record, ++position, ++edits)
            found.rewrites.append({record, position});
        if (record != records.cend() && record.key() == name) {
            if (!holdsRecordJson(member.value(), record.value(), createdAt.at(position)))
                found.rewrites.append({record, position});
            ++record;
            ++position;
        } else {
            found.removals.append(name);
            ++edits;
        }
        if (edits > maxEdits)
            return std::nullopt;
        previous = std::move(name);
    }
    for (; record != records.cend(); ++record, ++position, ++edits)
        found.rewrites.append({record, position});
    if (edits > maxEdits)
        return std::nullopt;
    return found;
}

} // namespace

QJsonObject indexObject(const QJsonObject& held, const Records& records, const QList<DateTimeEncoding>& createdAt)
{
    // Adding or removing a member moves every member after it, so the edits
    // of one save stay cheap only while they are few against the whole.
    const qsizetype maxEdits = 16 + records.size() / 256;
    const std::optional<Differences> found = differences(held, records, createdAt, maxEdits);
    if (!found)
        return builtObject(records, createdAt);
    QJsonObject json = held;
    for (const QString& name : found->removals)
        json.remove(name);
    for (const Rewrite& rewrite : found->rewrites)
        json.insert(rewrite.first.key(), recordToJson(rewrite.first.value(), createdAt.at(rewrite.second)));
    return json;
}

} // namespace BindleManager
