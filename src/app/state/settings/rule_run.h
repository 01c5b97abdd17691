#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/data/models/transfer_target.h"
#include "app/services/auto/auto_transfer_runner.h"

#include <QCoro/QCoroTask>

namespace mv {

class ProviderContainer;

// Sends the new items of the all-items album to the rule's destination and marks the
// rule as run once the job exists (or when there was nothing new). Without an album
// it does nothing. Errors reach the caller, the rule then unmarked. `ref` gives the
// current settings and the rules controller.
QCoro::Task<> runAutoTransfer(ProviderContainer &ref, RunnerServices services, AutoTransferRule rule,
                              TransferTarget target);

} // namespace mv
