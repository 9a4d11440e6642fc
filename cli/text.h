// Text as the tool shows it on a terminal: every character that could end a
// line, move the cursor or reorder what follows is written as an escape, so
// that one item is always one line and looks like what it is.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringConverter>

#include <optional>

// A backslash becomes "\\", a line feed, tab or carriage return "\n", "\t" or
// "\r", another control character below U+0080 "\xHH", and the remaining
// C1 controls, line and paragraph separators and bidirectional formatting
// characters "\u{HHHH}", as does every character that the output's encoding
// cannot hold (see useOutputEncodingOf). Everything else stays, so the
// escaping is reversible.
QString escaped(const QString& text);

// Text is written in the encoding of the locale's codeset, so that what bdl2
// prints is read back as it reads its arguments: UTF-8 (also for the C
// locale), ISO-8859-1, or, for any other codeset, ASCII with every other
// character escaped, which every codeset bdl2 reads holds as ASCII.
void useOutputEncodingOf(const char* codeset);
// The encoding of the text streams of standard output and error.
QStringConverter::Encoding outputEncoding();
// Writes text, already escaped, to standard error in that encoding.
void printError(const QString& text);
// Text that bdl2 printed, read back from its bytes.
QString fromOutputEncoding(const QByteArray& bytes);

// The text that escaped() turned into text: its escapes read back. Nothing
// where text holds a backslash that starts no escape of escaped()'s.
std::optional<QString> unescaped(const QString& text);
