#pragma once

// The icon tile of a destination kind, tinted with the kind's colour for the
// brightness in force where it is shown.

#include "app/data/models/transfer_target.h"
#include "app/ui/widgets/kit.h"

#include <QPaintEvent>

namespace mv {

AppIcon targetKindIcon(TargetKind kind);

class TargetIcon : public IconTile {
    Q_OBJECT
public:
    TargetIcon(TargetKind kind, double size, QWidget *parent = nullptr);
    TargetKind kind() const { return m_kind; }
    // Read at paint time, so a change of brightness recolours it and a change of look does not.
    std::optional<Argb> currentTint() const override;

private:
    TargetKind m_kind;
};

// The kind's short code in the kind's colour, small and strong.
class KindCode : public MonoLabel {
    Q_OBJECT
public:
    explicit KindCode(TargetKind kind, QWidget *parent = nullptr);
    Argb shownColor() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TargetKind m_kind;
};

// The kind's colour where `widget` is shown (dark when nothing themes it).
Argb targetKindColorAt(TargetKind kind, const QWidget *widget);

} // namespace mv
