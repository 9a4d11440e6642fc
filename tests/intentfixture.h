// Records of changes planted as an interrupted writer leaves them: the form
// the locked update writes, with names as bytes on disk.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QSysInfo>

namespace Bdl2Test {

// No process runs under this id: above the kernel's limit.
inline constexpr qint64 deadPid = 4194999;

// One rename of a record and the moves of its files, by entry name.
struct PlantedRename
{
    QString fromId;
    QString toId;
    QList<QPair<QByteArray, QByteArray>> moves;
};

// The first line of a file of the system, as the road records it.
inline QByteArray systemLine(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArray();
}

// A process's start time in clock ticks, the 20th field after its name.
inline QByteArray startTimeOf(qint64 pid)
{
    const QByteArray stat = systemLine(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19);
}

// The record of a change by process pid of this host: a live writer where
// pid is a process that runs (its boot and start time recorded), a gone one
// where it is deadPid.
inline QByteArray intentRecord(
    qint64 pid, const QList<PlantedRename>& renames, const QStringList& removals = QStringList())
{
    QJsonArray renameArray;
    for (const PlantedRename& rename : renames) {
        QJsonArray moves;
        for (const auto& [from, to] : rename.moves) {
            moves.append(QJsonObject{{QStringLiteral("from"), QString::fromLatin1(from.toBase64())},
                {QStringLiteral("to"), QString::fromLatin1(to.toBase64())}});
        }
        renameArray.append(QJsonObject{{QStringLiteral("from"), rename.fromId}, {QStringLiteral("to"), rename.toId},
            {QStringLiteral("moves"), moves}});
    }
    return QJsonDocument(
        QJsonObject{{QStringLiteral("bdl2ChangeIntent"), 1}, {QStringLiteral("pid"), double(pid)},
            {QStringLiteral("host"), QSysInfo::machineHostName()},
            {QStringLiteral("bootId"),
                QString::fromLatin1(systemLine(QStringLiteral("/proc/sys/kernel/random/boot_id")))},
            {QStringLiteral("startTime"), QString::fromLatin1(startTimeOf(pid))},
            {QStringLiteral("index"), QJsonObject{{QStringLiteral("size"), -1}}},
            {QStringLiteral("renames"), renameArray},
            {QStringLiteral("removals"), QJsonArray::fromStringList(removals)}})
        .toJson(QJsonDocument::Compact);
}

// The rename of fromId's files, its directory and its archive, to toId's.
inline PlantedRename plantedRename(const QString& fromId, const QString& toId)
{
    const QByteArray from = QFile::encodeName(fromId);
    const QByteArray to = QFile::encodeName(toId);
    return {fromId, toId, {{from, to}, {from + ".tar.bz2", to + ".tar.bz2"}}};
}

} // namespace Bdl2Test
