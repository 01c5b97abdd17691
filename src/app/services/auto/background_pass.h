#pragma once

#include "app/data/repos/rules_repository.h"
#include "app/data/repos/settings_repository.h"
#include "app/data/repos/targets_repository.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mv {

class BatterySource;
class Clock;
class MediaLibrary;
class NetworkService;
class TransferEngine;
class TransferRecords;

// What a background pass may use of the network: any connection, or only one that
// is not metered (every schedule rule wants Wi-Fi).
enum class PassNetwork { any, unmetered };

// "any" or "unmetered"; none for anything else.
std::optional<PassNetwork> passNetworkFromName(const QString &name);

// What the headless pass uses; `system()` gives the process-wide services.
struct PassServices {
    Clock *clock = nullptr;
    // Run first, in this order (this computer's name, the first network reading, notifications).
    std::function<QCoro::Task<>()> deviceInfo;
    std::function<QCoro::Task<>()> networkInit;
    std::function<QCoro::Task<>()> notifications;
    std::function<QString()> computerName;           // stands in for a placeholder device name
    std::function<void(bool)> setNotificationsEnabled; // follows the settings
    SettingsRepository settings;
    TargetsRepository targets;
    RulesRepository rules;
    NetworkService *network = nullptr;
    BatterySource *battery = nullptr;
    MediaLibrary *library = nullptr;
    std::shared_ptr<TransferRecords> records;
    TransferEngine *engine = nullptr;
    QString lockPath; // the transfer lock's file

    static PassServices system();
};

// One job of a pass may run this long before it is cancelled.
inline constexpr std::chrono::seconds kPassJobWindow{540};

// The headless pass over the due schedule rules: each one's new items go through the
// engine, one job after the other. Answers whether the pass went through. While the
// app holds the transfer lock it runs the rules itself, and the pass does nothing.
QCoro::Task<bool> runScheduledAutoTransfers(PassServices services, PassNetwork network);

// The pass as the system starts it: an error that escapes is logged and answers false.
QCoro::Task<bool> backgroundCallbackDispatcher(PassServices services, PassNetwork network);

} // namespace mv
