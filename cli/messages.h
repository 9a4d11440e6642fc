// What bdl2 says of a failure: the library's messages as the library words
// them, except where they name its inner functions or its own shorthand;
// there bdl2 says what is wrong. The library's texts stay as they are, so
// that other hosts can keep matching them.
#pragma once

#include <QtCore/QFileDevice>
#include <QtCore/QString>

#include <exception>

// A message of the library's.
QString inOwnWords(const QString& message);

// A failure's message, with the place where it has one.
QString inOwnWords(const std::exception& failure);

// The message that a lookup of the scripts index at indexPath throws.
QString inOwnWords(const QString& thrown, const QString& indexPath);

// Why a write to the file failed, in the system's words: Qt has none for a
// write that fell short before the error.
QString writeFailureReason(const QFileDevice& file);
