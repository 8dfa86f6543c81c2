// Critical sections and condition variables with Windows names and semantics:
// a critical section may be entered again by the thread that holds it.
#pragma once

#include "WinTypes.h"

struct CRITICAL_SECTION {
    void *impl;  // owned; created by InitializeCriticalSection
};
typedef CRITICAL_SECTION *LPCRITICAL_SECTION;

struct CONDITION_VARIABLE {
    void *impl;  // owned; created by InitializeConditionVariable
};
typedef CONDITION_VARIABLE *PCONDITION_VARIABLE;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

void InitializeConditionVariable(PCONDITION_VARIABLE cv);
// Not a Windows call (a Windows condition variable needs no clean-up); frees what Initialize made.
void DeleteConditionVariable(PCONDITION_VARIABLE cv);
// Releases cs (held once by the caller) while waiting; FALSE with ERROR_TIMEOUT when the time ran out.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, LPCRITICAL_SECTION cs, DWORD milliseconds);
void WakeConditionVariable(PCONDITION_VARIABLE cv);
void WakeAllConditionVariable(PCONDITION_VARIABLE cv);

void Sleep(DWORD milliseconds);
DWORD GetCurrentThreadId();
