#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/data/models/transfer_target.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace mv {

class LocationSource;
class RulesController;

// The rule editor's working copy: every control replaces it with a changed copy that
// keeps the id; nothing is stored until `saveRule`.
class RuleDraft : public QObject {
    Q_OBJECT
public:
    static constexpr double kMinRadius = 50;
    static constexpr double kMaxRadius = 1000;
    static constexpr double kRadiusStep = 50;

    // Edits `rule`, or without one a new rule for the first of `targets` ("" without any).
    RuleDraft(std::optional<AutoTransferRule> rule, const QList<TransferTarget> &targets, QObject *parent = nullptr);

    const AutoTransferRule &rule() const { return m_rule; }
    bool isNew() const { return m_isNew; }
    QString title() const;
    QString saveLabel() const;
    // Only a rule with a destination id can be saved, even one whose destination is gone.
    bool canSave() const { return !m_rule.targetId().isEmpty(); }

    // "<describe>, send anything new to <name>."; none while no destination of
    // `targets` has the rule's id.
    std::optional<QString> summary(const QList<TransferTarget> &targets) const;
    // "—" at exactly (0, 0), else both with five decimals.
    QString coordinatesText() const;
    QString radiusText() const;

    void setTrigger(AutoTrigger trigger);
    void setInterval(ScheduleInterval interval);
    void setTargetId(const QString &id);
    // The text fields store their text without the blanks at either end.
    void setSsid(const QString &text);
    void setPlaceName(const QString &text);
    void setPosition(double latitude, double longitude);
    // Snapped to the slider's steps of 50 within 50–1000.
    void setRadius(double meters);
    void setRequiresWifi(bool on);
    void setRequiresCharging(bool on);

    static double snapRadius(double meters);

    enum class CaptureOutcome { applied, denied, noReading, gone };
    // "Use here": asks for the permission once (a refusal is `denied`), then one reading;
    // its position is applied only while this draft still exists.
    static QCoro::Task<CaptureOutcome> captureHere(RuleDraft *draft, LocationSource &location);

Q_SIGNALS:
    void changed();

private:
    void replace(const AutoTransferRule::Changes &changes);

    AutoTransferRule m_rule;
    bool m_isNew;
};

// Hands the current rules and destinations to the automatic-transfer service (an empty
// slot is logged and skipped), then syncs the background schedule.
QCoro::Task<> reconfigureAutoTransfer(QList<AutoTransferRule> rules, QList<TransferTarget> targets);

// The editor's save, each step awaited and none run after a failing one (which
// throws): upsert, configure with the stored list, start the service, sync the schedule.
QCoro::Task<> saveRule(RulesController &rules, AutoTransferRule rule, QList<TransferTarget> targets);

} // namespace mv
