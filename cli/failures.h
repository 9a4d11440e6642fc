// The failures that bdl2 itself finds, and the message of any failure.
#pragma once

#include <QtCore/QString>

#include <exception>
#include <stdexcept>

// A failure that bdl2 itself finds, which no place of a file explains further.
class CommandFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

CommandFailure failure(const QString& message);
QString messageOf(const std::exception& e);
