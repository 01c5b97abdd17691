#pragma once

#include "engine/value.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace mv {

class MacSystem;

// A preview the host makes: its JPEG bytes, none when the host answers an error or
// no bytes; a host without the handler throws NotImplementedError.
QCoro::Task<std::optional<QByteArray>> hostThumbnail(MacSystem &system, QString method, Value arguments);

} // namespace mv
