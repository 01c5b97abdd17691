/*
 * Shows a watched text beside a warning icon in a card, and takes itself out of view when there is
 * no text. The constructor builds the layout once. After that sync() alone sets both the label and
 * the visibility from the provider's state, so the two stay in step.
 */
#include "app/ui/widgets/module_notice.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace mv {
namespace {

constexpr char16_t kError = 0xe000;

} // namespace

ModuleNotice::ModuleNotice(ProviderContainer &container, const Provider<StateProvider<QString>> &notice,
                           QWidget *parent)
    : QWidget(parent), m_notice(container.watch(notice)),
      m_text(new TextLabel(QString(), AppText::body, &AppPalette::muted)) {
    setObjectName(QStringLiteral("moduleNotice"));
    m_text->setMaxLines(0);
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(new IconView(kError, 20, &AppPalette::warning), 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(16, 8, 16, 8);
    col->addWidget(new AppCard(box, QMargins(16, 14, 16, 14), {}, false, false));
    connect(m_notice.get(), &ProviderBase::changed, this, &ModuleNotice::sync);
    // The signal tells only of later changes, so the state already present is applied here.
    sync();
}

QString ModuleNotice::text() const { return m_notice->state(); }

void ModuleNotice::sync() {
    m_text->setText(m_notice->state());
    setVisible(!m_notice->state().isEmpty());
}

} // namespace mv
