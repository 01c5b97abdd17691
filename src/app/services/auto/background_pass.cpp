/*
 * Runs the due schedule rules once without the app's window: takes the transfer lock, prepares the
 * services, loads settings, targets and rules, and sends each suitable rule's unsent items as one
 * engine job after another. Control goes from backgroundCallbackDispatcher, which turns exceptions
 * into false, through runScheduledAutoTransfers, which keeps the lock, to runPass, which checks
 * battery and network before it calls runJobToEnd and markRan. The stored lastRunAt carries the
 * state from one pass to the next: a rule skipped before markRan stays due, so a later pass takes
 * it up again.
 */
#include "app/services/auto/background_pass.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/one_shot.h"
#include "app/data/db/app_database.h"
#include "app/services/auto/auto_transfer_runner.h"
#include "app/services/auto/transfer_lock.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/battery_service.h"
#include "app/services/platform/device_info.h"
#include "app/services/platform/network_service.h"
#include "app/services/platform/notifications.h"
#include "app/services/transfer/transfer_engine.h"
#include "clock/clock.h"

namespace mv {
namespace {

const QString kBackgroundPassTag = QStringLiteral("bg");

QString quotedRule(const AutoTransferRule &rule) { return QLatin1Char('"') + rule.describe() + QLatin1Char('"'); }

// A rule that has never run is due at once; otherwise a full period must have gone by, compared in
// microseconds, the unit of the timestamps. For a period of one hour that is 3,600,000,000: a rule
// last run exactly that long ago is due, one microsecond less and it waits. A lastRunAt later than
// now gives a negative difference, so the rule is not due.
QList<AutoTransferRule> dueRules(const QList<AutoTransferRule> &rules, Timestamp now) {
    QList<AutoTransferRule> due;
    for (const AutoTransferRule &rule : rules) {
        if (!rule.enabled() || rule.trigger() != AutoTrigger::schedule)
            continue;
        const std::int64_t periodUs =
            std::chrono::duration_cast<std::chrono::microseconds>(period(rule.interval())).count();
        if (!rule.lastRunAt() || now.us - rule.lastRunAt()->us >= periodUs)
            due.append(rule);
    }
    return due;
}

// Why this pass sends nothing: who else sends.
QString heldElsewhere(const TransferLock::Holder &holder, const QString &lockPath) {
    switch (holder.kind) {
    case TransferLock::Holder::Kind::app:
        return QStringLiteral("the app is open; it runs the schedule rules");
    case TransferLock::Holder::Kind::backgroundPass:
        return QStringLiteral("another background pass (process %1) is running; it runs the schedule rules")
            .arg(holder.pid);
    case TransferLock::Holder::Kind::unknown:
        break;
    }
    // An unknown holder may come without a process id; 0 or less leaves the number out of the
    // message.
    const QString who = holder.pid > 0 ? QStringLiteral("another program (process %1)").arg(holder.pid)
                                       : QStringLiteral("another program");
    return QStringLiteral("%1 holds the transfer lock %2; the schedule rules wait for a later pass").arg(who, lockPath);
}

// A null job counts as not ended, so it neither completes the wait in runJobToEnd nor holds back
// the cancel after the window.
bool jobEnded(const std::shared_ptr<const TransferJob> &job) { return job && isFinal(job->state()); }

// Starts the job and waits for it to end, at most the pass's window; past it the job
// is cancelled. Either way the run has settled when this completes.
QCoro::Task<> runJobToEnd(TransferEngine &engine, Clock &clock, TransferRequest request) {
    // Completed by whichever comes first, the job's end or the window's expiry. It lives in this
    // coroutine's frame and both callbacks hold it by reference, so the listener must be
    // disconnected and the timer cancelled before the frame goes.
    OneShot ended;
    // Listening before the start: a fast job may end before `start` is answered.
    const QMetaObject::Connection listening =
        QObject::connect(&engine, &TransferEngine::jobChanged, &engine,
                         [&ended](const std::shared_ptr<const TransferJob> &job) {
                             if (jobEnded(job))
                                 ended.fire();
                         });
    // The exception is kept until after the handler so that the listener, which refers to this
    // frame, is disconnected before the error leaves.
    std::exception_ptr refused;
    try {
        QCoro::Task<TransferJob> starting = engine.start(std::move(request));
        co_await std::move(starting);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        QObject::disconnect(listening);
        std::rethrow_exception(refused);
    }
    // Covers a job that is already final without a jobChanged having reached the listener; the
    // wait would otherwise last until the window runs out.
    if (jobEnded(engine.current()))
        ended.fire();
    bool expired = false;
    // The window opens only after start has been answered, so the time the start takes does not
    // count towards the 540 seconds.
    const std::shared_ptr<TimerHandle> window = clock.schedule(kPassJobWindow, &engine, [&ended, &expired] {
        expired = true;
        ended.fire();
    });
    auto waiting = ended.wait();
    co_await waiting;
    QObject::disconnect(listening);
    window->cancel();
    // The job can end just as the window runs out, so its state is asked again and only an
    // unfinished job is cancelled.
    if (expired && !jobEnded(engine.current())) {
        Log::w(kBackgroundPassTag, QStringLiteral("background window expiring, stopping the transfer"));
        QCoro::Task<> cancelling = engine.cancel();
        co_await std::move(cancelling);
    }
    // The history row and the records are written before the next job or the exit.
    QCoro::Task<> settling = engine.settled();
    co_await std::move(settling);
}

// Sets the rule's `lastRunAt` in the list as stored now, so that edits the app saved
// meanwhile stay; a rule deleted meanwhile stays deleted.
QCoro::Task<> markRan(RulesRepository repository, QString id, Timestamp at) {
    QCoro::Task<QList<AutoTransferRule>> loading = repository.load();
    QList<AutoTransferRule> rules = co_await std::move(loading);
    bool found = false;
    for (AutoTransferRule &rule : rules) {
        if (rule.id() == id) {
            rule = rule.copyWith({.lastRunAt = at});
            found = true;
            break;
        }
    }
    if (!found)
        co_return;
    QCoro::Task<> saving = repository.save(std::move(rules));
    co_await std::move(saving);
}

// Calling an empty std::function would throw, so a step left unset is passed over. The callable is
// taken by value to keep it, with its captures, alive in this frame until its task has finished.
QCoro::Task<> runInit(std::function<QCoro::Task<>()> init) {
    if (!init)
        co_return;
    QCoro::Task<> step = init();
    co_await std::move(step);
}

// Each way out by co_return answers true, also when no rule is due or battery or network do not
// suit: that is a pass gone through. Errors leave as exceptions.
QCoro::Task<bool> runPass(PassServices s, PassNetwork network) {
    // The device information is set up before computerName is asked below, and the network service
    // before it is refreshed.
    QCoro::Task<> naming = runInit(s.deviceInfo);
    co_await std::move(naming);
    QCoro::Task<> reading = runInit(s.networkInit);
    co_await std::move(reading);
    QCoro::Task<> notifying = runInit(s.notifications);
    co_await std::move(notifying);
    QCoro::Task<AppSettings> settingsLoad = s.settings.load();
    AppSettings settings = co_await std::move(settingsLoad);
    // The computer's name replaces the placeholder only in this pass's copy of the settings;
    // nothing is saved. A name that is blank after trimming leaves the placeholder in place.
    if (isPlaceholderDeviceName(settings.deviceName()) && s.computerName) {
        const QString name = s.computerName().trimmed();
        if (!name.isEmpty())
            settings = settings.copyWith({.deviceName = name});
    }
    if (s.setNotificationsEnabled)
        s.setNotificationsEnabled(settings.notificationsEnabled());
    QCoro::Task<QList<TransferTarget>> targetsLoad = s.targets.load();
    const QList<TransferTarget> targets = co_await std::move(targetsLoad);
    QCoro::Task<QList<AutoTransferRule>> rulesLoad = s.rules.load();
    const QList<AutoTransferRule> rules = co_await std::move(rulesLoad);

    // Worked out once for one moment: a rule whose period ends while earlier jobs run is left for
    // the next pass.
    const QList<AutoTransferRule> due = dueRules(rules, s.clock->now());
    if (due.isEmpty()) {
        Log::d(kBackgroundPassTag, QStringLiteral("no schedule rules are due"));
        co_return true;
    }
    // What the system's task scheduler would have waited for.
    QCoro::Task<bool> lowReading = s.battery->low();
    const bool low = co_await std::move(lowReading);
    if (low) {
        Log::d(kBackgroundPassTag, QStringLiteral("battery low: the schedule rules wait for a later pass"));
        co_return true;
    }
    QCoro::Task<NetStatus> refreshing = s.network->refresh();
    // One reading serves the whole pass; the Wi-Fi check of each rule below uses it and does not
    // ask again between jobs.
    const NetStatus status = co_await std::move(refreshing);
    // Every rule needs a connection: tried now, each would be marked as run and wait a
    // whole period; untouched, they are due again at the next pass.
    if (status.kind == NetKind::none) {
        Log::i(kBackgroundPassTag, QStringLiteral("no network; nothing sent"));
        co_return true;
    }
    if (network == PassNetwork::unmetered) {
        QCoro::Task<bool> meteredReading = s.network->metered();
        const bool metered = co_await std::move(meteredReading);
        if (metered) {
            Log::d(kBackgroundPassTag, QStringLiteral("metered network: the schedule rules wait for an unmetered one"));
            co_return true;
        }
    }

    int jobs = 0;
    for (const AutoTransferRule &rule : due) {
        // Skipped without markRan, so the rule is still due when a later pass finds Wi-Fi.
        if (rule.requiresWifi() && status.kind != NetKind::wifi) {
            Log::d(kBackgroundPassTag, QStringLiteral("skipping %1: not on Wi-Fi").arg(quotedRule(rule)));
            continue;
        }
        std::optional<TransferTarget> target;
        for (const TransferTarget &t : targets) {
            if (t.id() == rule.targetId()) {
                target = t;
                break;
            }
        }
        // A rule whose target is not in the list stays unmarked and due, as does one whose
        // selection comes back without an album.
        if (!target)
            continue;
        QCoro::Task<UnsentSelection> selecting = selectUnsent(*s.library, *s.records, *target);
        UnsentSelection selection = co_await std::move(selecting);
        if (!selection.album)
            continue;
        // An empty selection still counts as a run: no job starts, but the rule is marked below
        // and next looked at after a full period.
        if (!selection.assets.isEmpty()) {
            Log::i(kBackgroundPassTag, QStringLiteral("sending %1 new item(s) to %2").arg(selection.assets.size()).arg(target->name()));
            TransferRequest request = automaticRequest(*target, selection, settings);
            QCoro::Task<> running = runJobToEnd(*s.engine, *s.clock, std::move(request));
            co_await std::move(running);
            ++jobs;
        }
        // Reached once the job has settled, whatever its outcome, so a job cancelled at the window
        // also waits a full period. The clock is read afresh: an hourly rule whose job ran from
        // 10:00 to 10:08 is due again at 11:08. If the engine refuses the start, the exception
        // leaves the loop earlier, and this rule and those after it stay due.
        QCoro::Task<> marking = markRan(s.rules, rule.id(), s.clock->now());
        co_await std::move(marking);
    }
    Log::i(kBackgroundPassTag, QStringLiteral("background pass finished, %1 job(s) run").arg(jobs));
    co_return true;
}

} // namespace

// The match is exact and case-sensitive, so "Any" gives nullopt. SystemdUserTimer::serviceText
// writes the same two words after --background-pass=, so a change to one needs the other.
std::optional<PassNetwork> passNetworkFromName(const QString &name) {
    if (name == u"any")
        return PassNetwork::any;
    if (name == u"unmetered")
        return PassNetwork::unmetered;
    return std::nullopt;
}

// The pointers refer to process-wide objects that the struct does not own. The init steps are only
// wrapped here and run when runPass calls them, after the lock is taken.
PassServices PassServices::system() {
    PassServices s;
    s.clock = &Clock::system();
    s.deviceInfo = [] { return DeviceInfo::instance().init(); };
    s.networkInit = [] { return NetworkService::instance().init(); };
    s.notifications = [] { return Notifications::instance().init(); };
    s.computerName = [] { return DeviceInfo::instance().name(); };
    s.setNotificationsEnabled = [](bool on) { Notifications::instance().setEnabled(on); };
    s.network = &NetworkService::instance();
    s.battery = &BatteryService::instance();
    // Listed once, then the process ends: nothing to watch.
    MediaLibrary::setInstanceWatches(false);
    s.library = &MediaLibrary::instance();
    s.records = std::make_shared<AppDatabaseRecords>(AppDatabase::instance());
    s.engine = &TransferEngine::instance();
    s.lockPath = TransferLock::defaultPath();
    return s;
}

QCoro::Task<bool> runScheduledAutoTransfers(PassServices services, PassNetwork network) {
    // Two processes never send at once: while the app is open, it runs the schedule
    // rules itself.
    TransferLock lock(services.lockPath);
    switch (lock.tryTake()) {
    case TransferLock::Take::taken:
        break;
    case TransferLock::Take::heldElsewhere:
        Log::i(kBackgroundPassTag, heldElsewhere(lock.holder(), lock.path()));
        co_return true;
    case TransferLock::Take::failed:
        Log::w(kBackgroundPassTag, QStringLiteral("transfer lock not taken, nothing sent: %1").arg(lock.problem()));
        co_return false;
    }
    // Awaited here instead of handing the task back, because the lock is a local of this coroutine
    // and has to outlive every job of the pass.
    QCoro::Task<bool> running = runPass(std::move(services), network);
    const bool done = co_await std::move(running);
    co_return done;
}

// A failed load or a refused job ends here as a log line and false; rules marked earlier in the
// same pass keep their new lastRunAt.
QCoro::Task<bool> backgroundCallbackDispatcher(PassServices services, PassNetwork network) {
    std::exception_ptr error;
    bool done = false;
    try {
        QCoro::Task<bool> running = runScheduledAutoTransfers(std::move(services), network);
        done = co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        Log::e(kBackgroundPassTag, QStringLiteral("background task threw: %1").arg(describeError(error)));
        co_return false;
    }
    co_return done;
}

} // namespace mv
