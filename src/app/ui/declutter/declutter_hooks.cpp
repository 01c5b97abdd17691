/*
 * Packs the clean-up feature into three callbacks: one makes the page, one reads the reclaimable
 * bytes, one watches the summary. They capture the container by reference, so it has to outlive
 * them.
 */
#include "app/ui/declutter/declutter_hooks.h"

#include "app/ui/declutter/declutter_screen.h"

namespace mv {
namespace {

// Keeps the summary watched, and calls back on each change, while its owner lives.
class SummaryWatch : public QObject {
public:
    // Being a child of owner, the watch ends when the owner is destroyed.
    SummaryWatch(ProviderContainer &container, QObject *owner, std::function<void()> changed)
        : QObject(owner), m_summary(container.watch(declutterSummaryProvider))
    {
        connect(m_summary.get(), &ProviderBase::changed, this, [changed = std::move(changed)] { changed(); });
        // Starts the first read.
        m_summary->state();
    }

private:
    Watch<FutureProvider<std::optional<DeclutterSummary>>> m_summary;
};

} // namespace

DeclutterHooks declutterHooks(ProviderContainer &container, DeclutterDeps deps)
{
    DeclutterHooks hooks;
    hooks.makeScreen = [&container, deps] { return new DeclutterScreen(container, deps); };
    hooks.reclaimableBytes = [&container]() -> std::optional<std::int64_t> {
        const AsyncValue<std::optional<DeclutterSummary>> &state = container.read(declutterSummaryProvider).state();
        // The outer optional is the read's outcome, the inner one the summary; unless both are set
        // the size is unknown, which differs from 0 bytes.
        if (state.value && *state.value)
            return (*state.value)->bytes;
        return std::nullopt;
    };
    hooks.watchSummary = [&container](QObject *owner, std::function<void()> changed) {
        new SummaryWatch(container, owner, std::move(changed));
    };
    return hooks;
}

} // namespace mv
