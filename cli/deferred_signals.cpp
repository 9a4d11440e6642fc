#include "deferred_signals.h"

#include <cerrno>
#include <iterator>

namespace {

constexpr int deferred[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal held back; 0 while none came.
volatile std::sig_atomic_t caught = 0;

// The holders that hold the signals back now: the first to begin puts the
// handlers in place, the last to end puts the former ones back, so that a
// change held within another is held as one.
int holders = 0;
struct sigaction former[std::size(deferred)] = {};

extern "C" void holdBack(int signal)
{
    if (caught == 0)
        caught = signal;
}

} // namespace

void DeferredSignals::begin()
{
    if (m_deferring)
        return;
    m_deferring = true;
    if (holders++ > 0)
        return;
    caught = 0;
    struct sigaction holding = {};
    holding.sa_handler = holdBack;
    holding.sa_flags = SA_RESTART;
    sigfillset(&holding.sa_mask);
    for (std::size_t i = 0; i < std::size(deferred); ++i)
        ::sigaction(deferred[i], &holding, &former[i]);
}

DeferredSignals::~DeferredSignals()
{
    end();
}

void DeferredSignals::end()
{
    if (!m_deferring)
        return;
    m_deferring = false;
    if (--holders > 0)
        return;
    const int savedErrno = errno;
    for (std::size_t i = 0; i < std::size(deferred); ++i)
        ::sigaction(deferred[i], &former[i], nullptr);
    if (caught != 0)
        std::raise(caught);
    errno = savedErrno;
}
