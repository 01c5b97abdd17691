#include "app/data/repos/rules_repository.h"

#include "app/data/repos/save_queue.h"
#include "app/data/repos/stored_json.h"

namespace mv {

namespace {
SaveQueue &rulesQueue() {
    static SaveQueue queue;
    return queue;
}
} // namespace

RulesRepository::RulesRepository(PreferenceStore preferences) : m_preferences(std::move(preferences)) {}

QCoro::Task<QList<AutoTransferRule>> RulesRepository::load() const {
    const PreferenceStore preferences = m_preferences;
    const std::optional<QStringList> texts = co_await preferences.getStringList(QString::fromLatin1(kKey));
    QList<AutoTransferRule> rules;
    for (const QString &text : texts.value_or(QStringList())) {
        if (auto rule = decodeStored<AutoTransferRule>(text))
            rules << *rule;
    }
    co_return rules;
}

QCoro::Task<> RulesRepository::save(QList<AutoTransferRule> rules) const {
    QStringList texts;
    for (const AutoTransferRule &rule : rules)
        texts << encodeStored(rule.toJson());
    return rulesQueue().run([preferences = m_preferences, texts]() {
        return preferences.setStringList(QString::fromLatin1(kKey), texts);
    });
}

} // namespace mv
