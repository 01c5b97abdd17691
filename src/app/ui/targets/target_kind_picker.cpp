/*
 * Builds a bottom sheet with one row for each entry of kPickableKinds and turns a tap into the
 * coroutine's answer. A row's action finishes the sheet with the kind cast to int inside a
 * QVariant, and the coroutine, which waits on the sheet's result, casts it back. The rows are made
 * before the sheet exists, so both sides share a pointer that is filled in once the sheet is open.
 */
#include "app/ui/targets/target_kind_picker.h"

#include "app/ui/targets/target_icon.h"
#include "app/ui/widgets/stock.h"

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mv {

namespace {

// Scrolls when the window is short, but asks for its whole content, so the sheet
// sizes itself to the rows.
class SheetScroll : public QScrollArea {
public:
    explicit SheetScroll(QWidget *content)
    {
        setWidget(content);
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // setWidget turns on the content's background fill, so it is turned off after that call;
        // otherwise the scroll area would cover the sheet's own background.
        viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
    }
    QSize sizeHint() const override { return widget()->sizeHint(); }
};

QWidget *pickerContent(const std::function<void(TargetKind)> &pick)
{
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 16);
    col->setSpacing(0);
    auto *head = new QVBoxLayout;
    head->setContentsMargins(20, 0, 20, 12);
    head->setSpacing(4);
    auto *eyebrow = new MonoLabel(QStringLiteral("New route"));
    eyebrow->strong(true).role(&AppPalette::muted);
    head->addWidget(eyebrow);
    head->addWidget(new TextLabel(QStringLiteral("Destination type"), AppText::title));
    col->addLayout(head);
    for (TargetKind kind : kPickableKinds) {
        auto *row = new AppRow(new TargetIcon(kind, 42), label(kind), description(kind), new KindCode(kind),
                               new RowChevron, [pick, kind] { pick(kind); });
        row->setObjectName(QStringLiteral("kind:") + toName(kind));
        col->addWidget(row);
    }
    return new SheetScroll(body);
}

} // namespace

QCoro::Task<std::optional<TargetKind>> showTargetKindPicker(QWidget *over)
{
    // The rows are made before the sheet that holds them, so they reach it through this.
    auto sheet = std::make_shared<QPointer<BottomSheet>>();
    auto pick = [sheet](TargetKind kind) {
        // The pointer is null once the sheet is destroyed, and a second tap while the sheet is
        // closing finds it finished, so the first answer stands.
        if (*sheet && !(*sheet)->finished())
            (*sheet)->finish(QVariant(static_cast<int>(kind)));
    };
    *sheet = BottomSheet::open(over, pickerContent(pick), false);
    QCoro::Task<std::optional<QVariant>> waiting = (*sheet)->result();
    const std::optional<QVariant> answer = co_await std::move(waiting);
    if (!answer)
        co_return std::nullopt;
    co_return static_cast<TargetKind>(answer->toInt());
}

} // namespace mv
