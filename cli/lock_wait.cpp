#include "lock_wait.h"

#include "printed_forms.h"
#include "text.h"

#include <scripts_js_lock.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>

#include <cstdio>

#include <unistd.h>

using namespace BindleManager;

namespace {

QString lockText(const std::optional<ScriptsJsLockHolder>& holder)
{
    return holder ? QStringLiteral("the lock held by ") + holderText(*holder) : QStringLiteral("the lock");
}

// The library counts the wait of its own call; the person gave the whole.
[[noreturn]] void throwWholeWait(const ScriptsJsLockTimeoutError& e, std::chrono::milliseconds wait)
{
    static const QRegularExpression waited(QStringLiteral("^Timed out after [^ ]+ s "));
    QString message = QString::fromUtf8(e.what());
    message.replace(
        waited, QStringLiteral("Timed out after %1 s ").arg(QString::number(double(wait.count()) / 1000.0, 'g', 6)));
    throw ScriptsJsLockTimeoutError(message.toStdString(), e.holder());
}

} // namespace

void waitForLock(const Context& context, const std::function<void(std::chrono::milliseconds)>& attempt)
{
    const std::chrono::milliseconds wait = context.wait;
    if (wait.count() == 0 || context.verbosity == Verbosity::Quiet || !::isatty(STDERR_FILENO)) {
        attempt(wait);
        return;
    }
    const QDeadlineTimer deadline(wait.count());
    try {
        attempt(std::chrono::milliseconds(0));
        return;
    } catch (const ScriptsJsLockTimeoutError& e) {
        // A try that gives up at once may not have read the holder. One
        // that is gone is taken over by the next try: nobody is waited for.
        const std::optional<ScriptsJsLockHolder> holder = e.holder() ? e.holder() : ScriptsJsLock::holder(context.root);
        if (!holder || holder->alive)
            printError(QStringLiteral("bdl2: waiting for ") + escaped(lockText(holder)) + QStringLiteral(" \u2026\n"));
    }
    try {
        attempt(std::chrono::milliseconds(deadline.remainingTime()));
    } catch (const ScriptsJsLockTimeoutError& e) {
        throwWholeWait(e, wait);
    }
}
