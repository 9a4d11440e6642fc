// The commands that change the scripts index, each in one save under the
// writer lock: init, add and import.
#pragma once

#include "commands.h"

#include <QtCore/QDateTime>

QList<QCommandLineOption> initOptions();
int runInit(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
QList<QCommandLineOption> addCommandOptions();
int runAdd(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
QList<QCommandLineOption> importOptions();
int runImport(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
// The time --created-at names: "now" (and an empty value) the current time,
// otherwise ISO 8601, a local time refused where it names no instant or two.
QDateTime createdAtOption(const QCommandLineParser& parser);
