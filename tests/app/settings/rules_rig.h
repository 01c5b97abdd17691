/*
 * Puts memory stores behind the providers and recorders in the two service slots, so a test can
 * read what a screen did from lists. MemoryRules overrides the rules provider with load and save
 * functions over its stored list; RulesTest connects it to the call log in SetUp. A test fills the
 * stored lists first and then calls load, which carries them into the providers.
 */
#pragma once

// What the rule screens' tests share: rules kept in memory (a save can be made to
// fail) beside the destinations of the editor rig, and the recording service and
// scheduler in their slots.

#include "../startup/startup_fakes.h"
#include "editor_rig.h"

#include "app/state/settings/rules_controller.h"

#include "mv_test/async.h"

namespace mv::test {

struct MemoryRules {
    QList<AutoTransferRule> stored;
    bool failSaves = false;
    Calls *calls = nullptr;

    void install(ProviderContainer &container)
    {
        container.overrideWith(rulesProvider, [this](ProviderContainer &) {
            RulesController::Deps d;
            d.load = [this]() -> QCoro::Task<QList<AutoTransferRule>> {
                QList<AutoTransferRule> out = stored;
                co_return out;
            };
            d.save = [this](QList<AutoTransferRule> list) -> QCoro::Task<> {
                if (calls)
                    *calls << QStringLiteral("store rules=%1").arg(list.size());
                // Thrown after the call is logged and before the list changes, so a failed save is
                // on record but stores nothing.
                if (failSaves)
                    throw std::runtime_error("disk full");
                stored = list;
                co_return;
            };
            return std::make_unique<RulesController>(std::move(d));
        });
    }
};

class RulesTest : public EditorTest {
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        targets.install(container);
        rules.calls = &calls;
        rules.install(container);
        autoTransferSlot() = &service;
        backgroundSchedulerSlot() = &scheduler;
    }
    void TearDown() override
    {
        autoTransferSlot() = nullptr;
        backgroundSchedulerSlot() = nullptr;
        EditorTest::TearDown();
    }
    void load()
    {
        runSync(container.read(targetsProvider).load());
        runSync(container.read(rulesProvider).load());
    }
    static TransferTarget target(const QString &id, const QString &name)
    {
        return TransferTarget(id).copyWith({.name = name, .kind = TargetKind::sftp, .host = QStringLiteral("nas.local")});
    }

    MemoryTargets targets;
    MemoryRules rules;
    // Declared before the service and the scheduler, which are constructed with it.
    Calls calls;
    RecordingAutoTransfer service{calls};
    RecordingScheduler scheduler{calls};
};

} // namespace mv::test
