#pragma once

#include "app/ui/widgets/painted.h"
#include "photolib/photo_library.h"

#include <QPointer>

#include <memory>

namespace mv {

class BottomSheet;
class IconButton;
class ShareService;
class TextLabel;
class ViewerPager;

// A full-window viewer paging through a fixed list of assets, on black, under its own
// transparent bar (the navigator's is hidden): the position, "Details" and "Share".
// It changes nothing in the library.
class AssetViewerScreen : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        std::shared_ptr<photolib::PhotoLibrary> library;
        ShareService *share = nullptr; // the process's when none
    };
    AssetViewerScreen(std::shared_ptr<const photolib::AssetList> assets, qsizetype initialIndex, Deps deps,
                      QWidget *parent = nullptr);
    ~AssetViewerScreen() override;

    ViewerPager *pager() const { return m_pager; }
    QString positionText() const;
    QString ofText() const;
    IconButton *detailsButton() const { return m_details; }
    IconButton *shareButton() const { return m_share; }
    // The details sheet while it is open.
    BottomSheet *detailsSheet() const { return m_sheet; }

    void showDetails();
    void share();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QCoro::Task<> detailsTask(photolib::Asset asset);
    QCoro::Task<> shareTask(photolib::Asset asset);
    void refreshTitle();
    photolib::AssetPtr currentAsset() const;

    std::shared_ptr<const photolib::AssetList> m_assets;
    Deps m_deps;
    ViewerPager *m_pager;
    QWidget *m_bar;
    TextLabel *m_position;
    TextLabel *m_of;
    IconButton *m_details;
    IconButton *m_share;
    QPointer<BottomSheet> m_sheet;
};

} // namespace mv
