/*
 * Holds one table with the dark colour, light colour and short code of each target kind. Both
 * public functions look the kind up there, so its colour and code are edited in one place.
 */
#include "app/ui/widgets/target_kind_style.h"

namespace mv {

namespace {
struct KindStyle {
    Argb dark, light;
    const char *code;
};

KindStyle styleOf(TargetKind kind)
{
    switch (kind) {
    case TargetKind::peer: return {0xFF8B87FF, 0xFF5B55D6, "DEVICE"};
    case TargetKind::computer: return {0xFF9DB0C4, 0xFF4A5B6D, "COMPUTER"};
    case TargetKind::ftp: return {0xFFC3A183, 0xFF8A6A4B, "FTP"};
    case TargetKind::sftp: return {0xFF93A7B3, 0xFF4E6572, "SFTP"};
    case TargetKind::webdav: return {0xFF6BADF0, 0xFF1B6FC4, "WEBDAV"};
    case TargetKind::s3: return {0xFFF0B274, 0xFFB2711C, "S3"};
    case TargetKind::dropbox: return {0xFF6E9DFF, 0xFF1A5DE0, "DROPBOX"};
    case TargetKind::drive: return {0xFF7FC08E, 0xFF2E7D4A, "DRIVE"};
    // Shares the final return, which also answers for a value outside the enum; without a default,
    // compilers can warn about a kind left out.
    case TargetKind::localFolder: break;
    }
    return {0xFFC4B49C, 0xFF7A6A55, "LOCAL"};
}
} // namespace

Argb targetKindColor(TargetKind kind, Brightness brightness)
{
    const KindStyle s = styleOf(kind);
    return brightness == Brightness::dark ? s.dark : s.light;
}

QString targetKindCode(TargetKind kind) { return QString::fromLatin1(styleOf(kind).code); }

} // namespace mv
