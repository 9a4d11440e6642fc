#include "table.h"

#include "display_width.h"
#include "text.h"

#include <algorithm>
#include <numeric>

namespace {

constexpr int gap = 2;

// The total width of a line whose columns are at most cap wide.
int lineWidth(const QList<int>& widths, int cap)
{
    const int cells = std::accumulate(
        widths.cbegin(), widths.cend(), 0, [cap](int sum, int width) { return sum + std::min(width, cap); });
    return cells + gap * int(std::max<qsizetype>(widths.size() - 1, 0));
}

} // namespace

Table::Table(const QStringList& header)
{
    if (!header.isEmpty())
        addRow(header);
}

void Table::addRow(const QStringList& cells)
{
    for (qsizetype column = 0; column < cells.size(); ++column) {
        m_cells.append(escaped(cells.at(column)));
        m_cellWidths.append(displayWidth(m_cells.constLast()));
        if (column == m_widths.size())
            m_widths.append(0);
        m_widths[column] = std::max(m_widths[column], m_cellWidths.constLast());
    }
    m_rowEnds.append(m_cells.size());
}

// The widest columns are cut down to one cap, the largest at which a line
// fits; what room is left goes to the cut columns from the left. Where not
// even one column each fits, every column keeps one.
QList<int> Table::fittedWidths(int width) const
{
    if (width <= 0 || lineWidth(m_widths, width) <= width)
        return m_widths;
    int cap = 1;
    while (lineWidth(m_widths, cap + 1) <= width)
        ++cap;
    int room = std::max(width - lineWidth(m_widths, cap), 0);
    QList<int> fitted;
    for (const int natural : m_widths) {
        const int extra = natural > cap ? std::min(room, natural - cap) : 0;
        room -= extra;
        fitted.append(std::min(natural, cap) + extra);
    }
    return fitted;
}

void Table::write(QTextStream& out, int width) const
{
    const QList<int> widths = fittedWidths(width);
    QString line;
    qsizetype cell = 0;
    for (const qsizetype end : m_rowEnds) {
        line.clear();
        for (qsizetype column = 0; cell < end; ++column, ++cell) {
            if (column > 0)
                line.append(QLatin1String("  "));
            const int columnWidth = widths.at(column);
            int cellWidth = m_cellWidths.at(cell);
            if (cellWidth <= columnWidth) {
                line.append(m_cells.at(cell));
            } else {
                const QString cut = truncatedToWidth(m_cells.at(cell), columnWidth);
                line.append(cut);
                cellWidth = displayWidth(cut);
            }
            if (cell + 1 < end)
                line.resize(line.size() + columnWidth - cellWidth, QLatin1Char(' '));
        }
        // A short last cell in a padded column leaves blanks at the end.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out << line << '\n';
    }
}

QString Table::toString(int width) const
{
    QString text;
    QTextStream out(&text);
    write(out, width);
    out.flush();
    return text;
}
