#pragma once

// Helpers of the ingest report pages' tests: whole ingests through the rig's real
// controller, and pictures of the window in both brightnesses.

#include "../state/ingest/ingest_rig.h"
#include "ui_fixture.h"
#include "mv_test/app_window.h"

#include <gtest/gtest.h>

namespace mv::test {

// A whole ingest of `count` files of a card named `name` to `plans`; answers its job id.
inline QString ingestCard(IngestRig &rig, int count, qint64 maxSize, const QList<ingest::DestinationPlan> &plans,
                          bool verify, const QString &name) {
    IngestStartRequest request;
    request.conflict = ingest::ConflictRule::rename;
    request.destinations = plans;
    request.files = rig.makeCard(count, maxSize);
    request.keepStructure = true;
    request.verify = verify;
    request.source = rig.cardSource(rig.backend());
    request.source.name = name;
    rig.setSources({request.source});
    runSync(rig.controller().start(request), std::chrono::minutes(3));
    return rig.controller().state()->progress->jobId;
}

// <build>/screenshots/<area>/<name>-<light|dark>.png; the window is left dark.
inline void shootBoth(AppWindow &window, const QString &area, const QString &name, int leastColours) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        window.setBrightness(b);
        window.settle(800);
        const QImage picture =
            window.shoot(area, name + (b == Brightness::light ? QStringLiteral("-light") : QStringLiteral("-dark")));
        EXPECT_GT(sampledColours(picture), leastColours) << name.toStdString();
    }
}

} // namespace mv::test
