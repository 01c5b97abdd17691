#pragma once

// The declutter state of the app: whether a scan runs and how far it is, the last
// result and the last error; scans, deletes and "not clutter" marks go through the
// controller. The reclaimable bytes of the last result are kept in the preference
// store, where the Library tab reads them before any scan.

#include "app/core/providers.h"
#include "app/data/stores/preference_store.h"
#include "app/services/declutter/declutter_scanner.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace mv {

class AppDatabase;
class BinaryMessenger;
class CancelToken;
class Clock;
class MediaLibrary;

struct DeclutterState {
    bool scanning = false;
    std::optional<declutter::DeclutterProgress> progress;
    // Absent while a scan runs and before the first one ends.
    std::optional<declutter::DeclutterResult> result;
    // Why the last scan failed (a DeclutterNoAccess among others).
    std::exception_ptr error;

    // The error's text for the user; empty when there is none.
    QString errorText() const;
    // Whether the error is the missing library access.
    bool noAccess() const;
};

struct DeclutterSummary {
    std::int64_t bytes = 0;
    friend bool operator==(const DeclutterSummary &, const DeclutterSummary &) = default;
};

class DeclutterController : public StateHolder<DeclutterState> {
    Q_OBJECT
public:
    static constexpr char kBytesKey[] = "declutter_reclaimable_bytes";
    static constexpr char kAtKey[] = "declutter_reclaimable_at";

    // `container` is the one the controller lives in: it invalidates the albums and the
    // summary there. The services outlive the controller.
    DeclutterController(ProviderContainer &container, MediaLibrary &library, AppDatabase &database,
                        PreferenceStore preferences, BinaryMessenger *messenger, Clock *clock = nullptr,
                        QObject *parent = nullptr);
    ~DeclutterController() override;

    // Completes when the scan has ended; does nothing while one runs.
    QCoro::Task<> scan();
    // Stops the running scan at its next check point; progress stops at once.
    void cancel();
    // Moves the assets to the Trash and answers the given ids, in their order, that
    // went. An asset of the result whose file changed since the scan (or is gone) is
    // left alone. A failure of the library reaches the caller and changes nothing.
    QCoro::Task<QStringList> deleteAssets(QStringList ids);
    // Records the ids as not clutter: later scans leave them out of every category.
    QCoro::Task<> notClutter(QSet<QString> ids);

private:
    QCoro::Task<> saveSummary(declutter::DeclutterResult result);
    // Publishes the current result without `ids` (its lists worked out on a worker)
    // and saves its summary; during a scan shrinks what the scan will publish instead.
    QCoro::Task<> shrink(QSet<QString> ids);
    QCoro::Task<declutter::DeclutterResult> without(declutter::DeclutterResult result, QSet<QString> ids);
    void publishState(DeclutterState state);

    ProviderContainer &m_container;
    MediaLibrary &m_library;
    AppDatabase &m_database;
    PreferenceStore m_preferences;
    Clock *m_clock;
    std::unique_ptr<declutter::DeclutterScanner> m_scanner;
    std::shared_ptr<CancelToken> m_token;
    // While a scan runs: the result before it, and the ids deleted or marked since it began.
    std::optional<declutter::DeclutterResult> m_remembered;
    QSet<QString> m_handled;
    std::uint64_t m_generation = 0;
};

// One controller for the life of the container.
extern const Provider<DeclutterController> declutterProvider;
// The bytes of the last saved summary; none when either key is missing.
extern const Provider<FutureProvider<std::optional<DeclutterSummary>>> declutterSummaryProvider;
std::unique_ptr<FutureProvider<std::optional<DeclutterSummary>>> makeDeclutterSummaryProvider(PreferenceStore preferences);

} // namespace mv
