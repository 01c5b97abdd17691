#pragma once

// The Settings tab's writes, each answering the message for the user when it failed
// (none when it worked). Controllers publish before they save, so a failure would
// otherwise go unseen while the screen shows a value that was never stored.

#include "app/data/models/app_settings.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace mv {

class ReceivePasswordController;
class ServerController;
class SettingsController;

namespace settings_actions {

// Patches the one change, then, when it touches what the receive server was started
// with, restarts a running server (`server` may be null). The restart happens even
// when the save failed: the change is in effect for this run either way, and the
// server must not keep a setting the screen no longer shows.
// Failure: "Could not save: <error>".
QCoro::Task<std::optional<QString>> change(SettingsController &settings, ServerController *server,
                                           AppSettings::Changes changes);

// The receive password, as typed, into the secure store; then a restart as above.
QCoro::Task<std::optional<QString>> setPassword(ReceivePasswordController &password, ServerController *server,
                                                QString text);

// Awaits `work`; on failure "<failure>: <error>".
QCoro::Task<std::optional<QString>> attempt(QCoro::Task<> work, QString failure);

} // namespace settings_actions
} // namespace mv
