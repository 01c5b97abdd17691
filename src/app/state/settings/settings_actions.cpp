/*
 * Each write runs inside a try, and an exception becomes a logged text that the coroutine returns,
 * so callers get an optional message instead of a throw from the save. Settings changes and
 * password changes then restart the receive server, after the save has ended, so that it starts
 * with the new values. Other work is wrapped the same way, without a restart.
 */
#include "app/state/settings/settings_actions.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/state/receive/receive_password_controller.h"
#include "app/state/receive/server_controller.h"
#include "app/state/settings/settings_controller.h"
#include "app/state/settings/settings_rows.h"

namespace mv::settings_actions {
namespace {

const QString kTag = QStringLiteral("app");

AppSettings applied(const AppSettings &current, const AppSettings::Changes &changes)
{
    return current.copyWith(changes);
}

// The warning names the failure only: no value typed by the user goes into the log.
QString failureOf(const QString &failure, const std::exception_ptr &error)
{
    const QString message = failure + QStringLiteral(": ") + describeError(error);
    Log::w(kTag, message);
    return message;
}

QCoro::Task<> restart(ServerController *server)
{
    if (!server)
        co_return;
    QCoro::Task<> restarting = server->restartIfRunning();
    co_await std::move(restarting);
}

} // namespace

QCoro::Task<std::optional<QString>> change(SettingsController &settings, ServerController *server,
                                           AppSettings::Changes changes)
{
    const bool restarts = settings_rows::touchesReceiveServer(changes);
    std::optional<QString> failed;
    try {
        // The change is applied to the settings current when the patch runs, so fields it leaves
        // unset keep their latest values.
        QCoro::Task<> patching = settings.patch([changes](const AppSettings &s) { return applied(s, changes); });
        co_await std::move(patching);
    } catch (...) {
        // Only the text is made here: C++ allows no co_await inside a catch handler, so the
        // restart has to follow the block.
        failed = failureOf(QStringLiteral("Could not save"), std::current_exception());
    }
    if (restarts) {
        QCoro::Task<> restarting = restart(server);
        co_await std::move(restarting);
    }
    co_return failed;
}

QCoro::Task<std::optional<QString>> setPassword(ReceivePasswordController &password, ServerController *server,
                                                QString text)
{
    std::optional<QString> failed;
    try {
        QCoro::Task<> setting = password.set(std::move(text));
        co_await std::move(setting);
    } catch (...) {
        failed = failureOf(QStringLiteral("Could not save"), std::current_exception());
    }
    // No test as in `change`: each call restarts a running server, whether or not the save worked.
    QCoro::Task<> restarting = restart(server);
    co_await std::move(restarting);
    co_return failed;
}

QCoro::Task<std::optional<QString>> attempt(QCoro::Task<> work, QString failure)
{
    std::optional<QString> failed;
    try {
        // QCoro tasks start eagerly, so `work` may already have run or failed. Its exception is
        // kept in the task and thrown at this await, inside the try.
        co_await std::move(work);
    } catch (...) {
        failed = failureOf(failure, std::current_exception());
    }
    co_return failed;
}

} // namespace mv::settings_actions
