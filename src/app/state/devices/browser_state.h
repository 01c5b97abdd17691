#pragma once

// What one device browser holds: its mode, order, filter and folder trail, the load
// on screen with its progress, and the selection. Screens read it and change it only
// through its operations; `changed` follows every change.

#include "app/core/providers.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"
#include "app/state/devices/device_grid_rules.h"
#include "clock/clock.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace mv {

// Which entries of the media roll show; kept in this order (the menu's order).
enum class MediaFilter { all, photos, videos, raw };

QString label(MediaFilter filter);
bool accepts(MediaFilter filter, const ExplorerEntry &entry);
const QList<MediaFilter> &allMediaFilters();

// One folder of the trail: its path and what its crumb says.
struct TrailStep {
    QString path;
    QString label;
    friend bool operator==(const TrailStep &, const TrailStep &) = default;
};

// What makes the loaded body play its entrance again when it changes.
struct RevealToken {
    QString sourceId;
    ExploreMode mode = ExploreMode::media;
    QString folder;
    int count = 0;
    friend bool operator==(const RevealToken &, const RevealToken &) = default;
};

// A source can be read when it has a backend and nothing says it cannot yet.
bool isReadable(const ExplorerSource &source);

// How the browser shows a listing that failed.
struct BrowserErrorView {
    enum class Kind { password, unreachable, noPhotoAccess, notShared, blocked, other };
    enum class Action { askPassword, tryAgain, tryAgainFilled };
    Kind kind = Kind::other;
    QString title;
    QString text;
    QString eyebrow;
    QString actionLabel;
    Action action = Action::tryAgain;
};
// `error` of a listing of `source`, as the screen shows it.
BrowserErrorView describeBrowserError(const std::exception_ptr &error, const ExplorerSource &source);

// How the browser shows a source that cannot be read now.
struct UnreadableView {
    enum class Icon { phone, camera, card, wifi, lock };
    Icon icon = Icon::lock;
    QString eyebrow;
};
UnreadableView describeUnreadable(const ExplorerSource &source);

class BrowserState : public QObject {
    Q_OBJECT
public:
    struct Deps {
        // Starts a single-shot timer (the refresh's floor); the system clock when empty.
        std::function<std::shared_ptr<TimerHandle>(std::chrono::milliseconds, QObject *, std::function<void()>)>
            schedule;
        // The phone-scan progress of a backend, none for backends without one; the
        // Wi-Fi phone backend's when empty.
        std::function<StreamProvider<ScanProgress>::Subscribe(const ExplorerBackend &)> progressOf;
    };

    static constexpr std::chrono::milliseconds kRefreshFloor{900};

    explicit BrowserState(ExplorerSource source, QObject *parent = nullptr);
    BrowserState(ExplorerSource source, Deps deps, QObject *parent = nullptr);
    ~BrowserState() override;

    const ExplorerSource &source() const { return m_source; }
    bool readable() const { return isReadable(m_source); }
    // A newer record of the same source: loads when it became readable, or when it
    // reads through another backend now.
    void setSource(ExplorerSource source);

    ExploreMode mode() const { return m_mode; }
    MediaOrder order() const { return m_order; }
    MediaFilter filter() const { return m_filter; }
    const QList<TrailStep> &trail() const { return m_trail; }
    QString folder() const { return m_trail.last().path; }

    // Starts a listing of the current mode and folder (readable sources only); with
    // `refresh` the result waits for the floor too.
    void load(bool refresh = false);
    void setMode(ExploreMode mode);
    void setOrder(MediaOrder order);
    // Drops from the selection what the new filter does not accept; loads nothing.
    void setFilter(MediaFilter filter);
    void open(const ExplorerEntry &folder);
    void jumpTo(int index);

    // The load on screen.
    bool loading() const;
    bool completed() const;
    std::exception_ptr error() const;
    // The listing of the finished load, all of it.
    const QList<ExplorerEntry> &listing() const;
    // What shows: in the roll what the filter accepts, in folders everything.
    // Worked out once per listing and filter.
    const QList<ExplorerEntry> &shown() const;
    const std::optional<ScanProgress> &progress() const { return m_progress; }
    // How many loads were started.
    int generation() const { return m_generation; }
    // The token of the load on screen; none before the first.
    std::shared_ptr<CancelToken> loadToken() const;
    bool progressWatched() const;
    RevealToken revealToken() const;
    // The label the placeholder shows while this load runs.
    QString loadingLabel() const;

    // The selection, in the order entries joined it.
    const QList<ExplorerEntry> &selection() const { return m_selection; }
    bool isSelected(const ExplorerEntry &entry) const { return m_selectedPaths.contains(entry.path); }
    void select(const ExplorerEntry &entry);
    void deselect(const ExplorerEntry &entry);
    void selectAll();
    void clearSelection();
    // The selection with the anchor of shift ranges, and one change to a new one (taps,
    // group headers and the marquee work it out through the selection rules).
    EntrySelection selectionState() const;
    void setSelection(const EntrySelection &selection);
    const std::optional<QString> &anchor() const { return m_anchor; }

    // Shared by every browser for the life of the process; never stored.
    static ExploreMode lastMode();
    static std::optional<MediaOrder> lastOrder(bool phone);
    // Back to how a new process starts (tests).
    static void resetShared();

Q_SIGNALS:
    void changed();

private:
    struct Load;
    static QCoro::Task<> run(QPointer<BrowserState> self, std::shared_ptr<Load> load,
                             std::shared_ptr<ExplorerBackend> backend, ExploreMode mode, QString folder, bool refresh);
    void finish(const std::shared_ptr<Load> &load);
    void dropLoad();

    ExplorerSource m_source;
    Deps m_deps;
    ExploreMode m_mode;
    MediaOrder m_order;
    MediaFilter m_filter = MediaFilter::all;
    QList<TrailStep> m_trail;
    std::shared_ptr<Load> m_load;
    int m_generation = 0;
    std::optional<ScanProgress> m_progress;
    QList<ExplorerEntry> m_selection;
    QSet<QString> m_selectedPaths;
    std::optional<QString> m_anchor; // a path
    // The entries shown, and the listing and filter they were worked out for.
    mutable QList<ExplorerEntry> m_shown;
    mutable int m_shownGeneration = -1;
    mutable std::optional<MediaFilter> m_shownFilter;
};

} // namespace mv
