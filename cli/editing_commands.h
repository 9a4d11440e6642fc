// The commands that change records of the scripts index in place: edit
// (fields that keep the script id), rename (the script id, with the files
// it names) and remove; each in one save under the writer lock.
#pragma once

#include "commands.h"

void addEditOptions(QCommandLineParser& parser);
int runEdit(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
void addRenameOptions(QCommandLineParser& parser);
int runRename(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
void addRemoveOptions(QCommandLineParser& parser);
int runRemove(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
