/*
 * Sends transfer progress, transfer results and messages to the desktop's notification server and
 * closes them again. The public coroutines wait for m_gate, make sure the server was found through
 * initLocked, and then call notify or close, which therefore run with the gate held. Progress
 * takes a longer way: it is stored in m_pendingProgress and leaves either at once or from a timer.
 * Calls that end the progress drop what is stored, so that no late update reopens it.
 */
#include "app/services/platform/notifications.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/dbus_call.h"

#include <QDBusMessage>

#include <cmath>

namespace mv {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage methodCall(const char *method) {
    return QDBusMessage::createMethodCall(kService, kPath, kService, QString::fromLatin1(method));
}

// The arguments follow the order of the Notify signature: application, id to replace, icon, title,
// body, actions, hints, timeout. A replaced id of 0 asks for a new notification, and a timeout of
// -1 leaves the duration to the server.
QDBusMessage notifyMessage(uint replaces, const QString &title, const QString &body, const QVariantMap &hints) {
    QDBusMessage m = methodCall("Notify");
    m << QStringLiteral("Murnavelle") << replaces << QString() << title << body << QStringList() << hints << -1;
    return m;
}

QDBusMessage closeMessage(uint serverId) {
    QDBusMessage m = methodCall("CloseNotification");
    m << serverId;
    return m;
}

// An error reply or an empty one counts as no markup support, and the body is then sent unescaped.
bool listsBodyMarkup(const QDBusMessage &reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
}

} // namespace

Notifications &Notifications::instance() {
    static Notifications *n = new Notifications(); // Lives until the process ends.
    return *n;
}

Notifications::Notifications(QDBusConnection bus, Clock &clock, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_clock(clock) {}

// With 2 of 3 done, 66.67 is rounded to "2 of 3 · 67%". A total of 0 gives 0% instead of a
// division by zero.
QString Notifications::progressBody(int done, int total) {
    const long percent = total == 0 ? 0 : std::lround(double(done) / double(total) * 100.0);
    return QStringLiteral("%1 of %2 · %3%").arg(done).arg(total).arg(percent);
}

QCoro::Task<> Notifications::init() {
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    co_await initLocked();
}

// Runs with m_gate held by the caller, so it does not lock it itself. Only a successful lookup
// sets m_ready; after a failure the next call that gets here asks the server again.
QCoro::Task<> Notifications::initLocked() {
    if (m_ready)
        co_return;
    QDBusMessage info = co_await dbus::call(m_bus, methodCall("GetServerInformation"));
    if (info.type() != QDBusMessage::ReplyMessage) {
        Log::w(QString::fromUtf8("notify"), QString::fromUtf8("notifications unavailable: ") + dbus::errorText(info));
        // From here the show methods return before any D-Bus call, until setEnabled(true).
        m_enabled = false;
        co_return;
    }
    // A failure here does not stop the setup: it only leaves m_bodyMarkup false.
    QDBusMessage caps = co_await dbus::call(m_bus, methodCall("GetCapabilities"));
    m_bodyMarkup = listsBodyMarkup(caps);
    m_ready = true;
}

QCoro::Task<bool> Notifications::requestPermission() {
    co_await init();
    // The desktop asks nobody: a running notification server is the permission.
    co_return m_ready;
}

QCoro::Task<> Notifications::showProgress(int done, QString targetName, int total) {
    if (!m_enabled)
        co_return;
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    co_await initLocked();
    // Checked again because setEnabled(false) may have run while this call waited for the gate or
    // the server.
    if (!m_ready || !m_enabled)
        co_return;
    // Overwrites values still waiting, so a timer that is already running will send these instead.
    m_pendingProgress = Progress{QStringLiteral("Transferring to ") + targetName, progressBody(done, total)};
    const std::int64_t now = m_clock.monotonicMs();
    if (m_lastProgressMs && now - *m_lastProgressMs < kProgressInterval.count()) {
        if (!m_progressTimer || !m_progressTimer->pending()) {
            // Waits only for the rest of the interval: if the last update left at 1000 ms and it
            // is now 1200 ms, the timer runs for 300 ms.
            const auto wait = std::chrono::milliseconds(kProgressInterval.count() - (now - *m_lastProgressMs));
            m_progressTimer = m_clock.schedule(wait, this, [this] { launch(flushProgressLater(), QStringLiteral("notify")); });
        }
        co_return;
    }
    co_await sendPendingProgress();
}

void Notifications::setEnabled(bool on) {
    const bool wasOn = m_enabled;
    m_enabled = on;
    // Only the change from on to off cleans up; repeating the same setting does nothing more.
    if (wasOn && !on) {
        dropPendingProgress();
        launch(closeShownProgress(), QStringLiteral("notify"));
    }
}

QCoro::Task<> Notifications::closeShownProgress() {
    // Behind the gate, so an update already on its way lands first and is closed too.
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    if (m_ready)
        co_await close(kProgressId);
}

// Started by the timer. By the time it gets the gate the stored progress may have been dropped,
// and then nothing is sent.
QCoro::Task<> Notifications::flushProgressLater() {
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    co_await sendPendingProgress();
}

// Needs m_gate held by the caller, because notify reads and updates m_serverIds around a
// suspension.
QCoro::Task<> Notifications::sendPendingProgress() {
    if (!m_enabled)
        m_pendingProgress.reset();
    if (!m_pendingProgress)
        co_return;
    Progress p = std::move(*m_pendingProgress);
    // Emptied before the call suspends, so the same values cannot be sent twice.
    m_pendingProgress.reset();
    // Taken before sending, so the interval counts from the start of the call and a failed update
    // uses it up too.
    m_lastProgressMs = m_clock.monotonicMs();
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), true);
    co_await notify(kProgressId, p.title, p.body, hints);
}

void Notifications::dropPendingProgress() {
    m_pendingProgress.reset();
    if (m_progressTimer)
        m_progressTimer->cancel();
}

QCoro::Task<> Notifications::showComplete(int failed, int skipped, int succeeded, QString targetName) {
    if (!m_enabled)
        co_return;
    // Done before waiting, so a timer flush ahead in the queue finds nothing to send.
    dropPendingProgress();
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    co_await initLocked();
    if (!m_ready)
        co_return;
    // Needed a second time: a showProgress that held the gate earlier may have stored new values
    // and started the timer.
    dropPendingProgress();
    co_await close(kProgressId);
    // Zero counts of skipped and failed files are left out: 5 sent, 1 skipped and 0 failed gives
    // the target name followed by " · 5 sent · 1 skipped".
    QString body = targetName + QStringLiteral(" · %1 sent").arg(succeeded);
    if (skipped > 0)
        body += QStringLiteral(" · %1 skipped").arg(skipped);
    if (failed > 0)
        body += QStringLiteral(" · %1 failed").arg(failed);
    // Skipped files do not count as errors; only failed ones change the title.
    const QString title = failed == 0 ? QStringLiteral("Transfer complete") : QStringLiteral("Transfer finished with errors");
    co_await notify(kCompleteId, title, body, {});
}

// Does not look at m_enabled, so a shown progress can be removed even while notifications are
// switched off.
QCoro::Task<> Notifications::clearProgress() {
    dropPendingProgress();
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    co_await initLocked();
    if (!m_ready)
        co_return;
    dropPendingProgress();
    co_await close(kProgressId);
}

QCoro::Task<> Notifications::showMessage(QString title, QString body) {
    if (!m_enabled)
        co_return;
    AsyncMutex::LockAwaiter turn = m_gate.lock();
    AsyncMutex::Guard hold = co_await turn;
    co_await initLocked();
    if (!m_ready)
        co_return;
    // All messages share one id, so a new message replaces the previous one if that is still
    // showing.
    co_await notify(kMessageId, title, body, {});
}

QCoro::Task<> Notifications::notify(int id, QString title, QString body, QVariantMap hints) {
    // Names from outside must not turn into markup on servers that render it.
    const QString shownBody = m_bodyMarkup ? body.toHtmlEscaped() : body;
    QDBusMessage reply = co_await dbus::call(m_bus, notifyMessage(m_serverIds.value(id, 0), title, shownBody, hints));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        Log::w(QString::fromUtf8("notify"), QString::fromUtf8("notification not shown: ") + dbus::errorText(reply));
        co_return;
    }
    // Stored after each success, because the server may answer with another id than the one it was
    // asked to replace.
    m_serverIds.insert(id, reply.arguments().constFirst().toUInt());
}

QCoro::Task<> Notifications::close(int id) {
    if (!m_serverIds.contains(id))
        co_return;
    // Forgotten before the call, so the next notify for this id starts a new notification even if
    // closing fails.
    const uint serverId = m_serverIds.take(id);
    QDBusMessage reply = co_await dbus::call(m_bus, closeMessage(serverId));
    if (reply.type() != QDBusMessage::ReplyMessage)
        Log::d(QString::fromUtf8("notify"), QString::fromUtf8("close failed: ") + dbus::errorText(reply));
}

} // namespace mv
