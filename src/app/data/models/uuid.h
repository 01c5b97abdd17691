#pragma once

#include <QString>

namespace mv {

// A new UUID version 4, lower-case hex with hyphens.
QString newUuid();

} // namespace mv
