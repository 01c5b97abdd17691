#pragma once

#include "app/ui/widgets/asset_thumb.h"

#include <QColor>
#include <QStringList>
#include <QTimer>

namespace mv::test {

// Answers every thumbnail with a flat colour from the id, on the next turn of the loop.
class FlatSource : public ThumbnailSource {
public:
    struct Ticket : ThumbnailRequest {
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &id, int size,
                                                       std::function<void(QImage)> done) override {
        auto ticket = std::make_shared<Ticket>();
        ++requests;
        asked.append(id);
        QTimer::singleShot(0, [ticket, id, size, done] {
            if (ticket->cancelled)
                return;
            QImage image(size, size, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(static_cast<int>(qHash(id) % 360), 120, 200));
            done(image);
        });
        return ticket;
    }
    int requests = 0;
    QStringList asked; // in the order asked
};

} // namespace mv::test
