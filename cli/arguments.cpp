/*
 * Converts the raw command line to UTF-8 and remembers which arguments changed on the way. The
 * LocaleArguments constructor takes the locale's codeset, passes each argument through iconv or,
 * for UTF-8, only validates it, and keeps the first failure as text instead of throwing. Changed
 * arguments go into one static list, which requireUnrecodedPath searches later; until the
 * constructor has run, that list is empty and no path is refused.
 */
#include "arguments.h"

#include "commands.h"
#include "jsontext.h"
#include "text.h"

#include <QtCore/QStringList>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <optional>

#include <iconv.h>
#include <langinfo.h>

namespace {

// ANSI_X3.4-1968 is glibc's name for the ASCII of the C locale.
bool isUtf8(const char* codeset)
{
    return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

// One conversion from the locale's encoding to UTF-8.
class Converter
{
public:
    explicit Converter(const char* codeset)
        : m_iconv(::iconv_open("UTF-8", codeset))
    {
    }
    ~Converter()
    {
        if (m_iconv != iconv_t(-1))
            ::iconv_close(m_iconv);
    }
    // A copy would close the same iconv descriptor a second time.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool isValid() const { return m_iconv != iconv_t(-1); }

    // Nothing where the text is not valid in the locale's encoding; bad is
    // then where the first invalid sequence starts.
    std::optional<QByteArray> toUtf8(const QByteArray& text, qsizetype& bad) const
    {
        ::iconv(m_iconv, nullptr, nullptr, nullptr, nullptr);
        // Room for four bytes of output per input byte, and four more for the flush: 3 bytes of
        // text get 16.
        QByteArray result(text.size() * 4 + 4, Qt::Uninitialized);
        char* in = const_cast<char*>(text.constData());
        size_t inLeft = size_t(text.size());
        char* out = result.data();
        size_t outLeft = size_t(result.size());
        // The second call flushes what a stateful encoding still holds back; without it the end of
        // the text could be lost.
        if (::iconv(m_iconv, &in, &inLeft, &out, &outLeft) == size_t(-1)
            || ::iconv(m_iconv, nullptr, nullptr, &out, &outLeft) == size_t(-1)) {
            // iconv leaves in at the start of the sequence it could not convert.
            bad = in - text.constData();
            return std::nullopt;
        }
        result.truncate(result.size() - qsizetype(outLeft));
        return result;
    }

private:
    const iconv_t m_iconv;
};

QString failureText(int index, const QByteArray& argument, qsizetype bad, const QString& codeset)
{
    const QString where = bad == 0 ? QStringLiteral("at its start")
                                   : QStringLiteral("after '%1'").arg(QString::fromUtf8(argument.left(bad)));
    // One arg() call fills all four places at once, so a '%1' within the quoted argument is not
    // substituted again.
    return QStringLiteral("argument %1 is not valid %2 in this locale: byte 0x%3 %4")
        .arg(QString::number(index), codeset, QString::number(uchar(argument.at(bad)), 16), where);
}

// The arguments that the conversion changed, as Qt reads them.
QStringList& recodedArguments()
{
    static QStringList arguments;
    return arguments;
}

} // namespace

void requireUnrecodedPath(const QString& what, const QString& path)
{
    for (const QString& argument : recodedArguments()) {
        // Matches both a separate value and the joined form: path "b" is found in "--root=b".
        if (argument == path || argument.endsWith(QLatin1Char('=') + path)) {
            throw UsageError(QStringLiteral("%1: '%2' is not UTF-8 on the command line, and bdl2 names files in UTF-8; "
                                            "give the path in UTF-8 or run bdl2 under a UTF-8 locale")
                                 .arg(what, path));
        }
    }
}

LocaleArguments::LocaleArguments(int argc, char** argv)
    : m_argc(argc)
{
    // Must precede nl_langinfo: a program starts in the C locale, whose codeset would pass for
    // UTF-8.
    std::setlocale(LC_CTYPE, "");
    const char* codeset = ::nl_langinfo(CODESET);
    useOutputEncodingOf(codeset);
    std::unique_ptr<const Converter> converter;
    if (!isUtf8(codeset))
        converter = std::make_unique<const Converter>(codeset);
    // An encoding that iconv does not know is taken as Qt takes every one.
    if (converter && !converter->isValid())
        converter.reset();
    const QString encoding = converter ? QString::fromLatin1(codeset) : QStringLiteral("UTF-8");
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        qsizetype bad = -1;
        std::optional<QByteArray> converted;
        if (converter) {
            converted = converter->toUtf8(argument, bad);
        } else if (const std::optional<InvalidUtf8> invalid = firstInvalidUtf8(argument)) {
            bad = invalid->offset;
        } else {
            converted = argument;
        }
        // The program's own name is only shown, never stored.
        if (!converted && i > 0 && m_failure.isEmpty())
            m_failure = failureText(i, argument, bad, encoding);
        if (converted && *converted != argument)
            recodedArguments().append(QString::fromUtf8(*converted));
        // A failed argument keeps its raw bytes, so positions still match argc.
        m_arguments.push_back(converted.value_or(argument));
    }
    // These pointers lead into buffers that m_arguments owns, so its elements must not change
    // afterwards.
    for (QByteArray& argument : m_arguments)
        m_argv.push_back(argument.data());
    // argv ends in a null pointer by convention; m_argc does not count it.
    m_argv.push_back(nullptr);
}
