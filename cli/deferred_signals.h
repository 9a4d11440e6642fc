// The signals that ask bdl2 to stop (SIGINT, SIGTERM, SIGHUP) wait while a
// writer holds the lock, and while a change that moves or removes a script's
// files is half made: between the first step and the save, the index and the
// files disagree, and a writer stopped under the lock leaves its lock file
// and its save's temporary file behind. They are acted on as soon as the
// change is complete and the lock released.
#pragma once

#include <csignal>

// From begin() until it goes out of scope, the signals that ask the process
// to stop are held back; then, once no other DeferredSignals holds them, the
// former handling comes back and the first signal that came meanwhile is
// raised again, which ends the process where it would have ended it. Handlers are process-wide, so a signal that the
// kernel hands to another thread (the lock's renewal thread) is held too;
// system calls interrupted by one are restarted.
class DeferredSignals
{
public:
    DeferredSignals() = default;
    ~DeferredSignals();
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

    // Holds the signals back from now on; once is enough, later calls do
    // nothing.
    void begin();
    // Ends the holding back as going out of scope does; once is enough.
    void end();

private:
    bool m_deferring = false;
};
