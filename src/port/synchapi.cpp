// Critical sections on std::recursive_mutex, condition variables on std::condition_variable_any.
#include "synchapi.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::recursive_mutex &mutexOf(LPCRITICAL_SECTION cs) { return *static_cast<std::recursive_mutex *>(cs->impl); }
std::condition_variable_any &cvOf(PCONDITION_VARIABLE cv) { return cv->impl; }
constexpr int kSpinCount = 64;
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex(); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex *>(cs->impl);
    cs->impl = nullptr;
}
// As on a multiprocessor Windows, a thread that finds the section taken spins a little before it blocks:
// most sections are held for a few instructions, and blocking costs two system calls and a wake-up.
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    std::recursive_mutex &m = mutexOf(cs);
    for (int i = 0; i < kSpinCount; ++i) {
        if (m.try_lock()) return;
        spinPause();
    }
    m.lock();
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return mutexOf(cs).try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { mutexOf(cs).unlock(); }

// The structure's constructor made the state; there is nothing left to do.
void InitializeConditionVariable(PCONDITION_VARIABLE) {}

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, LPCRITICAL_SECTION cs, DWORD milliseconds) {
    std::recursive_mutex &m = mutexOf(cs);
    if (milliseconds == INFINITE) {
        cvOf(cv).wait(m);
        return TRUE;
    }
    if (cvOf(cv).wait_for(m, std::chrono::milliseconds(milliseconds)) == std::cv_status::timeout) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}
void WakeConditionVariable(PCONDITION_VARIABLE cv) { cvOf(cv).notify_one(); }
void WakeAllConditionVariable(PCONDITION_VARIABLE cv) { cvOf(cv).notify_all(); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
// Every lock asks for the thread's id, so each thread reads it once; a forked child forgets the copy of the
// thread that forked (no thread has id 0).
namespace {
thread_local DWORD t_threadId = 0;
void forgetThreadId() { t_threadId = 0; }
}  // namespace
DWORD GetCurrentThreadId() {
    if (t_threadId == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, &forgetThreadId);
        (void)registered;
        t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
    }
    return t_threadId;
}
