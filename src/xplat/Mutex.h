// The lock of every class: a recursive critical section (the holder may take it again),
// its scope guard, and a condition variable that waits on it.
#pragma once

#include <atomic>
#include <cstdint>

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock();
    void unlock();
    bool tryLock();
    // For assertions: true when the calling thread holds the lock.
    bool isHeldByCurrentThread() const;

private:
    friend class ConditionVariable;
    void *_impl;                         // the platform critical section
    std::atomic<uint32_t> _owner{0};     // thread holding the lock, 0 when free
    uint32_t _depth = 0;                 // recursion depth; touched by the owner only
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex &m) : _m(m) { _m.lock(); }
    ~ScopedLock() { _m.unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;
    Mutex &mutex() const { return _m; }

private:
    Mutex &_m;
};

// Waits release the mutex, which the caller must hold exactly once.
class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable &) = delete;
    ConditionVariable &operator=(const ConditionVariable &) = delete;

    void wait(Mutex &m);
    // false when the time ran out.
    bool waitFor(Mutex &m, uint32_t milliseconds);
    template <class Pred>
    void wait(Mutex &m, Pred pred) {
        while (!pred()) wait(m);
    }
    void notifyOne();
    void notifyAll();

private:
    void *_impl;
};

#ifndef NDEBUG
#include <cassert>
#define ORVI_ASSERT_HELD(m) assert((m).isHeldByCurrentThread())
#else
#define ORVI_ASSERT_HELD(m) ((void)0)
#endif
