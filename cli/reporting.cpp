/*
 * Writes JSON and dry-run lines to the context's stream, while notes and notices go through
 * printError and depend on the verbosity.
 */
#include "reporting.h"

#include "text.h"

void printJson(const Context& context, const QJsonDocument& document)
{
    // JSON is UTF-8 in every locale, whatever the text around it is written in.
    const QStringConverter::Encoding encoding = context.out.encoding();
    // QTextStream encodes its buffer when it flushes, so earlier text must leave before the
    // switch, and the JSON before the switch back.
    context.out.flush();
    context.out.setEncoding(QStringConverter::Utf8);
    context.out << QString::fromUtf8(document.toJson(QJsonDocument::Indented));
    context.out.flush();
    context.out.setEncoding(encoding);
}

void note(const Context& context, const QString& message)
{
    if (context.verbosity == Verbosity::Verbose)
        printError(QStringLiteral("bdl2: ") + escaped(message) + QLatin1Char('\n'));
}

void notice(const Context& context, const QString& message)
{
    if (context.verbosity != Verbosity::Quiet)
        printError(QStringLiteral("bdl2: ") + escaped(message) + QLatin1Char('\n'));
}

void printWouldDo(const Context& context, const QStringList& actions)
{
    // A JSON run prints none of these lines, which would break the document for its reader.
    if (context.json)
        return;
    for (const QString& action : actions)
        context.out << "would " << action << '\n';
}
