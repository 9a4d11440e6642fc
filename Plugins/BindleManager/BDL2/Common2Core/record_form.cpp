/*
 * Checks a JSON value for what a record needs and puts the first fault into words. Each helper
 * looks at one member and returns an empty string where it is fine; recordJsonFault() gathers
 * their answers and returns the first that is not empty. The two member lists stand apart from
 * these checks: no key is compared with them, so an unknown member is no fault.
 */
#include "record_form.h"

#include "exported_script_information_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>
#include <limits>

namespace BindleManager {

namespace {

// A record's ids are whole numbers from 1 that an int holds.
QString idFault(const QJsonObject& record, QLatin1String key)
{
    const auto it = record.constFind(key);
    if (it == record.constEnd())
        return QStringLiteral("no \"%1\"").arg(key);
    const QJsonValue value = it.value();
    if (!value.isDouble()) {
        // QJsonDocument writes only arrays and objects, so the value is wrapped in an array and
        // the brackets are cut off again: true becomes "[true]", then "true".
        const QString text = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
        return QStringLiteral("\"%1\" is %2, not a number").arg(key, text.mid(1, text.size() - 2));
    }
    const double number = value.toDouble();
    // 17 digits tell any two doubles apart, so a number just off 1 is not shown as 1.
    if (number != std::floor(number))
        return QStringLiteral("\"%1\" is %2, not a whole number").arg(key, QString::number(number, 'g', 17));
    // Compared as a double, before any conversion to int, which would be undefined for a value
    // such as 2147483648.
    if (number < 1 || number > std::numeric_limits<int>::max()) {
        return QStringLiteral("\"%1\" is %2, out of range (1 to %3)")
            .arg(key, QString::number(number, 'g', 17), QString::number(std::numeric_limits<int>::max()));
    }
    return QString();
}

// A record's names are strings that are not empty.
QString nameFault(const QJsonObject& record, QLatin1String key)
{
    const auto it = record.constFind(key);
    if (it == record.constEnd())
        return QStringLiteral("no \"%1\"").arg(key);
    if (!it.value().isString())
        return QStringLiteral("\"%1\" is not a string").arg(key);
    if (it.value().toString().isEmpty())
        return QStringLiteral("\"%1\" is empty").arg(key);
    return QString();
}

QString createdAtFault(const QJsonObject& record)
{
    const auto it = record.constFind(QLatin1String("createdAt"));
    if (it == record.constEnd())
        return QStringLiteral("no \"createdAt\" (the creation time)");
    if (!it.value().isObject())
        return QStringLiteral("\"createdAt\" is not an object with \"secsSinceEpoch\"");
    const QJsonObject createdAt = it.value().toObject();
    // Tested before holdsRecordTime() so that a missing member gets its own message. "iso" is not
    // looked at.
    if (!createdAt.contains(QLatin1String("secsSinceEpoch")))
        return QStringLiteral("\"createdAt\" has no \"secsSinceEpoch\"");
    if (!holdsRecordTime(createdAt))
        return QStringLiteral("\"createdAt.secsSinceEpoch\" is not a number of seconds that a time can hold");
    return QString();
}

} // namespace

const QStringList& recordJsonMembers()
{
    // Sorted by hand: a new member belongs at its place in ascending order.
    static const QStringList members = {QStringLiteral("createdAt"), QStringLiteral("exerciseId"),
        QStringLiteral("exerciseName"), QStringLiteral("scriptCustomName"), QStringLiteral("scriptId"),
        QStringLiteral("scriptName")};
    return members;
}

const QStringList& recordTimeJsonMembers()
{
    static const QStringList members = {QStringLiteral("iso"), QStringLiteral("secsSinceEpoch")};
    return members;
}

QString recordJsonFault(const QJsonValue& value)
{
    if (!value.isObject())
        return QStringLiteral("not a JSON object");
    const QJsonObject record = value.toObject();
    // All five checks run before the loop starts, so none may rely on an earlier one having
    // passed; the order here only decides which fault is reported. "scriptCustomName" is optional
    // and is not checked.
    for (const QString& fault : {createdAtFault(record), idFault(record, QLatin1String("exerciseId")),
             nameFault(record, QLatin1String("exerciseName")), idFault(record, QLatin1String("scriptId")),
             nameFault(record, QLatin1String("scriptName"))}) {
        if (!fault.isEmpty())
            return fault;
    }
    return QString();
}

} // namespace BindleManager
