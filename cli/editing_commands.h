// The commands that change records of the scripts index in place: edit
// (fields that keep the script id), rename (the script id, with the files
// it names) and remove; each in one save under the writer lock.
#pragma once

#include "commands.h"

QList<QCommandLineOption> editOptions();
int runEdit(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
QList<QCommandLineOption> renameOptions();
int runRename(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
QList<QCommandLineOption> removeOptions();
int runRemove(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
