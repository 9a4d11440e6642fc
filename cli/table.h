// Plain-text tables for the terminal and for diffs: columns padded to their
// widest cell and separated by two spaces, no trailing blanks. Cells are
// shown escaped, so that a row is always one line.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

class Table
{
public:
    explicit Table(const QStringList& header = {});

    void addRow(const QStringList& cells);
    bool isEmpty() const { return m_rows.isEmpty(); }

    // One line per row, header first, each ending in a line feed.
    QString toString() const;

private:
    QList<QStringList> m_rows;
};
