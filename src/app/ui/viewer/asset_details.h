#pragma once

#include "app/ui/widgets/painted.h"
#include "photolib/asset.h"

namespace mv {

struct DetailRow {
    QString label, value;
    friend bool operator==(const DetailRow &, const DetailRow &) = default;
};

// The facts the details sheet lists for an asset, each only when it applies;
// `originalSize` is the original file's size (0 without one).
QList<DetailRow> assetDetailRows(const photolib::Asset &asset, qint64 originalSize);

// The details sheet's content: "File", the file name (the id when it has none), and
// the fact rows.
class AssetDetails : public PaintedView {
    Q_OBJECT
public:
    AssetDetails(const photolib::Asset &asset, qint64 originalSize, QWidget *parent = nullptr);
    QString fileTitle() const { return m_title; }
    const QList<DetailRow> &rows() const { return m_rows; }

private:
    QString m_title;
    QList<DetailRow> m_rows;
};

} // namespace mv
