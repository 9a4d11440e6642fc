/*
 * Turns a failure into the sentence that is shown for it. Fixed fragments of the message are
 * replaced, and a file position goes in front where the failure carries one. The overloads for
 * exceptions and for index lookups end in the plain text overload, except that a recognised lookup
 * message is built anew around the id found in it. A failed write is explained apart from these,
 * by asking the descriptor before Qt.
 */
#include "messages.h"

#include "jsontext.h"

#include <QtCore/QRegularExpression>

#include <cerrno>
#include <cstring>

#include <poll.h>

// A leading capital is lowered only where a small letter follows: "Cannot read" becomes "cannot
// read", while "JSON error" stays as it is.
QString inOwnWords(const QString& message)
{
    QString text = message;
    static const QList<std::pair<QLatin1String, QLatin1String>> shorthand = {
        {QLatin1String("jsonToDateTime: !k"),
            QLatin1String("no creation time (\"createdAt\" with a whole number \"secsSinceEpoch\")")},
        {QLatin1String("jsonToDateTime: !ret.isValid()"),
            QLatin1String("\"createdAt.secsSinceEpoch\" is not a number of seconds that a time can hold")},
        {QLatin1String("one or more of (script id / script name / exc id / exc name) missing"),
            QLatin1String("\"exerciseId\", \"exerciseName\", \"scriptId\" or \"scriptName\" is missing or invalid "
                          "(ids are whole numbers from 1, names non-empty strings)")},
    };
    for (const auto& [said, meant] : shorthand)
        text.replace(said, meant);
    // The library's sentences start with a capital, bdl2's do not.
    if (text.size() > 1 && text.at(0).isUpper() && text.at(1).isLower())
        text[0] = text.at(0).toLower();
    return text;
}

QString inOwnWords(const std::exception& failure)
{
    // Only the reason is reworded. The place is added afterwards, so a path that happens to
    // contain a replaced fragment is not altered.
    if (const auto* located = dynamic_cast<const LocatedError*>(&failure)) {
        return LocatedError::place(located->path(), located->line(), located->column()) + QStringLiteral(": ")
            + inOwnWords(located->reason());
    }
    return inOwnWords(QString::fromUtf8(failure.what()));
}

QString inOwnWords(const QString& thrown, const QString& indexPath)
{
    static const QRegularExpression notFound(
        QStringLiteral(
            "^(?:getExportedScriptInformation: script with id '(.*)' not found|removeExportedScriptInformation: unable "
            "to remove script with id '(.*)' because it was not found)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = notFound.match(thrown);
    if (!match.hasMatch())
        return inOwnWords(thrown);
    // Only one alternative of the pattern can match, and the group of the other one is then null.
    const QString scriptId = match.captured(1).isNull() ? match.captured(2) : match.captured(1);
    return QStringLiteral("%1: no record with script id '%2'").arg(indexPath, scriptId);
}

QString writeFailureReason(const QFileDevice& file)
{
    // A pipe whose reader has gone reports an error condition to poll.
    pollfd descriptor{file.handle(), 0, 0};
    // The timeout of 0 makes poll return at once. No events are asked for, because POLLERR is
    // reported regardless.
    if (::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLERR) != 0)
        return QString::fromLocal8Bit(std::strerror(EPIPE));
    return file.errorString();
}
