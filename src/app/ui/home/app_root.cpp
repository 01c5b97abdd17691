#include "app/ui/home/app_root.h"

#include <QLabel>
#include <QVBoxLayout>

namespace mv {

AppRoot::AppRoot(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AppRoot"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x0A, 0x0D, 0x13));
    pal.setColor(QPalette::WindowText, QColor(0xE8, 0xEC, 0xF2));
    setPalette(pal);

    auto *title = new QLabel(QStringLiteral("Murnavelle"), this);
    title->setTextFormat(Qt::PlainText);
    QFont f = title->font();
    f.setPointSizeF(28);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(title);
    layout->addStretch();
}

} // namespace mv
