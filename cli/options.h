// The options that commands share, the bindle they choose, and the values
// of required options.
#pragma once

#include "commands.h"

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QString>

// --dry-run: a writer given it checks all that the real run checks and
// fails where that fails, but prints what it would change instead and
// writes nothing.
QCommandLineOption dryRunOption();
bool isDryRun(const QCommandLineParser& parser);

// --local and --server: the local bindle directory or the upload directory
// as the root, instead of --root.
QList<QCommandLineOption> bindleOptions();
// The options every writer takes: --local, --server and --dry-run.
QList<QCommandLineOption> writerOptions();
// The writers of the scripts index take --drop-unknown as well.
QList<QCommandLineOption> indexWriterOptions();
Context chosenBindle(const Context& context, const QCommandLineParser& parser);

// A root without a scripts directory is no bindle: a mistyped --root must
// not become a new one. Only init makes one.
void requireBindle(const Context& context);

QString requiredValue(const QCommandLineParser& parser, const QString& option);
// Exercise and script ids count from 1, as a record keeps them.
int requiredId(const QCommandLineParser& parser, const QString& option);
QList<QCommandLineOption> noOptions();
