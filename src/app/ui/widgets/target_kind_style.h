#pragma once

// The look every destination screen gives a kind: its colour in each brightness
// and its short code. The colours follow only the brightness, never the look.

#include "app/core/theme.h"
#include "app/data/models/transfer_target.h"

namespace mv {

Argb targetKindColor(TargetKind kind, Brightness brightness);
// "DEVICE", "COMPUTER", "FTP", "SFTP", "WEBDAV", "S3", "DROPBOX", "DRIVE", "LOCAL".
QString targetKindCode(TargetKind kind);

} // namespace mv
