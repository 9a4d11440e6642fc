// check: every problem of a bindle that bdl2 can see, without waiting for
// a writer.
#pragma once

#include "commands.h"

void addCheckOptions(QCommandLineParser& parser);
int runCheck(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
