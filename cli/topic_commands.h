// The topics command: lists the topics of a script, and with add, remove or
// set edits its topics file, written atomically as the scripts index is.
#pragma once

#include "commands.h"

QList<QCommandLineOption> topicsOptions();
int runTopicsCommand(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
