#pragma once

// Pages in a stack under an app bar: the window's root navigator holds the shell and
// every full-window page pushed over it.

#include "app/ui/widgets/overlays.h"

class QStackedWidget;
class QToolButton;

namespace mv {

class TransformEffect;

// Pages in a stack under an app bar; pages below the top stay alive. push() answers
// what the page is popped with (none when popped without a value).
class Navigator : public PaintedView {
    Q_OBJECT
public:
    explicit Navigator(QWidget *root, const QString &title, QWidget *parent = nullptr);
    // A page with this property true draws its own bar: the navigator's hides over it.
    static constexpr const char *kOwnBar = "navigatorOwnBar";
    ~Navigator() override;
    // Whether the app bar shows over the first page (it always does over later ones).
    void setBarAtRoot(bool shown);
    bool barShown() const;
    // Marks the window's own navigator, whose first page is the whole shell.
    void setWindowRoot(bool on);
    bool isWindowRoot() const { return m_windowRoot; }
    QCoro::Task<std::optional<QVariant>> push(QWidget *page, const QString &title);
    void pop(std::optional<QVariant> result = std::nullopt);
    // Renames a page in the stack; the app bar follows when it is the top one.
    void setPageTitle(const QWidget *page, const QString &title);
    int depth() const;
    QWidget *top() const;
    QString title() const;
    bool fading() const { return m_frames.active(); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    // Each page sits in a holder that carries its fade, so a page keeps any effect of its own.
    struct Entry {
        QPointer<QWidget> page;
        QPointer<QWidget> holder;
        TransformEffect *fade = nullptr;
        QString title;
        ResultSlot slot;
    };
    Entry makeEntry(QWidget *page, const QString &title);
    void fadeInTop();
    void showTop();
    QList<Entry> m_entries;
    QWidget *m_bar;
    bool m_barAtRoot = true;
    bool m_windowRoot = false;
    QStackedWidget *m_stack;
    TextLabel *m_title;
    QToolButton *m_back;
    Tween m_fade{1, std::chrono::milliseconds(200), motion::Curve::easeOut};
    FrameRequest m_frames;
};

// The navigator full-window pages go to: the window's root navigator above `w`, else
// the outermost navigator above it (none outside any).
Navigator *rootNavigator(const QWidget *w);

} // namespace mv
