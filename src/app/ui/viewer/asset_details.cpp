/*
 * Turns one asset into label and value rows, then lays those rows out as the content of a details
 * sheet. assetDetailRows does the choosing and formatting and builds no widgets; the AssetDetails
 * constructor stores its result and makes one grid line per row. The asset is read only during
 * construction, so a later change to it does not reach the view.
 */
#include "app/ui/viewer/asset_details.h"

#include "app/core/format.h"
#include "app/state/albums/album_pager.h"
#include "app/ui/widgets/kit.h"

#include <QDateTime>
#include <QGridLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace mv {
namespace {

// A one-pixel line in the divider colour.
class DetailsDivider : public PaintedView {
public:
    DetailsDivider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The colour is looked up on each paint rather than stored with the widget.
        p.fillRect(rect(), argb(colors().divider));
    }
};

} // namespace

QList<DetailRow> assetDetailRows(const photolib::Asset &asset, qint64 originalSize)
{
    QList<DetailRow> rows;
    const QDateTime taken = takenAt(asset);
    rows.append({QStringLiteral("Taken"), taken.toString(QStringLiteral("dd/MM/yyyy \u00B7 HH:mm:ss"))});
    // Upright: the library stores the sides before orientation.
    rows.append({QStringLiteral("Dimensions"),
                 QStringLiteral("%1 \u00D7 %2").arg(asset.displayWidth()).arg(asset.displayHeight())});
    rows.append({QStringLiteral("Type"), asset.isVideo() ? QStringLiteral("Video") : QStringLiteral("Photo")});
    if (asset.isVideo())
        rows.append({QStringLiteral("Duration"), formatDuration(std::chrono::microseconds(asset.durationUs))});
    // Zero stands for an unknown size, so the row is left out instead of reading as an empty file.
    if (originalSize > 0)
        rows.append({QStringLiteral("Size"), formatBytes(originalSize)});
    if (!asset.mimeType.isEmpty())
        rows.append({QStringLiteral("Format"), asset.mimeType});
    // Fixed notation with five decimals keeps small values out of exponent form: 51.5 is shown as
    // 51.50000.
    if (asset.location && asset.location->latitude != 0)
        rows.append({QStringLiteral("Location"), QStringLiteral("%1, %2")
                                                     .arg(asset.location->latitude, 0, 'f', 5)
                                                     .arg(asset.location->longitude, 0, 'f', 5)});
    if (asset.isLive())
        rows.append({QStringLiteral("Live Photo"), QStringLiteral("Yes")});
    return rows;
}

AssetDetails::AssetDetails(const photolib::Asset &asset, qint64 originalSize, QWidget *parent)
    : PaintedView(parent), m_title(asset.title.isEmpty() ? asset.id : asset.title),
      m_rows(assetDetailRows(asset, originalSize))
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(20, 0, 20, 20);
    col->setSpacing(0);
    col->addWidget(new TextLabel(QStringLiteral("File"), AppText::label, &AppPalette::muted));
    col->addSpacing(4);
    auto *title = new TextLabel(m_title, AppText::title.withSize(17).withWeight(700));
    title->setMaxLines(2);
    col->addWidget(title);
    col->addSpacing(12);
    col->addWidget(new DetailsDivider);
    col->addSpacing(6);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(12);
    // The column minimum and the fixed label width are the same 104, and the grid has no
    // horizontal spacing, so the values line up 104 pixels in; column 1 takes the remaining width.
    grid->setColumnMinimumWidth(0, 104);
    grid->setColumnStretch(1, 1);
    for (int i = 0; i < m_rows.size(); ++i) {
        auto *label = new TextLabel(m_rows[i].label, AppText::label, &AppPalette::muted);
        label->setFixedWidth(104);
        grid->addWidget(label, i, 0);
        grid->addWidget(new MonoValue(m_rows[i].value, std::nullopt, 12), i, 1);
    }
    col->addLayout(grid);
}

} // namespace mv
