#pragma once

#include "app/core/result.h"
#include "app/data/models/transfer_target.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace mv {

class TransportFactory;

// Builds a transport for a copy of `target`, awaits its test() and then its close(),
// and answers the test's result. The transport lives in this coroutine's frame, so a
// caller that goes away mid-test (a closed page) does not cut the test short: it runs
// to its end, closes its connection and frees the transport. A test that throws, or a
// factory that cannot build one, answers Err with the printed failure.
QCoro::Task<Result<QString>> runConnectionTest(std::shared_ptr<TransportFactory> factory, TransferTarget target);

} // namespace mv
