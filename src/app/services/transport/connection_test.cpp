/*
 * Runs build, test and close in one coroutine, so the transport is owned here from start to end.
 * Exceptions from build or test become an Err. The test's outcome is stored first, and close
 * follows whether the test succeeded, failed or threw.
 */
#include "app/services/transport/connection_test.h"

#include "app/core/errors.h"
#include "app/services/transfer/transfer_services.h"
#include "app/services/transport/transport.h"

#include <optional>

namespace mv {

QCoro::Task<Result<QString>> runConnectionTest(std::shared_ptr<TransportFactory> factory, TransferTarget target) {
    std::unique_ptr<Transport> transport;
    try {
        transport = factory->build(target);
    } catch (...) {
        co_return Err{describeError(std::current_exception()), std::current_exception()};
    }
    // Held outside the try because close has to be awaited after a failure too, and C++ does not
    // allow co_await inside a catch block.
    std::optional<Result<QString>> answer;
    try {
        QCoro::Task<Result<QString>> testing = transport->test();
        answer = co_await std::move(testing);
    } catch (...) {
        answer = Err{describeError(std::current_exception()), std::current_exception()};
    }
    try {
        QCoro::Task<> closing = transport->close();
        co_await std::move(closing);
    } catch (...) {
        // The answer is already known; a failing close only ends the connection early.
    }
    transport.reset();
    co_return *answer;
}

} // namespace mv
