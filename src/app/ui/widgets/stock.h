#pragma once

// Stock components Qt Widgets lacks, drawn in the theme's component colours:
// switch, segmented button, badge, chips in a flow layout, text field, tooltip,
// snack bars, dialogs, bottom sheets and a page navigator. Sheets, dialogs and
// pages answer their result as a QCoro::Task (none when dismissed), never by exec().

#include "app/ui/widgets/kit.h"

#include <QCoro/QCoroTask>
#include <QLayout>
#include <QVariant>

#include <coroutine>
#include <memory>
#include <optional>

class QLineEdit;
class QStackedWidget;
class QToolButton;

namespace mv {

class TransformEffect;

// One result, set once, awaited by whoever holds a copy. The waiter resumes from
// the event loop, never inside the call that set it (which may be a destructor).
class ResultSlot {
public:
    ResultSlot();
    void resolve(std::optional<QVariant> value);
    bool resolved() const { return m_state->value.has_value(); }
    bool await_ready() const noexcept { return resolved(); }
    void await_suspend(std::coroutine_handle<> h) { m_state->waiter = h; }
    std::optional<QVariant> await_resume() const { return *m_state->value; }

private:
    struct State {
        std::optional<std::optional<QVariant>> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state;
};
QCoro::Task<std::optional<QVariant>> awaitResult(ResultSlot slot);

class Switch : public PaintedView {
    Q_OBJECT
public:
    explicit Switch(bool on = false, QWidget *parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return m_on; }
    // With a callback the owner decides the state (it gets the new one asked for);
    // without, the switch flips itself.
    void setOnToggled(std::function<void(bool)> fn) { m_onToggled = std::move(fn); }
    QColor trackColor() const;
    QColor thumbColor() const;
    QSize sizeHint() const override { return {46, 28}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mousePressEvent(QMouseEvent *) override;

private:
    bool m_on;
    std::function<void(bool)> m_onToggled;
    Tween m_pos;
    FrameRequest m_frames;
};

class SegmentedButton : public PaintedView {
    Q_OBJECT
public:
    SegmentedButton(QStringList segments, int selected, std::function<void(int)> onChanged = {}, QWidget *parent = nullptr);
    void setSelected(int index);
    int selected() const { return m_selected; }
    QRectF segmentRect(int index) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mousePressEvent(QMouseEvent *) override;

private:
    QStringList m_segments;
    int m_selected;
    std::function<void(int)> m_onChanged;
};

class Badge : public PaintedView {
    Q_OBJECT
public:
    explicit Badge(const QString &text, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_text;
};

class Chip : public InkView {
    Q_OBJECT
public:
    Chip(const QString &label, bool selected = false, std::function<void()> onTap = {}, const QString &secondary = {},
         QWidget *parent = nullptr);
    void setSelected(bool on);
    bool selected() const { return m_selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_label, m_secondary;
    bool m_selected;
};

// Lays items out left to right, wrapping to a new line when the width runs out.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent = nullptr, int hSpacing = 8, int vSpacing = 8);
    ~FlowLayout() override;
    void addItem(QLayoutItem *item) override;
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int doLayout(const QRect &rect, bool testOnly) const;
    QList<QLayoutItem *> m_items;
    int m_h, m_v;
};

// A filled field with a floating label, hint, help text and error.
class TextField : public PaintedView {
    Q_OBJECT
public:
    TextField(const QString &label, const QString &hint = {}, const QString &help = {}, QWidget *parent = nullptr);
    QLineEdit *edit() const { return m_edit; }
    void setText(const QString &text);
    QString text() const;
    // An error replaces the help text until cleared with an empty string.
    void setError(const QString &error);
    QString shownHelp() const;
    bool labelFloating() const;
    QColor borderColor() const;
    double borderWidth() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QRectF fieldRect() const;
    QString m_label, m_hint, m_help, m_error;
    QLineEdit *m_edit;
};

// A themed bubble shown over `target` after the pointer rests on it.
class Tooltip : public QObject {
    Q_OBJECT
public:
    static Tooltip *attach(QWidget *target, const QString &text);
    QString text() const { return m_text; }
    // Shows the bubble now (hover does this after a short rest).
    void showNow();
    void hideNow();
    QWidget *bubble() const { return m_bubble; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Tooltip(QWidget *target, const QString &text);
    QPointer<QWidget> m_target;
    QString m_text;
    QPointer<QWidget> m_bubble;
    std::shared_ptr<TimerHandle> m_timer;
};

// Short messages at the bottom of the window, 4 s each; a new one replaces the one
// showing. The host lives on the window, so a message outlives the page that sent it.
class SnackBarHost : public PaintedView {
    Q_OBJECT
public:
    explicit SnackBarHost(QWidget *window);
    // The host of `w`'s window, made on first use.
    static SnackBarHost *of(QWidget *w);
    void show(const QString &message, const QString &actionLabel = {}, std::function<void()> action = {});
    QString message() const { return m_message; }
    bool showing() const { return !m_message.isNull(); }
    static constexpr std::chrono::milliseconds kDuration{4000};

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void dismiss();
    void place();
    QRectF actionRect() const;
    QString m_message, m_actionLabel;
    std::function<void()> m_action;
    std::shared_ptr<TimerHandle> m_timer;
};

// A full-window layer with a scrim: the base of dialogs and sheets. Escape and a
// click on the scrim dismiss it (result none); finish() answers a value.
class ModalLayer : public PaintedView {
    Q_OBJECT
public:
    QCoro::Task<std::optional<QVariant>> result() { return awaitResult(m_slot); }
    void finish(std::optional<QVariant> value);
    void dismiss() { finish(std::nullopt); }
    bool finished() const { return m_slot.resolved(); }

protected:
    explicit ModalLayer(QWidget *window);
    ~ModalLayer() override;
    // Shows the layer over the window and takes the keyboard focus.
    void present();
    QRectF panelRect() const;
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    virtual void relayout() = 0;
    QWidget *m_panel = nullptr; // made by the subclass

private:
    ResultSlot m_slot;
    bool m_pressOnScrim = false;
};

// The rounded panel dialogs sit on, in the surface colour.
class DialogPanel : public PaintedView {
    Q_OBJECT
public:
    using PaintedView::PaintedView;

protected:
    void paintEvent(QPaintEvent *) override;
};

class Dialog : public ModalLayer {
    Q_OBJECT
public:
    // Buttons answer their index; the last one is filled, the others are text buttons.
    static Dialog *open(QWidget *over, const QString &title, const QString &content, const QStringList &actions);
    // The same with a view (a field, say) in place of the text.
    static Dialog *open(QWidget *over, const QString &title, QWidget *content, const QStringList &actions);

protected:
    void relayout() override;

private:
    Dialog(QWidget *window, const QString &title, QWidget *content, const QStringList &actions);
};

class BottomSheet : public ModalLayer {
    Q_OBJECT
public:
    // Sized to its content, or (draggable) a fraction of the window: 0.68 at first,
    // then between 0.4 and 0.94; a drag below 0.4 dismisses.
    static BottomSheet *open(QWidget *over, QWidget *content, bool draggable);
    double fraction() const { return m_fraction; }
    // Drags the handle to a window y position, as a pointer would.
    void dragTo(double windowY);
    void endDrag();
    static constexpr double kInitial = 0.68, kMin = 0.4, kMax = 0.94;

protected:
    void relayout() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    BottomSheet(QWidget *window, QWidget *content, bool draggable);
    QWidget *m_content;
    bool m_draggable;
    double m_fraction = kInitial;
    bool m_dragging = false;
};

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
