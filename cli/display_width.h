// How many terminal columns text takes, by the rules of wcwidth: East Asian
// wide and fullwidth characters take two, combining marks and other
// zero-width characters none, everything else one. The rules are bdl2's own,
// so that a table looks the same whatever the locale.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>

int displayWidth(QStringView text);

// text cut to at most width columns, ending in "…" where it was cut. A
// character is never split, nor a combining mark parted from its base.
QString truncatedToWidth(QStringView text, int width);
