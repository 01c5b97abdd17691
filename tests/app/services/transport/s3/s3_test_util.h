#pragma once

// What the S3 tests share: the log lines of the destination, and readable failure
// messages for the values they compare.

#include "app/core/log.h"
#include "app/data/models/enum_names.h"
#include "app/services/transport/verify.h"

#include "../../server/qt_printers.h"

#include <QString>
#include <QStringList>

#include <ostream>

namespace mv {

inline void PrintTo(const VerifyResult &result, std::ostream *out) {
    *out << "{ok " << result.ok << ", " << toName(result.method).toStdString() << ", "
         << result.detail.value_or(QStringLiteral("<none>")).toStdString() << "}";
}

namespace test {

// The messages logged under `tag` since the log was last cleared, oldest first.
inline QStringList logged(const QString &tag) {
    QStringList out;
    for (const LogEntry &entry : Log::instance().entries()) {
        if (entry.tag == tag)
            out.prepend(entry.message);
    }
    return out;
}

} // namespace test
} // namespace mv
