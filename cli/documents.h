// The documents of a bindle as the commands read them. The library loads
// them and its rules decide; where it refuses a file, the file is looked at
// again to say where: a JSON error at its line and column, a bad record or
// topic at the line where it starts.
#pragma once

#include "jsontext.h"

#include <js_parser.h>
#include <scripts_js_records.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// To be called inside a catch block that caught a failure to load the
// scripts index at indexPath: throws it again as a LocatedError where one
// place of the file explains it, and unchanged otherwise.
[[noreturn]] void rethrowLocated(const QString& indexPath);

// The record of member in the index at indexPath, whose content was read as
// content, is not valid (message is the library's reason): a LocatedError at
// the line of the member, in recordJsonFault()'s words where they say more.
[[noreturn]] void throwBadRecord(
    const QString& indexPath, const QByteArray& content, const QString& member, const QString& message);

// The topics of the script's topics file, which must exist; a file whose
// array does not parse is an error, not an empty list.
QVector<BindleManager::Topic> readTopics(const QString& root, const QString& scriptId);
// The same of content, the topics file at path as readJsDocumentFile() read it.
QVector<BindleManager::Topic> readTopics(const QString& path, const QByteArray& content);

// A part of a record's JSON form that the record does not carry, so that
// writing the record again loses it; member names such as "notes" or
// "createdAt.tz".
// record must be one that ExportedScriptInformation::fromJson() reads.
struct DroppedMember
{
    QString member;
    QString reason;
};
QList<DroppedMember> droppedMembers(const QJsonObject& record);

// What the next save of a loaded index changes beyond what it holds: a
// member written under another name, or dropped with what it holds, or
// losing members of its record; each at the line of the member's name.
// members are the members of the index's file as JsonText::entries()
// finds them, index the object the file loaded as.
struct SaveChange
{
    // "memberRenamed", "memberShadowed", "memberRepeated" or "memberDropped".
    QString kind;
    // The script id of the record concerned.
    QString scriptId;
    int line;
    QString message;
};
QList<SaveChange> saveChanges(const QList<JsonText::Entry>& members, const QJsonObject& index);
// The same from the records of the index, read with their members; nothing
// where a member holds more than its record's form, whose object then tells
// what the save drops.
std::optional<QList<SaveChange>> saveChanges(
    const QList<JsonText::Entry>& members, const QList<BindleManager::ScriptsJsRecord>& records);

// A writer may rewrite a document only where it can keep its text: Qt would
// replace invalid UTF-8 by U+FFFD. Throws a LocatedError at the first
// invalid byte of data, read from path.
void requireValidUtf8(const QString& path, const QByteArray& data);

// The library's refusal of a document that is not valid UTF-8, in bdl2's words.
LocatedError locatedEncodingError(const BindleManager::JsDocumentEncodingError& error);
