// The commands that read a bindle and change nothing: list, show, paths and
// topics.
#pragma once

#include "commands.h"

QList<QCommandLineOption> listOptions();
int runList(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
int runShow(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
int runPaths(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
int runTopics(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
