#pragma once

// The home scene as a picture shows it: each node's label readable, clear of every
// tile. Used by the screens that show the scene.

#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/velle_scene.h"
#include "mv_test/screen_checks.h"

#include <QImage>
#include <QStringList>

namespace mv::test {

// What is wrong with the scene's labels in `shot`, a picture of `window`: a label with
// no ink, or whose ink touches a tile (or comes within 2 px of one) or leaves the window.
inline QStringList sceneLabelProblems(const QImage &shot, const VelleScene *scene, const QWidget *window)
{
    QStringList problems;
    for (int i = 0; i < 4; ++i) {
        const QString text = VelleScene::labelText(i);
        const QRect box(scene->mapTo(window, scene->labelRect(i).topLeft()), scene->labelRect(i).size());
        const QRect ink = inkRect(shot, box);
        if (ink.isEmpty()) {
            problems << QStringLiteral("\"%1\" shows no text").arg(text);
            continue;
        }
        if (!shot.rect().contains(ink))
            problems << QStringLiteral("\"%1\" leaves the window").arg(text);
        for (int t = 0; t < 4; ++t) {
            const QRect tile = QRect(scene->mapTo(window, scene->tileRect(t).topLeft()), scene->tileRect(t).size())
                                   .adjusted(-2, -2, 2, 2);
            if (tile.intersects(ink))
                problems << QStringLiteral("\"%1\" touches tile %2 (text at %3,%4 %5x%6)")
                                .arg(text)
                                .arg(t)
                                .arg(ink.x())
                                .arg(ink.y())
                                .arg(ink.width())
                                .arg(ink.height());
        }
    }
    return problems;
}

} // namespace mv::test
