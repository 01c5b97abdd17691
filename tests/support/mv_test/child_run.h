#pragma once

// Programs started by tests that also run under the thread sanitizer. QProcess starts
// its children with a raw clone the sanitizer does not intercept; from then on the
// sanitizer loses the starting thread's locks and reports races that are not there.
// A plain fork (which it intercepts) followed at once by exec keeps its books right.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

struct ChildRun {
    int status = -1; // exit status; -1 when it did not end within the limit or was killed
    QByteArray out;  // standard output
};

// Runs a program to its end with `input` on its standard input, reading its standard
// output; killed after `limit`.
inline ChildRun runChild(const QString &program, const QStringList &args, const QByteArray &input = {},
                         std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    ChildRun run;
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return run;
    }
    const pid_t pid = startChild(program, args, {}, in[0], out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return run;
    }
    // Input is small here (a script of a few lines): written whole, then closed.
    ::signal(SIGPIPE, SIG_IGN);
    qsizetype written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in[1], input.constData() + written, std::size_t(input.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    ::close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, int(std::min<long long>(left.count(), 1000))) < 0)
            break;
        if (p.revents == 0)
            continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        run.out.append(buf, n);
    }
    ::close(out[0]);
    run.status = waitChild(pid, std::chrono::seconds(1));
    if (run.status < 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return run;
}

} // namespace mv::test
