#pragma once

#include "app/core/providers.h"
#include "app/services/explorer/explorer_source.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>

#include <functional>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace mv {

class IconButton;
class LiveDot;
class Tooltip;

// The icon of a source by its kind.
KitIcon sourceIcon(const ExplorerSource &source);

// One source: its icon with a live dot, its name and detail, and at most one of
// forget (remembered devices), eject (readable and ejectable) or a lock (a note).
// Name and detail are cut to kShownChars before they are laid out: a name from the
// network may be long, and shaping costs by the character.
class SourceRow : public InkView {
    Q_OBJECT
public:
    static constexpr qsizetype kShownChars = 64;
    struct Actions {
        std::function<void()> onTap;
        std::function<void()> onForget;
        std::function<void()> onEject;
    };
    SourceRow(const ExplorerSource &source, bool selected, Actions actions, QWidget *parent = nullptr);

    // What a row cannot change in place: a source that differs in it gets a new row.
    static QStringList shape(const ExplorerSource &source);
    // `text` cut to kShownChars characters (whole graphemes) with an ellipsis.
    static QString shortened(const QString &text);
    // Shows `source`, of the same shape, and whether it is selected.
    void showSource(const ExplorerSource &source, bool selected);

    const QString &sourceId() const { return m_id; }
    const QStringList &shape() const { return m_shape; }
    bool selected() const { return m_selected; }
    bool readable() const { return m_readable; }
    IconButton *forgetButton() const { return m_forget; }
    IconButton *ejectButton() const { return m_eject; }
    bool showsLock() const { return m_lock != nullptr; }
    LiveDot *liveDot() const { return m_dot; }
    Tooltip *noteTooltip() const { return m_tooltip; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_id;
    QStringList m_shape;
    bool m_selected;
    bool m_readable;
    TextLabel *m_name = nullptr;
    TextLabel *m_detail = nullptr;
    IconButton *m_forget = nullptr;
    IconButton *m_eject = nullptr;
    QWidget *m_lock = nullptr;
    LiveDot *m_dot = nullptr;
    Tooltip *m_tooltip = nullptr;
};

// The refresh of the source list: a sync icon that turns while the lists are read
// again and the network is asked, and for 1500 ms after.
class RefreshDevicesButton : public InkView {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kCooldown{1500};
    // `refresh` is awaited; the button's own timer runs after it.
    explicit RefreshDevicesButton(std::function<QCoro::Task<>()> refresh, QWidget *parent = nullptr);
    bool busy() const { return m_busy; }
    void press();
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void tapped() override { press(); }

private:
    static QCoro::Task<> run(QPointer<RefreshDevicesButton> self, std::function<QCoro::Task<>()> refresh);
    void settle();
    std::function<QCoro::Task<>()> m_refresh;
    bool m_busy = false;
    Loop m_spin{std::chrono::milliseconds(900)};
    FrameRequest m_frames;
    std::shared_ptr<TimerHandle> m_timer;
    Tooltip *m_tooltip;
};

// Every source the tab can open, grouped by how it is reached, with hints at the end.
// A new list keeps the rows of sources still there and updates them in place: a
// crowded network publishes often.
class SourceList : public PaintedView {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const ExplorerSource &)> onSelect;
        std::function<void(const ExplorerSource &)> onForget;
        std::function<void(const ExplorerSource &)> onEject;
        std::function<QCoro::Task<>()> refresh;
    };
    explicit SourceList(Actions actions, QWidget *parent = nullptr);

    void set(QList<ExplorerSource> sources, QList<ExplorerSource> saved, std::optional<QString> markedId);

    // What shows, top to bottom, for tests: group titles shown, hints, rows.
    QStringList groupTitles() const { return m_titles; }
    QStringList hints() const { return m_hints; }
    QList<SourceRow *> rows() const { return m_rows; }
    SourceRow *row(const QString &id) const;
    RefreshDevicesButton *refreshButton() const { return m_refresh; }

private:
    std::optional<ExplorerSource> source(const QString &id) const;
    // `key`'s label from the last list, or a new one from `make`.
    QWidget *label(QHash<QString, QPointer<QWidget>> &before, QHash<QString, QPointer<QWidget>> &after,
                   const QString &key, const std::function<QWidget *()> &make);

    Actions m_actions;
    RefreshDevicesButton *m_refresh;
    QScrollArea *m_scroll;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_column = nullptr;
    QStringList m_titles, m_hints;
    QList<SourceRow *> m_rows;
    QList<ExplorerSource> m_sources; // what the rows show, the remembered ones last
    QHash<QString, QPointer<QWidget>> m_titleLabels, m_hintLabels;
};

} // namespace mv
