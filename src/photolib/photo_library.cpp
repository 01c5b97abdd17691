#include "photolib/photo_library.h"

namespace mv::photolib {

QString permissionStateName(PermissionState state) {
    switch (state) {
    case PermissionState::notDetermined:
        return QStringLiteral("notDetermined");
    case PermissionState::restricted:
        return QStringLiteral("restricted");
    case PermissionState::denied:
        return QStringLiteral("denied");
    case PermissionState::authorized:
        return QStringLiteral("authorized");
    case PermissionState::limited:
        return QStringLiteral("limited");
    }
    return QStringLiteral("notDetermined");
}

} // namespace mv::photolib
