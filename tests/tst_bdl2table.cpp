// The tables bdl2 prints: columns aligned by the columns a character takes on
// a terminal, and lines cut to fit a given width.
#include "display_width.h"
#include "table.h"

#include <QtTest/QtTest>

// Qt Test runs each slot ending in _data first, then calls the slot of the same name once per row,
// where QFETCH reads the columns by name and type. The tests build upwards: the width of a text,
// then cutting to a width, then whole tables that depend on both, and finally the order in which
// marked columns give way.
class tst_Bdl2Table : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void displayWidth_data();
    void displayWidth();
    void truncated_data();
    void truncated();
    void table_data();
    void table();
    void keyAndTimesKeptWhole_data();
    void keyAndTimesKeptWhole();
};

void tst_Bdl2Table::displayWidth_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");

    QTest::newRow("ASCII") << QStringLiteral("3.10-intro") << 10;
    QTest::newRow("Latin-1") << QStringLiteral("Grüße") << 5;
    QTest::newRow("combining acute") << QStringLiteral("e\u0301e\u0301") << 2;
    QTest::newRow("CJK") << QStringLiteral("漢字") << 4;
    QTest::newRow("Hangul syllables") << QStringLiteral("한국어") << 6;
    // The three jamo form one syllable block, so together they take two columns, not two each.
    QTest::newRow("Hangul jamo, composed on screen") << QStringLiteral("\u1112\u1161\u11AB") << 2;
    QTest::newRow("fullwidth forms") << QStringLiteral("ＡＢ") << 4;
    // The emoji is one character stored as two UTF-16 units. It takes two columns and the x one,
    // giving 3.
    QTest::newRow("emoji beyond the BMP") << QStringLiteral("\U0001F600x") << 3;
    QTest::newRow("CJK beyond the BMP") << QStringLiteral("\U00020000") << 2;
    QTest::newRow("zero width space") << QStringLiteral("a\u200Bb") << 2;
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << 1;
    QTest::newRow("ellipsis") << QStringLiteral("…") << 1;
}

void tst_Bdl2Table::displayWidth()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    // The leading :: is needed, since inside the class the plain name finds this test slot instead
    // of the function under test.
    QCOMPARE(::displayWidth(text), width);
}

void tst_Bdl2Table::truncated_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");

    QTest::newRow("fits") << QStringLiteral("abc") << 3 << QStringLiteral("abc");
    // The ellipsis counts towards the width: two letters plus one column for it make 3.
    QTest::newRow("one too long") << QStringLiteral("abcd") << 3 << QStringLiteral("ab…");
    QTest::newRow("width one") << QStringLiteral("abcd") << 1 << QStringLiteral("…");
    // After the ellipsis takes one of the 3 columns, two are left. The letter uses one and the
    // next character needs two, so the result is only 2 wide.
    QTest::newRow("wide character at the cut") << QStringLiteral("a漢字") << 3 << QStringLiteral("a…");
    QTest::newRow("wide characters that fit") << QStringLiteral("漢字漢字") << 5 << QStringLiteral("漢字…");
    QTest::newRow("combining mark kept with its base")
        << QStringLiteral("ae\u0301bc") << 3 << QStringLiteral("ae\u0301…");
    QTest::newRow("surrogate pair never split") << QStringLiteral("a\U0001F600b") << 3 << QStringLiteral("a…");
    // Six UTF-16 units but three columns, so nothing is cut.
    QTest::newRow("fits by display width, not length")
        << QStringLiteral("e\u0301e\u0301e\u0301") << 3 << QStringLiteral("e\u0301e\u0301e\u0301");
}

void tst_Bdl2Table::truncated()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QString, expected);
    const QString cut = truncatedToWidth(text, width);
    QCOMPARE(cut, expected);
    // At most, not equal: a wide character at the cut can leave the result one column short.
    QVERIFY(::displayWidth(cut) <= width);
}

void tst_Bdl2Table::table_data()
{
    QTest::addColumn<QList<QStringList>>("rows");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");

    const QList<QStringList> names = {{QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("NOTE")},
        {QStringLiteral("3.1"), QStringLiteral("Fractions and decimals"), QStringLiteral("first")},
        {QStringLiteral("3.10"), QStringLiteral("漢字の練習"), QStringLiteral("a longer note")}};
    // The columns are 4, 22 and 13 wide with two spaces between them, 43 in all. The last column
    // gets no padding, so lines have no trailing spaces.
    const QString whole = QStringLiteral("ID    NAME                    NOTE\n"
                                         "3.1   Fractions and decimals  first\n"
                                         "3.10  漢字の練習              a longer note\n");
    // A width of 0 means no limit.
    QTest::newRow("no width") << names << 0 << whole;
    QTest::newRow("just wide enough") << names << 43 << whole;
    QTest::newRow("one column short") << names << 42
                                      << QStringLiteral("ID    NAME                   NOTE\n"
                                                        "3.1   Fractions and decima…  first\n"
                                                        "3.10  漢字の練習             a longer note\n");
    // The widest columns shrink to one cap; the narrow ID column keeps its width.
    QTest::newRow("narrowed") << names << 30
                              << QStringLiteral("ID    NAME         NOTE\n"
                                                "3.1   Fractions …  first\n"
                                                "3.10  漢字の練習   a longer n…\n");
    // Of 31 columns, 4 go to the gaps and 4 to ID, leaving 23 for two columns. Each gets 11 and
    // the odd one goes to NAME, making 12 and 11.
    QTest::newRow("room left goes to the first cut column") << names << 31
                                                            << QStringLiteral("ID    NAME          NOTE\n"
                                                                              "3.1   Fractions a…  first\n"
                                                                              "3.10  漢字の練習    a longer n…\n");
    // NAME and NOTE get 8 columns each. Three wide characters and the ellipsis take 7, so one
    // space of padding keeps NOTE aligned.
    QTest::newRow("a wide character does not fit the cut") << names << 24
                                                           << QStringLiteral("ID    NAME      NOTE\n"
                                                                             "3.1   Fractio…  first\n"
                                                                             "3.10  漢字の…   a longe…\n");
    // No column shrinks below one, so these lines are 7 wide despite the limit of 5.
    QTest::newRow("narrower than one column each") << names << 5
                                                   << QStringLiteral("…  …  …\n"
                                                                     "…  …  …\n"
                                                                     "…  …  …\n");
    // The tab is printed as a backslash and a t, so the first column is 4 wide and the c below is
    // padded to match.
    QTest::newRow("escaped before measured")
        << QList<QStringList>{{QStringLiteral("a\tb"), QStringLiteral("x")}, {QStringLiteral("c"), QStringLiteral("y")}}
        << 0 << QStringLiteral("a\\tb  x\nc     y\n");
}

void tst_Bdl2Table::table()
{
    QFETCH(QList<QStringList>, rows);
    QFETCH(int, width);
    QFETCH(QString, expected);

    // The first row is the header, so every data set needs at least one row.
    Table table(rows.first());
    for (const QStringList& row : rows.mid(1))
        table.addRow(row);
    QCOMPARE(table.toString(width), expected);
    // Two gaps of two and three columns of one make 7, the narrowest a three-column table gets.
    // The check is skipped up to there, which also leaves out the unlimited width 0.
    if (width > 2 * 2 + 3) {
        for (const QString& line : table.toString(width).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(::displayWidth(line) <= width, qPrintable(line));
    }
}

void tst_Bdl2Table::keyAndTimesKeptWhole_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");

    // Of 44 columns, 6 are gaps, 9 the key and 20 the time. The 9 left are split 5 and 4 between
    // NAME and NOTE.
    QTest::newRow("text columns give way first") << 44
                                                 << QStringLiteral("SCRIPT-ID  NAME   NOTE  CREATED-AT\n"
                                                                   "2.1-recap  Roun…  a l…  2026-03-10T08:00:00Z\n");
    QTest::newRow("text down to one character before a time is cut")
        << 38
        << QStringLiteral("SCRIPT-ID  N…  …  CREATED-AT\n"
                          "2.1-recap  R…  …  2026-03-10T08:00:00Z\n");
    // With both text columns at one, 30 - 6 - 9 - 2 leaves 13 for the time.
    QTest::newRow("then the time, the key whole") << 30
                                                  << QStringLiteral("SCRIPT-ID  …  …  CREATED-AT\n"
                                                                    "2.1-recap  …  …  2026-03-10T0…\n");
    // The other three columns are down to one each, so 12 - 6 - 3 leaves 3 for the key.
    QTest::newRow("the key last") << 12 << QStringLiteral("SC…  …  …  …\n2.…  …  …  …\n");
}

// The key column stays whole and times stay whole where the text columns
// can give way instead.
void tst_Bdl2Table::keyAndTimesKeptWhole()
{
    QFETCH(int, width);
    QFETCH(QString, expected);
    Table table(
        {QStringLiteral("SCRIPT-ID"), QStringLiteral("NAME"), QStringLiteral("NOTE"), QStringLiteral("CREATED-AT")});
    table.addRow({QStringLiteral("2.1-recap"), QStringLiteral("Rounding numbers"), QStringLiteral("a long note"),
        QStringLiteral("2026-03-10T08:00:00Z")});
    // Columns are numbered from 0. NAME and NOTE stay unmarked and so shrink first, then the Late
    // column, and the Last one only when the others are at one column.
    table.setShrink(0, Table::Shrink::Last);
    table.setShrink(3, Table::Shrink::Late);
    QCOMPARE(table.toString(width), expected);
    // No guard is needed here: four columns of one and three gaps take 10, and the smallest width
    // tested is 12.
    for (const QString& line : table.toString(width).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QVERIFY2(::displayWidth(line) <= width, qPrintable(line));
}

// Runs without a GUI application, so no display is needed. The moc include below is required
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(tst_Bdl2Table)
#include "tst_bdl2table.moc"
