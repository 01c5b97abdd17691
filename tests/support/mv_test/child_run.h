#pragma once

// Programs started by tests that also run under the thread sanitizer. QProcess starts
// its children with a raw clone the sanitizer does not intercept; from then on the
// sanitizer loses the starting thread's locks and reports races that are not there.
// A plain fork (which it intercepts) followed at once by exec keeps its books right.

#include <QString>
#include <QStringList>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mv::test {

struct ChildOptions {
    bool ownSession = false;      // a process group of its own, ended with its leader
    bool dieWithParent = false;   // SIGTERM should the test die first
    QString stdoutFile = {};      // its standard output goes here (else to a pipe, when read)
};

// Starts `program` (looked up in PATH) with `args`; its standard error is the test's.
// `stdinFd`/`stdoutFd`, when not -1, become its standard input and output (and are
// closed here). Answers the child's pid, or -1.
inline pid_t startChild(const QString &program, const QStringList &args, const ChildOptions &options = {},
                        int stdinFd = -1, int stdoutFd = -1) {
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> strings;
    strings.push_back(program.toStdString());
    for (const QString &a : args)
        strings.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int outFd = stdoutFd;
    if (!options.stdoutFile.isEmpty())
        outFd = ::open(options.stdoutFile.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (options.ownSession)
            ::setsid();
        if (options.dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
        }
        if (stdinFd >= 0)
            ::dup2(stdinFd, 0);
        if (outFd >= 0)
            ::dup2(outFd, 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (stdinFd >= 0)
        ::close(stdinFd);
    if (outFd >= 0)
        ::close(outFd);
    return pid;
}

// Waits up to `limit` for the child to end; its exit status, or -1 (still running,
// or ended by a signal).
inline int waitChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (got < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Outside programs whose output a test reads are run by runTool (tool_run.h), which
// starts them this same way.

} // namespace mv::test
