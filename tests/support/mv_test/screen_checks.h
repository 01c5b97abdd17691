#pragma once

// What a screen shows, checked as a user would see it: colours and contrast in the
// window's picture, and the keyboard's way through the controls. Used with the
// window of mv_test/app_window.h.

#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>

class QWidget;

namespace mv::test {

// ---- pixels ----

// The contrast ratio of two colours as the accessibility guidelines define it, from 1
// to 21 (alpha ignored: the picture's pixels are opaque).
double contrastRatio(const QColor &a, const QColor &b);
// Where `w` is in a picture of `window` (grab() of it).
QRect rectIn(const QWidget *w, const QWidget *window);
// The commonest colour in `rect`: a control's fill, a text's background.
QColor commonest(const QImage &image, const QRect &rect);
// How many pixels of `rect` are within `tolerance` (per channel) of `colour`.
int countNear(const QImage &image, const QRect &rect, const QColor &colour, int tolerance = 8);
// The contrast of the text drawn in `rect`: its commonest colour against the pixel
// furthest from it (the ink at the middle of a stroke).
double textContrast(const QImage &image, const QRect &rect);

// The box around the ink in `rect` of a picture: the pixels further than `threshold`
// (summed over the channels) from the rect's commonest colour. Empty when there is none.
QRect inkRect(const QImage &image, const QRect &rect, int threshold = 60);

// The blank columns between a button's icon and its text in `rect` of a picture,
// scanned across the middle half of its height and 3 px in from its sides (clear of
// an outline). Ink is a pixel far from the rect's commonest colour; the icon is the
// ink within `iconPx` of the first inked column, the text the next ink after it.
// -1 when there is no text after the icon.
int iconTextGap(const QImage &image, const QRect &rect, int iconPx = 18);

// ---- keyboard ----

// Presses Tab from the focus at `start` (given the focus first) until the focus comes
// back to a widget already reached or `limit` presses, and answers the widgets that
// had the focus, in order.
QList<QWidget *> tabCycle(QWidget *start, int limit = 300);
// The controls inside `scope` a user can act on with a click: buttons, fields,
// drop-downs, sliders, and painted views that show the pointing hand (a row, a card,
// a switch, a tile). A control inside another such painted view is the same control
// (the switch of a switch row) and is left out.
QList<QWidget *> actionableControls(const QWidget *scope);
// Whether `b` comes after `a` in reading order: a block below comes after, and of two
// blocks side by side the right one. Blocks are compared where they part (their
// nearest common parent), so a list that scrolls counts as one block.
bool readsAfter(const QWidget *a, const QWidget *b);
// The pixels of the accent colour in and around `rect` (6 px out): the focus ring
// adds to them.
int accentAround(const QImage &image, const QRect &rect, const QColor &accent);
// How many accent pixels the keyboard's focus adds around `w` in the picture of its
// window, against the focus a click gives.
int ringGain(QWidget *w, const QColor &accent);

// Tab through `scope`: the controls reached in order, and what is wrong with it (a
// control Tab never reaches, two reached out of reading order).
struct TabWalk {
    QList<QWidget *> reached;
    QStringList problems;
};
TabWalk walkTab(QWidget *scope);
// A widget named for messages: its class, object name and text.
QString describe(const QWidget *w);

// The rows of text in `rect` of a picture, top to bottom: each run of pixel rows that
// hold ink (as inkRect sees it) as (first row, last row). Lines of text set apart by
// blank rows are runs of their own; lines drawn into each other make one run.
QList<QPair<int, int>> inkRows(const QImage &image, const QRect &rect, int threshold = 60);

} // namespace mv::test
