#include "deferred_signals.h"

#include <cerrno>

namespace {

constexpr int deferred[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal held back; 0 while none came.
volatile std::sig_atomic_t caught = 0;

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
    caught = 0;
    struct sigaction holding = {};
    holding.sa_handler = holdBack;
    holding.sa_flags = SA_RESTART;
    sigfillset(&holding.sa_mask);
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(deferred[i], &holding, &m_former[i]);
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
    const int savedErrno = errno;
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(deferred[i], &m_former[i], nullptr);
    if (caught != 0)
        std::raise(caught);
    errno = savedErrno;
}
