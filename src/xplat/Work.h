// The vocabulary between the scheduler, the transfers and the requests: byte ranges,
// units of work and the providers that hand them out.
#pragma once

#include <cstdint>
#include <memory>

#include "orvi.h"

class OrviRange {
public:
    OrviRange() = default;
    OrviRange(uint64_t offset, uint64_t length) : offset(offset), length(length) {}
    virtual ~OrviRange() = default;
    OrviRange(const OrviRange &) = default;
    OrviRange &operator=(const OrviRange &) = default;

    // A default range (0, 0) is the whole resource; length 0 runs to the end.
    bool isSet() const { return offset != 0 || length != 0; }

    uint64_t offset = 0;
    uint64_t length = 0;
};

class OrviNumberedRange : public OrviRange {
public:
    OrviNumberedRange() = default;
    OrviNumberedRange(uint64_t offset, uint64_t length, uint32_t number)
        : OrviRange(offset, length), number(number) {}

    uint32_t number = 0;
};

class WorkProvider;
typedef std::shared_ptr<WorkProvider> WorkProviderPtr;

// One unit of work run by a worker thread. Created by its provider, executed once,
// deleted by the provider inside WorkProvider::onFinish. cancel may come from any thread.
class Work {
public:
    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    virtual ~Work() = default;

    virtual void execute() = 0;
    virtual void cancel() = 0;
    virtual bool isComplete() = 0;
    virtual WorkProviderPtr getWorkProvider() = 0;
    virtual void setWorkProvider(const WorkProviderPtr &provider) = 0;
    virtual int getHttpStatus() = 0;
    virtual int getErrorCode() = 0;
    virtual bool isTimedOut() = 0;
};

// A placeholder handed out when a provider has nothing to run but is not finished.
// Touched by one worker thread only.
class NullWork : public Work {
public:
    NullWork() = default;
    ~NullWork() override = default;

    void execute() override { _complete = true; }
    void cancel() override {}
    bool isComplete() override { return _complete; }
    WorkProviderPtr getWorkProvider() override { return _provider; }
    void setWorkProvider(const WorkProviderPtr &provider) override { _provider = provider; }
    int getHttpStatus() override { return 0; }
    int getErrorCode() override { return 0; }
    bool isTimedOut() override { return false; }

private:
    bool _complete = false;
    WorkProviderPtr _provider;
};

// What the scheduler drives; implemented by every transfer.
class WorkProvider {
public:
    virtual ~WorkProvider() = default;

    virtual Work *getNextWork() = 0;
    virtual bool onFinish(Work *work) = 0;
    virtual bool isFinished() = 0;
    virtual int cancel(bool dueToError) = 0;
    virtual bool pause(bool requeue) = 0;
    virtual bool isCancelled() = 0;
    virtual bool isPaused() = 0;
    virtual void clearPause() = 0;
    virtual unsigned getAvailableWorkCount() = 0;
    virtual unsigned getToken() = 0;
    virtual void setToken(unsigned token) = 0;
    virtual bool isSerial() = 0;
    virtual int getPriority() = 0;
    virtual bool isRequeueRequested() = 0;
    virtual void invokeMonitorCallback(int recordType, const void *record, uint64_t size) = 0;
};
