// The object that a scripts index holds for its records, made from the one
// it holds already.
#pragma once

#include "date_time_encoding.h"
#include "exported_script_information.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace BindleManager {

// The object of the records' JSON forms, each named by its key: equal, in
// members and in their order, to the object that inserting them one by one
// into an empty QJsonObject gives. createdAt[i] is the encoding of the i-th
// record's creation time in the map's order.
//
// Every member of held that holds its record's JSON form already is kept
// as it is; only the others are written. Where held's members are not in
// the map's order, or so many are added or removed that moving the others
// would cost more, the object is built anew.
Q_DECL_HIDDEN QJsonObject indexObject(const QJsonObject& held,
    const QMap<QString, ExportedScriptInformation>& records, const QList<DateTimeEncoding>& createdAt);

} // namespace BindleManager
