#pragma once

#include "app/ui/widgets/kit.h"

class QPushButton;

namespace mv {

// The card over the album list while photo access is limited; "Manage" widens the choice.
class LimitedAccessBanner : public AppCard {
    Q_OBJECT
public:
    explicit LimitedAccessBanner(std::function<void()> onManage, QWidget *parent = nullptr);
    QPushButton *manageButton() const { return m_manage; }

private:
    LimitedAccessBanner(QWidget *content, QPushButton *manage, QWidget *parent);
    QPushButton *m_manage;
};

} // namespace mv
