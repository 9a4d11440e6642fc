// Script ids given beside a command's own words: --id-json JSON, a script id
// as a JSON string, as bdl2 --json prints it; and "-" in place of a script
// id, the ids of the records that 'bdl2 --json list' (or show, add) prints,
// read from standard input. Both give ids exactly, never as escapes. And the
// rule by which a command takes the script ids it was given.
#pragma once

#include "commands.h"
#include "index_access.h"

#include <js_parser.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

// The arguments of command with those ids in place: the ids of --id-json
// first, then the arguments, where a "-" in a script id's place stands for
// the ids on standard input. Throws a UsageError for an --id-json that is no
// JSON string or a command that takes no script id, and a CommandFailure
// where standard input holds no such records.
QStringList withScriptIds(const Command& command, const QStringList& idJson, const QStringList& arguments);

// Standard input, whole.
QByteArray readStandardInput();

// A script id that --id-json or "-" gave: its exact text, never read as the
// escaped form. It reaches the commands among their arguments behind a NUL,
// which no argument of a command line can hold.
QString exactIdArgument(const QString& scriptId);
// The exact text of an argument that exactIdArgument() made; nothing for an
// argument of the command line.
std::optional<QString> exactId(const QString& argument);

// The script id a command was given: an exact id (exactIdArgument()) as it
// is; else as written where the index holds it, else as bdl2 prints it
// (escaped), so that every id it prints can be given back.
QString givenScriptId(const BindleManager::ScriptsJsParser& index, const QString& given);
QString givenScriptId(const IndexRecords& index, const QString& given);
// The same rule for a reader that did not convert the records: holds tells
// whether the index holds a script id.
QString givenScriptId(const std::function<bool(const QString&)>& holds, const QString& given);
// The script ids an unconverted index may hold a record of: its member
// names and the ids its records' id fields make.
QSet<QString> scriptIdsOf(const QJsonObject& index);
