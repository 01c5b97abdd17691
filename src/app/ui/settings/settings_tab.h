#pragma once

// The Settings tab: one scrolling list in six groups (this device, transfers,
// automatic transfers, receiving, appearance, maintenance) closed by the mark and
// version. Every control writes one field through the settings controller; changes
// that the receive server was started with restart a running server. The rows follow
// their providers; the tab keeps no settings of its own.

#include "app/state/common/app_providers.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QHash>

#include <functional>
#include <memory>
#include <optional>

class QScrollArea;
class QSlider;
class QVBoxLayout;

namespace mv {

class AppBar;
class LookPicker;
class MonoValue;
class Reveal;
class SettingSwitch;
class ThemeSegments;

class SettingsTab : public PaintedView {
    Q_OBJECT
public:
    // The system services the tab asks; tests give their own.
    struct Deps {
        std::function<QString()> computerName;
        std::function<QCoro::Task<bool>()> requestNotifications;
        std::function<QCoro::Task<>()> clearPhotoCache;
        std::function<QCoro::Task<>()> clearTransferRecords;
        // DeviceInfo, Notifications, the photo library and the app database.
        static Deps system();
    };

    explicit SettingsTab(ProviderContainer &container);
    SettingsTab(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~SettingsTab() override;

    AppBar *bar() const { return m_bar; }
    QScrollArea *scrollArea() const { return m_scroll; }
    // The view of a row now, by name ("deviceName", "connection", "fullDiskAccess",
    // "allowCellular", "iphoneWifi", "skipAlreadyTransferred", "concurrency",
    // "confirmDeletions", "autotransfer", "automaticTransfers", "discoverable",
    // "shareLibrary", "serverPort", "serverRequiresPassword", "serverUsername",
    // "serverPassword", "look", "theme", "notifications", "diagnostics", "clearCache",
    // "resetRecords", "footer"); null when unknown. Rows that follow a value are
    // made again when it changes.
    QWidget *row(const QString &name) const;
    // Whether the row shows (rows 19 and 20 only while a password is required).
    bool rowShown(const QString &name) const;
    QSlider *concurrencySlider() const { return m_slider; }
    LookPicker *lookPicker() const { return m_look; }
    ThemeSegments *themeSegments() const { return m_theme; }
    // The rows' work still under way: saves, keyring writes, server restarts, clearing
    // the cache or the records, each counted from the tap (or the answer to its
    // question) until everything it set off has ended. A question still waiting for
    // its answer is not counted.
    int workRunning() const { return *m_work; }

private:
    // One row's place in the list; its view is made again when its key changes.
    struct Slot {
        QWidget *holder = nullptr;
        Reveal *reveal = nullptr;
        QWidget *view = nullptr;
        QString key;
    };
    void addSlot(QList<QWidget *> &rows, const QString &name, QWidget *view = nullptr);
    void place(const QString &name, const QString &key, const std::function<QWidget *()> &build);
    void refresh();

    // The actions of the rows.
    void change(AppSettings::Changes changes);
    void editDeviceName();
    void editPort();
    void editUserName();
    void editPassword();
    void setNotifications(bool on);
    void clearCache();
    void confirmReset();
    void openRules();
    void openDiagnostics();

    ProviderContainer &m_container;
    Deps m_deps;
    Watch<SettingsController> m_settings;
    Watch<RulesController> m_rules;
    Watch<StreamProvider<NetStatus>> m_net;
    Watch<ReceivePasswordController> m_password;
    Watch<FutureProvider<bool>> m_fullDiskAccess;
    ServerController *m_server;
    AppBar *m_bar;
    QScrollArea *m_scroll;
    QHash<QString, Slot> m_slots;
    QHash<QString, SettingSwitch *> m_switches;
    QSlider *m_slider = nullptr;
    MonoValue *m_sliderValue = nullptr;
    LookPicker *m_look = nullptr;
    ThemeSegments *m_theme = nullptr;
    // Shared with the work, which may outlive the tab.
    std::shared_ptr<int> m_work = std::make_shared<int>(0);
};

} // namespace mv
