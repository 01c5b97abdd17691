/*
 * Makes random ids; WithoutBraces drops the braces Qt adds by default.
 */
#include "app/data/models/uuid.h"

#include <QUuid>

namespace mv {

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace mv
