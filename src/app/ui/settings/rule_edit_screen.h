#pragma once

// The page on which one automatic-transfer rule is created or changed: when it fires
// (with that trigger's own settings), where it sends, and the conditions it runs
// under. Nothing is stored until the bottom button; the save then hands the rules to
// the automatic-transfer service and the background schedule, and closes the page.

#include "app/data/models/auto_transfer_rule.h"
#include "app/services/platform/network_service.h"
#include "app/state/common/app_providers.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QSlider;
class QVBoxLayout;

namespace mv {

class AppCard;
class ChoiceRow;
class LocationSource;
class RuleDraft;
class SettingSwitch;
class TextField;
class TextLabel;

class RuleEditScreen : public QWidget {
    Q_OBJECT
public:
    struct Deps {
        // The position reading behind "Use here"; the process's location service when none.
        LocationSource *location = nullptr;
        // The network status read afresh; the process's network service when empty.
        std::function<QCoro::Task<NetStatus>()> readNetwork;
    };

    // On the process's location and network services.
    RuleEditScreen(ProviderContainer &container, std::optional<AutoTransferRule> rule);
    RuleEditScreen(ProviderContainer &container, std::optional<AutoTransferRule> rule, Deps deps,
                   QWidget *parent = nullptr);
    ~RuleEditScreen() override;

    const RuleDraft &draft() const { return *m_draft; }
    QString pageTitle() const;

    // None while the card is hidden.
    std::optional<QString> summaryText() const;
    QPushButton *saveButton() const { return m_save; }
    const QList<ChoiceRow *> &triggerRows() const { return m_triggerRows; }
    const QList<ChoiceRow *> &intervalRows() const { return m_intervalRows; }
    const QList<ChoiceRow *> &targetRows() const { return m_targetRows; }
    TextField *ssidField() const { return m_ssid; }
    TextField *placeField() const { return m_place; }
    QSlider *radiusSlider() const { return m_radius; }
    QString coordinatesText() const;
    QString radiusText() const;
    QWidget *wifiSettings() const { return m_wifiSettings; }
    QWidget *scheduleSettings() const { return m_scheduleSettings; }
    QWidget *locationSettings() const { return m_locationSettings; }
    SettingSwitch *wifiCondition() const { return m_requiresWifi; }
    SettingSwitch *chargingCondition() const { return m_requiresCharging; }

    // What the buttons do.
    void useCurrentNetwork();
    void useHere();
    void save();

private:
    void buildTargets();
    void refresh();
    void closePage();
    static QCoro::Task<> readNetworkTask(QPointer<RuleEditScreen> self);
    static QCoro::Task<> captureTask(QPointer<RuleEditScreen> self);
    static QCoro::Task<> saveTask(QPointer<RuleEditScreen> self);

    ProviderContainer &m_container;
    Deps m_deps;
    RuleDraft *m_draft;
    Watch<TargetsController> m_targets;
    Watch<RulesController> m_rules;
    bool m_saving = false;

    AppCard *m_summary = nullptr;
    TextLabel *m_summaryText = nullptr;
    QList<ChoiceRow *> m_triggerRows, m_intervalRows, m_targetRows;
    QVBoxLayout *m_targetColumn = nullptr;
    QWidget *m_wifiSettings = nullptr, *m_scheduleSettings = nullptr, *m_locationSettings = nullptr;
    TextField *m_ssid = nullptr, *m_place = nullptr;
    TextLabel *m_coordinates = nullptr, *m_radiusValue = nullptr;
    QSlider *m_radius = nullptr;
    SettingSwitch *m_requiresWifi = nullptr, *m_requiresCharging = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace mv
