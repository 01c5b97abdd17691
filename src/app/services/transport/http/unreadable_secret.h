#pragma once

#include <QString>

namespace mv {

// What connect and test answer for a destination whose password the keyring could
// not give: sending an empty one in its place would log in as someone else, or fail
// with a misleading message.
inline QString unreadableSecretMessage() {
    return QStringLiteral("The password could not be read from the keyring");
}

} // namespace mv
