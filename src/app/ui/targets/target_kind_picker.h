#pragma once

// The sheet from which the destination editor picks a kind. Google Drive is never
// offered: its sign-in is not part of this build.

#include "app/data/models/transfer_target.h"

#include <QCoro/QCoroTask>

#include <array>
#include <optional>

class QWidget;

namespace mv {

// The kinds the picker offers, in their order.
inline constexpr std::array<TargetKind, 8> kPickableKinds{TargetKind::peer,   TargetKind::computer, TargetKind::ftp,
                                                          TargetKind::sftp,   TargetKind::webdav,   TargetKind::s3,
                                                          TargetKind::dropbox, TargetKind::localFolder};

// Opens the sheet over `over`'s window; answers the tapped kind, or none when the
// sheet is closed any other way (scrim, Escape). Each row is named "kind:<name>".
QCoro::Task<std::optional<TargetKind>> showTargetKindPicker(QWidget *over);

} // namespace mv
