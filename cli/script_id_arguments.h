// Script ids given beside a command's own words: --id-json JSON, a script id
// as a JSON string, as bdl2 --json prints it; and "-" in place of a script
// id, the ids of the records that 'bdl2 --json list' (or show, add) prints,
// read from standard input. Both give ids exactly, never as escapes.
#pragma once

#include "commands.h"

#include <QtCore/QStringList>

// The arguments of command with those ids in place: the ids of --id-json
// first, then the arguments, where a "-" in a script id's place stands for
// the ids on standard input. Throws a UsageError for an --id-json that is no
// JSON string or a command that takes no script id, and a CommandFailure
// where standard input holds no such records.
QStringList withScriptIds(const Command& command, const QStringList& idJson, const QStringList& arguments);
