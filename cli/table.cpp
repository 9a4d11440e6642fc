#include "table.h"

#include "display_width.h"
#include "text.h"

#include <algorithm>
#include <limits>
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

// The total width of a line whose columns are as wide as widths says.
int lineWidth(const QList<int>& widths)
{
    return lineWidth(widths, std::numeric_limits<int>::max());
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

void Table::reserve(qsizetype rows, qsizetype columns)
{
    m_cells.reserve(m_cells.size() + rows * columns);
    m_cellWidths.reserve(m_cellWidths.size() + rows * columns);
    m_rowEnds.reserve(m_rowEnds.size() + rows);
}

void Table::setShrink(qsizetype column, Shrink shrink)
{
    if (m_shrinks.size() <= column)
        m_shrinks.resize(column + 1, Shrink::First);
    m_shrinks[column] = shrink;
}

// Kind by kind, the columns of that kind are cut down to one cap, the
// largest at which a line fits, with those of the kinds before at one
// character and those after whole; what room is left goes to the cut
// columns from the left. Where not even one column each fits, every column
// keeps one.
QList<int> Table::fittedWidths(int width) const
{
    if (width <= 0 || lineWidth(m_widths, width) <= width)
        return m_widths;
    const auto shrinkOf = [this](qsizetype column) { return m_shrinks.value(column, Shrink::First); };
    QList<int> narrowest;
    for (const int natural : m_widths)
        narrowest.append(std::min(natural, 1));
    for (const Shrink kind : {Shrink::First, Shrink::Late, Shrink::Last}) {
        QList<int> widths = m_widths;
        QList<qsizetype> cut;
        for (qsizetype column = 0; column < widths.size(); ++column) {
            if (shrinkOf(column) < kind)
                widths[column] = narrowest.at(column);
            else if (shrinkOf(column) == kind)
                cut.append(column);
        }
        const auto capped = [&](int cap) {
            QList<int> fitted = widths;
            for (const qsizetype column : std::as_const(cut))
                fitted[column] = std::min(m_widths.at(column), cap);
            return fitted;
        };
        if (cut.isEmpty() || lineWidth(capped(1)) > width)
            continue;
        const int widest = *std::max_element(m_widths.cbegin(), m_widths.cend());
        int cap = 1;
        while (cap < widest && lineWidth(capped(cap + 1)) <= width)
            ++cap;
        QList<int> fitted = capped(cap);
        int room = std::max(width - lineWidth(fitted), 0);
        for (const qsizetype column : std::as_const(cut)) {
            const int natural = m_widths.at(column);
            const int extra = natural > cap ? std::min(room, natural - cap) : 0;
            room -= extra;
            fitted[column] += extra;
        }
        return fitted;
    }
    return narrowest;
}

void Table::write(QTextStream& out, int width) const
{
    const QList<int> widths = fittedWidths(width);
    // One buffer for every line: clear() would free it each time.
    QString line;
    line.reserve(lineWidth(widths) + 1);
    qsizetype cell = 0;
    for (const qsizetype end : m_rowEnds) {
        line.resize(0);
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
