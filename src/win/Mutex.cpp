// Mutex and ConditionVariable over the platform's critical sections and condition variables.
#include "Mutex.h"

#include <windows.h>

#include <cassert>

namespace {
CRITICAL_SECTION *cs(void *p) { return static_cast<CRITICAL_SECTION *>(p); }
CONDITION_VARIABLE *cv(void *p) { return static_cast<CONDITION_VARIABLE *>(p); }
}  // namespace

Mutex::Mutex() : _impl(new CRITICAL_SECTION) { InitializeCriticalSection(cs(_impl)); }

Mutex::~Mutex() {
    DeleteCriticalSection(cs(_impl));
    delete cs(_impl);
}

void Mutex::lock() {
    EnterCriticalSection(cs(_impl));
    // A critical section can be entered again by its owner, so the owner is recorded at the
    // outermost lock: depth 0 to 1 stores the id, 1 to 2 does not. _depth is a plain counter
    // because it changes only while the section is held.
    if (_depth++ == 0) _owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

bool Mutex::tryLock() {
    if (!TryEnterCriticalSection(cs(_impl))) return false;
    if (_depth++ == 0) _owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    return true;
}

void Mutex::unlock() {
    assert(_depth > 0);
    // Cleared before leaving: afterwards another thread may have stored its own id, which a late
    // clear would wipe out.
    if (--_depth == 0) _owner.store(0, std::memory_order_relaxed);
    LeaveCriticalSection(cs(_impl));
}

bool Mutex::isHeldByCurrentThread() const {
    // Relaxed order is enough, as no other thread can store the caller's id.
    return _owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

ConditionVariable::ConditionVariable() : _impl(new CONDITION_VARIABLE) { InitializeConditionVariable(cv(_impl)); }

// A condition variable needs no clean-up besides its storage.
ConditionVariable::~ConditionVariable() { delete cv(_impl); }

void ConditionVariable::wait(Mutex &m) { waitFor(m, INFINITE); }

bool ConditionVariable::waitFor(Mutex &m, uint32_t milliseconds) {
    // The platform wait leaves the section once. At depth 2 it would stay held, and no other
    // thread could get in to notify.
    assert(m._depth == 1 && m.isHeldByCurrentThread());
    // The platform wait releases and retakes the critical section; the bookkeeping follows it.
    m._depth = 0;
    m._owner.store(0, std::memory_order_relaxed);
    BOOL ok = SleepConditionVariableCS(cv(_impl), cs(m._impl), milliseconds);
    m._depth = 1;
    m._owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    // False on a timeout as well as on failure. Wake-ups can be spurious, so callers must test
    // their condition again.
    return ok != FALSE;
}

void ConditionVariable::notifyOne() { WakeConditionVariable(cv(_impl)); }
void ConditionVariable::notifyAll() { WakeAllConditionVariable(cv(_impl)); }
