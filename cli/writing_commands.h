// The commands that change the scripts index, each in one save under the
// writer lock: init, add, import and remove.
#pragma once

#include "commands.h"

int runInit(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
QList<QCommandLineOption> addCommandOptions();
int runAdd(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
QList<QCommandLineOption> importOptions();
int runImport(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
int runRemove(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
