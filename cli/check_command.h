// check: every problem of a bindle that bdl2 can see, without waiting for
// a writer.
#pragma once

#include "commands.h"

QList<QCommandLineOption> checkOptions();
int runCheck(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
