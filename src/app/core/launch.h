#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace mv {

// Starts a coroutine that nobody awaits (a timer, a button, a rule firing). Every
// exception it lets escape is caught and logged under `tag`; none ends the process.
void launch(QCoro::Task<> task, const QString &tag = QStringLiteral("app"));

} // namespace mv
