// What a command prints beside its data: JSON documents, notes of what bdl2
// does, notices of what a command did, and the actions of a dry run.
#pragma once

#include "commands.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QString>
#include <QtCore/QStringList>

void printJson(const Context& context, const QJsonDocument& document);
// With --verbose, one line on stderr that tells what bdl2 does.
void note(const Context& context, const QString& message);
// Unless --quiet, one line on stderr that tells what a command did beside
// what it prints, such as a save it left out.
void notice(const Context& context, const QString& message);
// Prints "would ACTION", one a line, unless the output is JSON (a dry run
// prints the JSON document of the real run).
void printWouldDo(const Context& context, const QStringList& actions);
