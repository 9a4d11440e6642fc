// The forms that records and topics print in: table cells, times and JSON,
// and the listings that print them.
#pragma once

#include "commands.h"
#include "esi.h"
#include "reporting.h"
#include "table.h"

#include <scripts_js_lock.h>
#include <topic.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

QString orDash(const QString& text);
QString localIso(const QDateTime& time);
QJsonObject recordJson(const Esi& esi);
QJsonObject topicJson(const BindleManager::Topic& topic);
// A lock's holder, as messages name it: "process PID (APP) on host 'HOST'".
QString holderText(const BindleManager::ScriptsJsLockHolder& holder);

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
    table.reserve(qsizetype(items.size()), header.size());
    for (const auto& item : items)
        table.addRow(toCells(item));
    table.write(context.out, context.width);
    return 0;
}

// The records of an index as list shows them: by exercise id, then script id
// number, as numbers (3.2 before 3.10), then custom name, none first.
QList<std::reference_wrapper<const Esi>> numericOrder(const QMap<QString, Esi>& records);
