#pragma once

// What lies over a window's content: dialogs and bottom sheets on a scrim. They are
// children of the window, themed with it, answer their result as a QCoro::Task
// (none when dismissed), never by exec(), keep Tab inside themselves and give the
// focus back to where it was when they close.

#include "app/ui/widgets/kit.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>

#include <coroutine>
#include <memory>
#include <optional>

class QPushButton;
class QScrollArea;

namespace mv {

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
    bool focusNextPrevChild(bool next) override;
    virtual void relayout() = 0;
    QWidget *m_panel = nullptr; // made by the subclass

private:
    void giveFocusBack();
    ResultSlot m_slot;
    bool m_pressOnScrim = false;
    // What had the focus when the layer opened, and whether the keyboard gave it.
    QPointer<QWidget> m_opener;
    bool m_openerByKeyboard = false;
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
    // How the last action is drawn: filled in the accent colour, or in the danger
    // colour when it destroys something (deletes, resets).
    enum class Last { filled, danger };
    // Buttons answer their index; the last one is filled, the others are text buttons.
    // Return in a field of the content presses the last one.
    static Dialog *open(QWidget *over, const QString &title, const QString &content, const QStringList &actions,
                        Last last = Last::filled);
    // The same with a view (a field, say) in place of the text.
    static Dialog *open(QWidget *over, const QString &title, QWidget *content, const QStringList &actions,
                        Last last = Last::filled);
    // A form that keeps its own buttons in the content, so they can work without
    // closing it: `width` wide (less on a narrow window), as tall as the content up to
    // the window's height, the content scrolling below the title beyond that. Escape
    // and the scrim still dismiss it (none); finish() closes it with a value.
    static Dialog *openForm(QWidget *over, const QString &title, QWidget *content, int width = 520);
    QPushButton *action(int index) const;

protected:
    void relayout() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Dialog(QWidget *window, const QString &title, QWidget *content, const QStringList &actions, Last last,
           int width = 420, bool scrolls = false);
    QList<QPushButton *> m_actions;
    static constexpr int kTitleGap = 12;
    QWidget *m_content = nullptr;
    QWidget *m_title = nullptr;
    QScrollArea *m_scroll = nullptr; // only for a form
    int m_width = 420;
    bool m_relayoutQueued = false;
    // The form is scrolled to its end (its buttons): it stays there as it grows.
    bool m_atEnd = false;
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

} // namespace mv
