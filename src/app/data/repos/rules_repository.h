#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/data/stores/preference_store.h"

#include <QCoro/QCoroTask>
#include <QList>

namespace mv {

// Keeps the automatic-transfer rules as JSON texts, in list order, under
// "auto_rules_v1". Holds no state; saves of the whole process run one at a time.
class RulesRepository {
public:
    static constexpr char kKey[] = "auto_rules_v1";

    explicit RulesRepository(PreferenceStore preferences = PreferenceStore());

    // A text that does not read as a rule (not an object, no "id", a wrong type) is
    // left out with a warning, and the preference file is copied before the next save
    // drops it; the others load.
    QCoro::Task<QList<AutoTransferRule>> load() const;
    // Throws PreferenceError when the list could not be stored.
    QCoro::Task<> save(QList<AutoTransferRule> rules) const;

private:
    PreferenceStore m_preferences;
};

} // namespace mv
