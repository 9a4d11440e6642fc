#include "reporting.h"

#include "text.h"

void printJson(const Context& context, const QJsonDocument& document)
{
    context.out << QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}

void note(const Context& context, const QString& message)
{
    if (context.verbosity == Verbosity::Verbose)
        QTextStream(stderr) << "bdl2: " << escaped(message) << '\n';
}

void notice(const Context& context, const QString& message)
{
    if (context.verbosity != Verbosity::Quiet)
        QTextStream(stderr) << "bdl2: " << escaped(message) << '\n';
}

void printWouldDo(const Context& context, const QStringList& actions)
{
    if (context.json)
        return;
    for (const QString& action : actions)
        context.out << "would " << action << '\n';
}
