#pragma once

#include "app/ui/widgets/painted.h"

namespace mv {

class IconButton;
class TextLabel;

// Over the content of every tab after a failed start-up: "Start-up did not finish:
// <error>" on one line, cut with an ellipsis and whole in its tooltip, until closed.
class StartupBanner : public PaintedView {
    Q_OBJECT
public:
    explicit StartupBanner(const QString &error, QWidget *parent = nullptr);
    QString text() const;
    IconButton *closeButton() const { return m_close; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void closed();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TextLabel *m_text;
    IconButton *m_close;
};

} // namespace mv
