#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

namespace mv::host::volumes {

// Runs a system tool with an argument list, never through a shell. The seam through
// which tests see what would be run.
class ToolRunner {
public:
    struct Outcome {
        bool started = false;
        int exitCode = -1;
        QString errorText; // what the tool wrote to stderr, trimmed
    };
    virtual ~ToolRunner() = default;
    virtual QCoro::Task<Outcome> run(QString program, QStringList arguments) = 0;
};

// Runs tools as child processes, waiting without blocking the event loop.
std::shared_ptr<ToolRunner> processToolRunner();

} // namespace mv::host::volumes
