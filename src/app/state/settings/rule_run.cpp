/*
 * Performs one run of a rule: selects what the target has not received, starts a job for it and
 * stamps the rule through the rules controller.
 */
#include "app/state/settings/rule_run.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/state/common/app_providers.h"

namespace mv {

QCoro::Task<> runAutoTransfer(ProviderContainer &ref, RunnerServices services, AutoTransferRule rule,
                              TransferTarget target) {
    if (!services.library || !services.records || !services.engine)
        throw StateError(QStringLiteral("The transfer engine is not available"));
    // Copied before the first await, so a settings change during the selection does not affect
    // this run.
    const AppSettings settings = ref.read(settingsProvider).state();
    QCoro::Task<UnsentSelection> selecting = selectUnsent(*services.library, *services.records, target);
    UnsentSelection selection = co_await std::move(selecting);
    if (!selection.album)
        co_return; // nothing to send from: the rule is not marked
    if (selection.assets.isEmpty()) {
        Log::i(QStringLiteral("auto"), QStringLiteral("nothing new for %1").arg(target.name()));
    } else {
        TransferRequest request = automaticRequest(target, selection, settings);
        // Waits only until the job exists; it sends on beside everything else.
        QCoro::Task<TransferJob> starting = services.engine->start(std::move(request));
        co_await std::move(starting);
    }
    // Reached with or without a job. `ref` is used again here, after the awaits, so the container
    // must outlive the whole run.
    QCoro::Task<> marking = ref.read(rulesProvider).markRan(rule.id());
    co_await std::move(marking);
}

} // namespace mv
