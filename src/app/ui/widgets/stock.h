#pragma once

// Stock components Qt Widgets lacks, drawn in the theme's component colours:
// switch, segmented button, badge, chips in a flow layout, text field, tooltip and
// snack bars; with them, the dialogs and sheets (overlays.h) and the page navigator
// (navigator.h).

#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/navigator.h"
#include "app/ui/widgets/overlays.h"

#include <QLayout>

#include <memory>

class QLineEdit;

namespace mv {

// A switch; Tab reaches it and Space or Enter flips it as a click does. In a row
// that flips it when tapped, the row takes the focus instead (setFocusPolicy).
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
    void keyPressEvent(QKeyEvent *) override;

private:
    void flip();
    bool m_on;
    std::function<void(bool)> m_onToggled;
    Tween m_pos;
    FrameRequest m_frames;
};

// Segments side by side, one selected. From the keyboard: one Tab stop, the arrows
// move a ring from segment to segment, Space or Enter chooses the ringed one.
class SegmentedButton : public PaintedView {
    Q_OBJECT
public:
    SegmentedButton(QStringList segments, int selected, std::function<void(int)> onChanged = {}, QWidget *parent = nullptr);
    void setSelected(int index);
    int selected() const { return m_selected; }
    // The segment the keyboard is on.
    int focusedSegment() const { return m_focused; }
    QRectF segmentRect(int index) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;

private:
    void choose(int index);
    QStringList m_segments;
    int m_selected;
    int m_focused = 0;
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
    // Selected, it also takes an accent border (50 %) and a strong accent label.
    void setStrongSelection(bool on);
    // The label's style and colour as drawn now.
    const TextStyle &labelStyle() const;
    QColor labelColor() const;
    QColor borderColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool strong() const { return m_selected && m_strongSelection; }
    QString m_label, m_secondary;
    bool m_selected;
    bool m_strongSelection = false;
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
    // The typed text's (and the hint's) style; body text unless set.
    void setTextStyle(const TextStyle &style);
    void setText(const QString &text);
    QString text() const;
    // An error replaces the help text until cleared with an empty string.
    void setError(const QString &error);
    QString shownHelp() const;
    bool hasError() const { return !m_error.isEmpty(); }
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
    TextStyle m_textStyle = AppText::body;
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
    // A widget with this property set to true (a page's bar of buttons at the bottom,
    // or the line above it) is never covered: messages stand above it while it shows.
    static constexpr char kKeepClearProperty[] = "mvSnackKeepClear";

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

} // namespace mv
