// Scripts indexes of known content, shared by the fault tests and their
// helper program.
#pragma once

#include "js_parser.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace Bdl2Test {

// `count` records; `tag` goes into every name, so two indexes of the same
// size still differ. Each record takes about 250 bytes in "scripts.js".
inline QVector<BindleManager::ExportedScriptInformation> sampleRecords(int count, int tag, int nameLength = 0)
{
    QVector<BindleManager::ExportedScriptInformation> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        BindleManager::ExportedScriptInformation esi;
        esi.createdAt = QDateTime::fromSecsSinceEpoch(1700000000 + i * 60);
        esi.exercise.id = 1 + i / 10;
        esi.exercise.name = QStringLiteral("Exercise %1 (version %2)").arg(esi.exercise.id).arg(tag);
        if (nameLength > 0)
            esi.exercise.name += QString(nameLength, QLatin1Char('e'));
        esi.script.id = 1 + i % 10;
        esi.script.name = QStringLiteral("Script %1 of version %2").arg(i).arg(tag);
        if (i % 3 == 0)
            esi.script.customName = QStringLiteral("intro");
        records.append(esi);
    }
    return records;
}

// The record of script 1 of `exercise`: script id "<exercise>.1". Writers
// that race each add their own exercises, so every add is a new record.
inline BindleManager::ExportedScriptInformation distinctRecord(int exercise)
{
    BindleManager::ExportedScriptInformation esi;
    esi.createdAt = QDateTime::fromSecsSinceEpoch(1700000000 + exercise);
    esi.exercise = {exercise, QStringLiteral("Exercise %1").arg(exercise)};
    esi.script = {1, QStringLiteral("Script of exercise %1").arg(exercise), QString()};
    return esi;
}

// Replaces the index at `root` with sampleRecords(count, tag).
inline void saveSampleIndex(const QString& root, int count, int tag, int nameLength = 0)
{
    BindleManager::ScriptsJsParser index(root, false);
    index.setExportedScriptInformations(sampleRecords(count, tag, nameLength));
    index.save();
}

} // namespace Bdl2Test
