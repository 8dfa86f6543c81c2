// Critical sections and condition variables with Windows names and semantics:
// a critical section may be entered again by the thread that holds it.
#pragma once

#include <condition_variable>

#include "WinTypes.h"

struct CRITICAL_SECTION {
    void *impl;  // owned; created by InitializeCriticalSection
};
typedef CRITICAL_SECTION *LPCRITICAL_SECTION;

// As on Windows, a condition variable needs no clean-up: its state lives in the structure and
// goes with the structure's storage.
struct CONDITION_VARIABLE {
    std::condition_variable_any impl;
};
typedef CONDITION_VARIABLE *PCONDITION_VARIABLE;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

void InitializeConditionVariable(PCONDITION_VARIABLE cv);
// Releases cs (held once by the caller) while waiting; FALSE with ERROR_TIMEOUT when the time ran out.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, LPCRITICAL_SECTION cs, DWORD milliseconds);
void WakeConditionVariable(PCONDITION_VARIABLE cv);
void WakeAllConditionVariable(PCONDITION_VARIABLE cv);

void Sleep(DWORD milliseconds);
DWORD GetCurrentThreadId();
