#include "documents.h"

#include "jsontext.h"

#include <json_object.h>
#include <tools.h>

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSet>

#include <algorithm>
#include <exception>

using namespace BindleManager;

namespace {

using ArrayDocument = JsParser<TarnUtils::JsonArray, QJsonArray>;
using Esi = ExportedScriptInformation;

// The line of the member that a parse keeps: of two members with one name,
// Qt's parser keeps the last.
int lineOfMember(const QList<JsonText::Entry>& entries, const QString& name)
{
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->name == name)
            return it->line;
    }
    return 0;
}

} // namespace

void rethrowLocated(const QString& indexPath)
{
    const std::exception_ptr failure = std::current_exception();
    QString message;
    bool parseError = false;
    try {
        std::rethrow_exception(failure);
    } catch (const TarnUtils::JsonParseError&) {
        parseError = true;
    } catch (const std::runtime_error& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        throw;
    }

    QByteArray data;
    try {
        data = readFile(indexPath, false);
    } catch (const std::exception&) {
        std::rethrow_exception(failure);
    }
    const JsonText text = JsonText::ofJsDocument(data, true);
    const QJsonParseError error = text.parseError();
    if (text.json().isEmpty() || parseError != (error.error != QJsonParseError::NoError))
        std::rethrow_exception(failure);
    if (parseError)
        throw text.located(indexPath, error);

    // The library reads the members in ascending order of name and stops at
    // the first bad one; that is the one its message is about.
    const QJsonObject object = QJsonDocument::fromJson(text.json()).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        try {
            Esi::fromJson(it.value(), true, Esi::UploadState::BdlUnknownUploadState);
        } catch (const std::exception& e) {
            if (QString::fromUtf8(e.what()) != message)
                break;
            throw LocatedError(indexPath, lineOfMember(text.entries(), it.key()), 0,
                QStringLiteral("member '%1': %2").arg(it.key(), message));
        }
    }
    std::rethrow_exception(failure);
}

QVector<Topic> readTopics(const QString& path)
{
    const QJsonArray array = ArrayDocument::read(QStringLiteral("topicsJs"), path, true);
    // Broken JSON loads as an empty array; only a second look tells it from "[]".
    if (array.isEmpty()) {
        const JsonText text = JsonText::ofJsDocument(readFile(path, true), false);
        const QJsonParseError error = text.parseError();
        if (!text.json().isEmpty() && error.error != QJsonParseError::NoError)
            throw text.located(path, error);
    }
    try {
        return Topic::topicsFromJson(array);
    } catch (const std::exception& e) {
        const QList<JsonText::Entry> entries = JsonText::ofJsDocument(readFile(path, true), false).entries();
        for (qsizetype i = 0; i < array.size() && i < entries.size(); ++i) {
            try {
                Topic::topicsFromJson(QJsonArray{array.at(i)});
            } catch (const std::exception&) {
                throw LocatedError(path, entries.at(i).line, 0,
                    QStringLiteral("topic %1: %2").arg(QString::number(i + 1), QString::fromUtf8(e.what())));
            }
        }
        throw;
    }
}

QList<DroppedMember> droppedMembers(const QJsonObject& record)
{
    static const QSet<QString> carried
        = {QStringLiteral("createdAt"), QStringLiteral("exerciseId"), QStringLiteral("exerciseName"),
            QStringLiteral("scriptId"), QStringLiteral("scriptName"), QStringLiteral("scriptCustomName")};
    static const QSet<QString> carriedInTime = {QStringLiteral("iso"), QStringLiteral("secsSinceEpoch")};
    static const QString notCarried = QStringLiteral("not part of the record form");

    QList<DroppedMember> dropped;
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (!carried.contains(it.key()))
            dropped.append({it.key(), notCarried});
    }
    const QJsonObject createdAt = record.value(QLatin1String("createdAt")).toObject();
    for (auto it = createdAt.constBegin(); it != createdAt.constEnd(); ++it) {
        if (!carriedInTime.contains(it.key()))
            dropped.append({QStringLiteral("createdAt.") + it.key(), notCarried});
    }
    const auto customName = record.constFind(QLatin1String("scriptCustomName"));
    if (customName != record.constEnd() && !customName->isString())
        dropped.append({customName.key(), QStringLiteral("not a string, so the record has no custom name")});
    return dropped;
}

QList<SaveChange> saveChanges(const QString& indexPath)
{
    const JsonText text = JsonText::ofJsDocument(readFile(indexPath, true), true);
    const QList<JsonText::Entry> entries = text.entries();
    const QJsonObject object = QJsonDocument::fromJson(text.json()).object();
    QList<SaveChange> changes;

    QHash<QString, int> lastLine;
    for (const JsonText::Entry& entry : entries)
        lastLine.insert(entry.name, entry.line);
    for (const JsonText::Entry& entry : entries) {
        if (lastLine.value(entry.name) != entry.line) {
            changes.append({entry.line,
                QStringLiteral("member '%1' appears again on line %2; only that one is read, and the next save drops "
                               "this one")
                    .arg(entry.name, QString::number(lastLine.value(entry.name)))});
        }
    }

    // Members are read in ascending order of name; of those that hold the
    // same script id, the index keeps the last.
    QList<QString> scriptIds;
    QHash<QString, QString> keptMember;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        scriptIds.append(Esi::fromJson(it.value(), true, Esi::UploadState::BdlUnknownUploadState).id());
        keptMember.insert(scriptIds.last(), it.key());
    }
    qsizetype index = 0;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString& name = it.key();
        const int line = lastLine.value(name);
        const QString& scriptId = scriptIds.at(index++);
        const QString kept = keptMember.value(scriptId);
        if (kept != name) {
            changes.append({line,
                QStringLiteral("member '%1' holds script %2, as member '%3' does; the index keeps the record of "
                               "'%3', and the next save drops this one")
                    .arg(name, scriptId, kept)});
            continue;
        }
        if (name != scriptId) {
            changes.append({line,
                QStringLiteral("member '%1' holds the record of script %2; the next save writes it as member '%2'")
                    .arg(name, scriptId)});
        }
        for (const DroppedMember& dropped : droppedMembers(it.value().toObject())) {
            changes.append({line,
                QStringLiteral("member '%1': '%2' is %3; the next save drops it")
                    .arg(name, dropped.member, dropped.reason)});
        }
    }
    std::stable_sort(
        changes.begin(), changes.end(), [](const SaveChange& a, const SaveChange& b) { return a.line < b.line; });
    return changes;
}

namespace {

// The length of the valid UTF-8 sequence that starts at data[i], or 0.
int validSequenceLength(const QByteArray& data, qsizetype i)
{
    const auto byte = [&](qsizetype at) { return at < data.size() ? uchar(data.at(at)) : 0; };
    const uchar lead = byte(i);
    if (lead < 0x80)
        return 1;
    int length = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        const uchar next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

} // namespace

std::optional<InvalidUtf8> firstInvalidUtf8(const QByteArray& data)
{
    if (data.isValidUtf8())
        return std::nullopt;
    int line = 1;
    int column = 1;
    for (qsizetype i = 0; i < data.size();) {
        const int length = validSequenceLength(data, i);
        if (length == 0)
            return InvalidUtf8{i, line, column};
        if (data.at(i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += length;
    }
    return std::nullopt;
}

void requireValidUtf8(const QString& path, const QByteArray& data)
{
    const std::optional<InvalidUtf8> invalid = firstInvalidUtf8(data);
    if (!invalid)
        return;
    throw LocatedError(path, invalid->line, invalid->column,
        QStringLiteral("byte 0x%1 is not valid UTF-8, and saving would replace it; bdl2 leaves the file as it is")
            .arg(uchar(data.at(invalid->offset)), 2, 16, QLatin1Char('0')));
}
