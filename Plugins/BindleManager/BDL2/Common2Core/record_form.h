/// @file
/// The JSON form of an exported script record: the members it carries, and
/// what keeps a JSON value from being read as a record.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace BindleManager {

/// The members of a record's JSON form, in ascending order: "createdAt",
/// "exerciseId", "exerciseName", "scriptCustomName", "scriptId" and
/// "scriptName". ExportedScriptInformation::toJson() writes every one of them
/// but "scriptCustomName", which it writes only for a record with a custom
/// name; a member of any other name is no part of the record, and the next
/// save of an index drops it.
BDL2COMMONCORE_EXPORT const QStringList& recordJsonMembers();

/// The members of a record's "createdAt", in ascending order: "iso" and
/// "secsSinceEpoch". The record's time is "secsSinceEpoch"; "iso" is its UTC
/// time in Qt::ISODate, written for readers of the file.
BDL2COMMONCORE_EXPORT const QStringList& recordTimeJsonMembers();

/// What keeps value from being read as a record by
/// ExportedScriptInformation::fromJson(): the first of its members, in the
/// order createdAt, exerciseId, exerciseName, scriptId, scriptName, that is
/// missing or does not hold what it must, in words such as
/// `no "exerciseName"` or `"scriptId" is 1.5, not a whole number`, or
/// "not a JSON object". Empty where fromJson() reads value.
/// @throws std::bad_alloc only.
BDL2COMMONCORE_EXPORT QString recordJsonFault(const QJsonValue& value);

} // namespace BindleManager
