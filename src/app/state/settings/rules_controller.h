#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/state/common/stored_list_controller.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <functional>

namespace mv {

class RulesRepository;

// Owns the automatic-transfer rules, in the user's order.
class RulesController : public StoredListController<AutoTransferRule> {
    Q_OBJECT
public:
    struct Deps {
        std::function<QCoro::Task<QList<AutoTransferRule>>()> load;
        std::function<QCoro::Task<>(QList<AutoTransferRule>)> save;
        Clock *clock = &Clock::system();

        static Deps system();
        static Deps of(const RulesRepository &repository, Clock &clock = Clock::system());
    };

    explicit RulesController(Deps deps, QObject *parent = nullptr);

    // Replaces the first rule with the same id, in place, or appends it.
    QCoro::Task<> upsert(AutoTransferRule rule);
    QCoro::Task<> remove(QString id);
    // Sets the rule's `lastRunAt` to now; an unknown id saves the list unchanged.
    QCoro::Task<> markRan(QString id);

Q_SIGNALS:
    // A rule was marked as run; the automatic-transfer service's copy takes `at` too,
    // so that its schedule measures the period from this run.
    void ran(const QString &id, mv::Timestamp at);

private:
    Clock *m_clock;
};

} // namespace mv
