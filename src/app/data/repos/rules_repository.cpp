/*
 * Loads and saves the automatic-transfer rules as a list of JSON texts under one preference key.
 * load() decodes each text by itself, so one bad entry does not cost the others, and marks the
 * file as damaged if any failed. save() encodes the whole list at once and hands the write to a
 * queue shared by all instances.
 */
#include "app/data/repos/rules_repository.h"

#include "app/core/log.h"

#include "app/data/repos/save_queue.h"
#include "app/data/repos/stored_json.h"

namespace mv {

namespace {
// Static, because repositories are separate objects that write the same key; a queue in each would
// not keep their saves in order.
SaveQueue &rulesQueue() {
    static SaveQueue queue;
    return queue;
}
} // namespace

RulesRepository::RulesRepository(PreferenceStore preferences) : m_preferences(std::move(preferences)) {}

QCoro::Task<QList<AutoTransferRule>> RulesRepository::load() const {
    // A local copy, so that nothing after a co_await depends on this repository still existing.
    const PreferenceStore preferences = m_preferences;
    const std::optional<QStringList> texts = co_await preferences.getStringList(QString::fromLatin1(kKey));
    QList<AutoTransferRule> rules;
    QStringList unread;
    int position = 0;
    for (const QString &text : texts.value_or(QStringList())) {
        // Counted from 1 for the warning, unreadable entries included.
        ++position;
        if (auto rule = decodeStored<AutoTransferRule>(text))
            rules << *rule;
        else
            unread << QString::number(position);
    }
    if (!unread.isEmpty()) {
        // The next save writes the list without them: the user's file is copied first.
        Log::w(QStringLiteral("app"), QStringLiteral("Stored rule(s) %1 could not be read and are left out; %2 is "
                                                     "copied before it is next written")
                                          .arg(unread.join(QStringLiteral(", ")), preferences.filePath()));
        QCoro::Task<> marking = preferences.markDamaged();
        co_await std::move(marking);
    }
    co_return rules;
}

QCoro::Task<> RulesRepository::save(QList<AutoTransferRule> rules) const {
    QStringList texts;
    for (const AutoTransferRule &rule : rules)
        texts << encodeStored(rule.toJson());
    // The lambda owns copies, since it may run after this call has returned.
    return rulesQueue().run([preferences = m_preferences, texts]() {
        return preferences.setStringList(QString::fromLatin1(kKey), texts);
    });
}

} // namespace mv
