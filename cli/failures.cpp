/*
 * Turns messages into throwable failures and exceptions back into text, as UTF-8 both ways.
 */
#include "failures.h"

CommandFailure failure(const QString& message)
{
    return CommandFailure(message.toStdString());
}

QString messageOf(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}
