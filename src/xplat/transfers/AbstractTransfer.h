// The common root of every host transfer: a WorkProvider with nothing of its own. Transfer is its
// only direct subclass.
#pragma once

#include "Work.h"

class AbstractTransfer : public WorkProvider {
public:
    AbstractTransfer() = default;
    AbstractTransfer(const AbstractTransfer &) = delete;
    AbstractTransfer &operator=(const AbstractTransfer &) = delete;
    ~AbstractTransfer() override = default;
};
