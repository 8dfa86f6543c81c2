// Windows thread-pool interface (private pools, work objects, timers, callback environments)
// on std::thread and condition variables. Every call may come from any thread; callbacks run on
// the pool's own threads. Waiting for an object's callbacks from inside one of them deadlocks,
// as on Windows.
#pragma once

#include "WinTypes.h"

#ifndef CALLBACK
#define CALLBACK
#endif

struct TP_POOL;
struct TP_WORK;
struct TP_TIMER;
struct TP_CALLBACK_INSTANCE;
struct TP_CLEANUP_GROUP;
typedef TP_POOL *PTP_POOL;
typedef TP_WORK *PTP_WORK;
typedef TP_TIMER *PTP_TIMER;
typedef TP_CALLBACK_INSTANCE *PTP_CALLBACK_INSTANCE;
typedef TP_CLEANUP_GROUP *PTP_CLEANUP_GROUP;

typedef void(CALLBACK *PTP_WORK_CALLBACK)(PTP_CALLBACK_INSTANCE instance, void *context, PTP_WORK work);
typedef void(CALLBACK *PTP_TIMER_CALLBACK)(PTP_CALLBACK_INSTANCE instance, void *context, PTP_TIMER timer);

typedef enum TP_CALLBACK_PRIORITY {
    TP_CALLBACK_PRIORITY_HIGH = 0,
    TP_CALLBACK_PRIORITY_NORMAL = 1,
    TP_CALLBACK_PRIORITY_LOW = 2,
    TP_CALLBACK_PRIORITY_INVALID = 3
} TP_CALLBACK_PRIORITY;

// The version 3 callback environment, reduced to what this layer honours: the pool that runs the
// callbacks (NULL: a process-wide default pool). Cleanup groups, libraries and priorities are kept
// for the caller's sake but not acted on.
typedef struct TP_CALLBACK_ENVIRON_V3 {
    DWORD Version;
    PTP_POOL Pool;
    PTP_CLEANUP_GROUP CleanupGroup;
    void *RaceDll;
    TP_CALLBACK_PRIORITY CallbackPriority;
    DWORD Size;
} TP_CALLBACK_ENVIRON_V3, TP_CALLBACK_ENVIRON, *PTP_CALLBACK_ENVIRON;

// Version 3, no pool, no cleanup group, no library, normal priority, Size = sizeof the record.
void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON env);
void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON env, PTP_POOL pool);
void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON env);

// A private pool. It starts no thread until work arrives or a minimum is set; threads above the
// minimum end after a short idle time. Default maximum: 500. NULL with the last error set on failure.
PTP_POOL CreateThreadpool(void *reserved);
// Starts threads up to the minimum at once; raises the maximum when it lies below. FALSE (last
// error set) when a thread could not be started.
BOOL SetThreadpoolThreadMinimum(PTP_POOL pool, DWORD minimum);
// At most this many callbacks of the pool run at once (0 counts as 1); lowers the minimum when it
// lies above.
void SetThreadpoolThreadMaximum(PTP_POOL pool, DWORD maximum);
// Callbacks already queued still run; the pool's threads end once nothing is left for them.
// Waits for the threads to end unless called on one of them.
void CloseThreadpool(PTP_POOL pool);

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, void *context, PTP_CALLBACK_ENVIRON env);
// Queues one more run of the work callback.
void SubmitThreadpoolWork(PTP_WORK work);
// With cancel TRUE, queued runs that have not started are dropped; then waits for the running ones.
void WaitForThreadpoolWorkCallbacks(PTP_WORK work, BOOL cancelPendingCallbacks);
// Frees the object; runs still queued go on and the object is released after them.
void CloseThreadpoolWork(PTP_WORK work);

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, void *context, PTP_CALLBACK_ENVIRON env);
// dueTime NULL disarms (runs already queued still happen); negative: relative, in 100 ns units;
// positive: absolute system time (100 ns units since 1601); 0: at once. period in ms, 0 = one-shot.
// Setting an armed timer replaces its due time. The window is accepted and ignored.
void SetThreadpoolTimer(PTP_TIMER timer, PFILETIME dueTime, DWORD periodMs, DWORD windowLengthMs);
// TRUE when the timer is armed (a due time is set and has not yet been reached).
BOOL IsThreadpoolTimerSet(PTP_TIMER timer);
void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, BOOL cancelPendingCallbacks);
void CloseThreadpoolTimer(PTP_TIMER timer);
