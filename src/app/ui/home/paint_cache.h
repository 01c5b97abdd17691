#pragma once

#include "app/ui/widgets/app_theme.h"

#include <QPainter>
#include <QPixmap>
#include <QWidget>

namespace mv {

// A view's drawing kept as a pixmap while its inputs stay the same. The Home screen is
// repainted whole with its glows many times a second, and most of it never changes.
class PaintCache {
public:
    // Draws the cached picture for `key` (with the view's size, scale and palette), first
    // painting it with `paint` when any of them changed.
    template <typename Paint> void draw(QPainter &p, const QWidget *view, const QString &key, Paint paint)
    {
        const double dpr = view->devicePixelRatioF();
        const QString full = QStringLiteral("%1|%2x%3@%4|%5")
                                 .arg(key)
                                 .arg(view->width())
                                 .arg(view->height())
                                 .arg(dpr)
                                 .arg(reinterpret_cast<quintptr>(&AppColors::of(view)));
        if (full != m_key) {
            m_pixmap = QPixmap(view->size() * dpr);
            m_pixmap.setDevicePixelRatio(dpr);
            m_pixmap.fill(Qt::transparent);
            QPainter q(&m_pixmap);
            paint(q);
            m_key = full;
        }
        p.drawPixmap(0, 0, m_pixmap);
    }

private:
    QString m_key;
    QPixmap m_pixmap;
};

} // namespace mv
