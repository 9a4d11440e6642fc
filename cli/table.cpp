#include "table.h"

#include "text.h"

#include <algorithm>

Table::Table(const QStringList& header)
{
    if (!header.isEmpty())
        m_rows.append(header);
}

void Table::addRow(const QStringList& cells)
{
    QStringList shown;
    shown.reserve(cells.size());
    for (const QString& cell : cells)
        shown.append(escaped(cell));
    m_rows.append(shown);
}

QString Table::toString() const
{
    QList<qsizetype> widths;
    for (const QStringList& row : m_rows) {
        for (qsizetype column = 0; column < row.size(); ++column) {
            if (column == widths.size())
                widths.append(0);
            widths[column] = std::max(widths[column], row[column].size());
        }
    }

    QString text;
    for (const QStringList& row : m_rows) {
        QString line;
        for (qsizetype column = 0; column < row.size(); ++column) {
            if (column > 0)
                line += QLatin1String("  ");
            line += column + 1 < row.size() ? row[column].leftJustified(widths[column]) : row[column];
        }
        // A short last cell in a padded column leaves blanks at the end.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        text += line + QLatin1Char('\n');
    }
    return text;
}
