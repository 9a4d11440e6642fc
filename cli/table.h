// Plain-text tables for the terminal and for diffs: columns padded to their
// widest cell (in terminal columns) and separated by two spaces, no trailing
// blanks. Cells are shown escaped, so that a row is always one line.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

class Table
{
public:
    // How readily a column gives up width where a line must fit: every
    // column of one kind down to one character before any of the next.
    enum class Shrink {
        // Text, the widest first.
        First,
        // Kept whole where at all possible, such as times.
        Late,
        // The key, which names the row.
        Last,
    };

    explicit Table(const QStringList& header = {});

    void addRow(const QStringList& cells);
    // Room for that many more rows of that many cells: a listing of many
    // rows would otherwise copy its cells each time they outgrow it.
    void reserve(qsizetype rows, qsizetype columns);
    // Columns not named shrink first.
    void setShrink(qsizetype column, Shrink shrink);
    bool isEmpty() const { return m_rowEnds.isEmpty(); }

    // One line per row, header first, each ending in a line feed. With a
    // width, lines fit in that many columns: the widest columns that shrink
    // first are narrowed and their cells cut, ending in "…", then those that
    // shrink late, then the key. 0 leaves every line whole.
    void write(QTextStream& out, int width = 0) const;
    QString toString(int width = 0) const;

private:
    QList<int> fittedWidths(int width) const;

    // The shown cells of every row one after another, each with its width;
    // a row ends where m_rowEnds says.
    QStringList m_cells;
    QList<int> m_cellWidths;
    QList<qsizetype> m_rowEnds;
    // The widest cell of each column.
    QList<int> m_widths;
    QList<Shrink> m_shrinks;
};
