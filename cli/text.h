// Text as the tool shows it on a terminal: every character that could end a
// line, move the cursor or reorder what follows is written as an escape, so
// that one item is always one line and looks like what it is.
#pragma once

#include <QtCore/QString>

#include <optional>

// A backslash becomes "\\", a line feed, tab or carriage return "\n", "\t" or
// "\r", another control character below U+0080 "\xHH", and the remaining
// C1 controls, line and paragraph separators and bidirectional formatting
// characters "\u{HHHH}". Everything else stays, so the escaping is reversible.
QString escaped(const QString& text);

// The text that escaped() turned into text: its escapes read back. Nothing
// where text holds a backslash that starts no escape of escaped()'s.
std::optional<QString> unescaped(const QString& text);
