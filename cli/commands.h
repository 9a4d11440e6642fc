// The commands of bdl2: each declares its own options and arguments and runs
// against the bindle at one package root.
#pragma once

#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

#include <stdexcept>

// A command line that cannot be carried out as written; exits with status 2.
class UsageError : public std::runtime_error
{
public:
    explicit UsageError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

struct Context
{
    QString root;
    bool json = false;
    QTextStream& out;
};

struct Argument
{
    QString name;
    QString description;
    bool optional = false;
};

struct Command
{
    QString name;
    QString description;
    QList<Argument> arguments;
    void (*addOptions)(QCommandLineParser& parser);
    // Returns the exit status: 0 on success, 1 when check finds problems.
    int (*run)(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
};

const QList<Command>& commands();
const Command* findCommand(const QString& name);
