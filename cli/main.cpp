// bdl2: inspect, check and edit bindles from the command line.
#include "commands.h"
#include "table.h"

#include <tools.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTextStream>

#include <cstdio>
#include <exception>

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

const QCommandLineOption rootOption(QStringLiteral("root"),
    QStringLiteral("Package root of the bindle (default: the local bindle directory)."), QStringLiteral("DIR"));
const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Print one JSON document on stdout."));
const QCommandLineOption verboseOption(
    QStringLiteral("verbose"), QStringLiteral("Show the library's log lines on stderr."));

int report(const QString& message, int status)
{
    QTextStream(stderr) << "bdl2: " << message << '\n';
    return status;
}

QString commandSummary()
{
    Table table;
    for (const Command& command : commands())
        table.addRow({QStringLiteral("  ") + command.name, command.description});
    return QStringLiteral("Inspect, check and edit bindles.\n\nCommands:\n") + table.toString()
        + QStringLiteral("\nRun 'bdl2 COMMAND --help' for the options and arguments of a command.");
}

QString synopsis(const Command& command)
{
    QString text = QStringLiteral("bdl2 [global options] ") + command.name + QStringLiteral(" [options]");
    QString closing;
    for (const Argument& argument : command.arguments) {
        text += argument.optional ? QStringLiteral(" [") + argument.name : QStringLiteral(" ") + argument.name;
        if (argument.optional)
            closing += QLatin1Char(']');
    }
    return text + closing;
}

// Qt names the program by the path it was started with; the usage line
// names it bdl2, as the documentation does.
void showHelp(const QCommandLineParser& parser, const QString& usage)
{
    QString text = parser.helpText();
    text.replace(0, text.indexOf(QLatin1Char('\n')), usage);
    QTextStream(stdout) << text;
}

struct Outcome
{
    int status;
    QString message;
};

// Everything the library throws reaches here: standard and JSON exceptions
// carry their message in what(), the scripts index's lookups throw a QString.
Outcome runCommand(
    const Command& command, const Context& context, const QCommandLineParser& parser, const QStringList& arguments)
{
    try {
        return {command.run(context, parser, arguments), {}};
    } catch (const UsageError& e) {
        return {exitUsage, QString::fromUtf8(e.what())};
    } catch (const std::exception& e) {
        return {exitFailure, QString::fromUtf8(e.what())};
    } catch (const QString& message) {
        return {exitFailure, message};
    } catch (...) {
        return {exitFailure, QStringLiteral("unknown error")};
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bdl2"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BDL2_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(commandSummary());
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addOptions({rootOption, jsonOption, verboseOption});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run."),
        QStringLiteral("COMMAND [options] [arguments]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return report(parser.errorText(), exitUsage);
    if (parser.isSet(helpOption)) {
        showHelp(parser, QStringLiteral("Usage: bdl2 [global options] COMMAND [options] [arguments]"));
        return 0;
    }
    if (parser.isSet(versionOption))
        parser.showVersion();

    QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return report(QStringLiteral("no command given; 'bdl2 --help' lists the commands"), exitUsage);
    const QString commandName = words.takeFirst();
    const Command* command = findCommand(commandName);
    if (!command)
        return report(
            QStringLiteral("unknown command '%1'; 'bdl2 --help' lists the commands").arg(commandName), exitUsage);

    // The global options may also follow the command word.
    QCommandLineParser commandParser;
    commandParser.setApplicationDescription(command->description);
    const QCommandLineOption commandHelpOption = commandParser.addHelpOption();
    commandParser.addOptions({rootOption, jsonOption, verboseOption});
    command->addOptions(commandParser);
    for (const Argument& argument : command->arguments)
        commandParser.addPositionalArgument(argument.name, argument.description);
    if (!commandParser.parse(QStringList{QCoreApplication::arguments().constFirst()} + words))
        return report(command->name + QStringLiteral(": ") + commandParser.errorText(), exitUsage);
    if (commandParser.isSet(commandHelpOption)) {
        showHelp(commandParser, QStringLiteral("Usage: ") + synopsis(*command));
        return 0;
    }

    const QStringList arguments = commandParser.positionalArguments();
    qsizetype required = 0;
    for (const Argument& argument : command->arguments)
        required += argument.optional ? 0 : 1;
    if (arguments.size() < required || arguments.size() > command->arguments.size())
        return report(command->name + QStringLiteral(": wrong number of arguments (usage: ") + synopsis(*command)
                + QLatin1Char(')'),
            exitUsage);

    if (!parser.isSet(verboseOption) && !commandParser.isSet(verboseOption))
        QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));

    QTextStream out(stdout);
    QString root;
    if (commandParser.isSet(rootOption))
        root = commandParser.value(rootOption);
    else if (parser.isSet(rootOption))
        root = parser.value(rootOption);
    else
        root = BindleManager::localBdlDir();
    const Context context{root, parser.isSet(jsonOption) || commandParser.isSet(jsonOption), out};

    const Outcome outcome = runCommand(*command, context, commandParser, arguments);
    out.flush();
    if (!outcome.message.isEmpty())
        return report(outcome.message, outcome.status);
    return outcome.status;
}
