/*
 * Reduces the job provider's state to a job pointer, possibly null, and builds the shell's texts
 * from it.
 */
#include "app/state/shell/shell_job.h"

#include "app/core/format.h"

namespace mv {

ShellJob ShellJob::of(const AsyncValue<std::shared_ptr<const TransferJob>> &state)
{
    // An error wins even when a value is present.
    if (state.hasError() || !state.hasValue())
        return {};
    return {*state.value};
}

QString ShellJob::counter() const
{
    // Gives "0/0" without a job.
    return QStringLiteral("%1/%2").arg(completed()).arg(total());
}

QString ShellJob::statusText() const
{
    return running() ? QStringLiteral("Transferring · %1").arg(counter()) : QStringLiteral("Idle");
}

QString ShellJob::progressLine() const
{
    return QStringLiteral("%1 · %2").arg(counter(), formatBytes(job ? job->bytesSent() : 0));
}

} // namespace mv
