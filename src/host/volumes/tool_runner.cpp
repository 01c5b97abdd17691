/*
 * Runs a program as a child process inside a coroutine: start, wait for the end, then turn the
 * process's final state into an Outcome. A failed start returns early, with `started` false and
 * the exit code still -1.
 */
#include "host/volumes/tool_runner.h"

#include <QCoro/QCoroProcess>
#include <QProcess>

namespace mv::host::volumes {
namespace {

class ProcessToolRunner : public ToolRunner {
public:
    QCoro::Task<Outcome> run(QString program, QStringList arguments) override {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        // Only stderr stays piped, as errorText is read from it once the process has ended.
        process.setStandardOutputFile(QProcess::nullDevice());
        Outcome outcome;
        // An unmount waits for the device's write-back: no time limit.
        QCoro::Task<bool> starting = qCoro(process).start();
        const bool started = co_await std::move(starting);
        if (!started) {
            outcome.errorText = process.errorString();
            co_return outcome;
        }
        QCoro::Task<bool> finishing = qCoro(process).waitForFinished(-1);
        co_await std::move(finishing);
        outcome.started = true;
        // exitCode() is valid only after a normal exit, so a crashed tool reports -1.
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.errorText = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        co_return outcome;
    }
};

} // namespace

std::shared_ptr<ToolRunner> processToolRunner() { return std::make_shared<ProcessToolRunner>(); }

} // namespace mv::host::volumes
