#pragma once

#include "app/core/providers.h"
#include "app/services/auto/auto_transfer_runner.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace mv {

// What the start-up task answers: only that it finished.
struct StartupDone {};

// The services the start-up brings up that exist in every build. App's entry fills
// the process-wide set with `system()`; a member left empty is logged as not
// available and its step skipped, like the later services' empty slots.
struct StartupServices {
    std::function<QCoro::Task<>()> deviceInfo;    // reads the computer's name
    std::function<QCoro::Task<>()> network;       // first reading, then changes
    std::function<QCoro::Task<>()> notifications; // asks for permission, makes channels
    std::function<void()> hostBridge;             // makes sure the host bridge exists
    std::function<QCoro::Task<QString>()> peerId; // loads this installation's peer id
    RunnerServices runner;                        // what a rule's run uses
    // Once ready: says, in the log that Diagnostics lists and on the screens that
    // need it (the module notices of app_providers.h), which of the program's modules
    // is not in and why. Optional: no step waits on it.
    std::function<void(ProviderContainer &)> reportModules;

    static StartupServices system();
};
StartupServices &startupServices();

// The start-up sequence: brings the process-wide services up in their fixed order,
// each step awaited. An error escaping a step is logged and ends the sequence.
QCoro::Task<> runStartup(ProviderContainer &ref, StartupServices services);

// The start-up task, on the process-wide services; read once by the app root after
// its first frame and never invalidated.
extern const Provider<FutureProvider<StartupDone>> bootstrapProvider;
std::unique_ptr<FutureProvider<StartupDone>> makeBootstrapProvider(ProviderContainer &ref,
                                                                      StartupServices services);

} // namespace mv
