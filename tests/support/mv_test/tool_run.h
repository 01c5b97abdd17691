#pragma once

// Outside programs run by tests and benches as oracles (sqlite3, ss, md5sum, python3 …).
// What such a program printed counts only when it ran to its end: a program that did
// not start, hung or crashed prints nothing, and nothing must never pass for an
// answer. Plain Qt and POSIX, so that benches (which cannot link the test support)
// use it too.
//
// The program is started with a plain fork followed at once by exec, not QProcess:
// some of the tests that use it also run under the thread sanitizer, which does not
// follow QProcess's raw clone and then reports races that are not there (see
// child_run.h).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mv::test {

struct ToolRun {
    int exitCode = -1;  // valid when `error` is empty
    QByteArray out;     // standard output
    QByteArray err;     // standard error
    QString error;      // why it did not run to its end; empty when it did
    bool ok() const { return error.isEmpty() && exitCode == 0; }
    // What went wrong, for a failure message.
    QString why(const QString &program) const {
        if (!error.isEmpty())
            return error;
        return QStringLiteral("%1 failed (exit status %2): %3")
            .arg(program)
            .arg(exitCode)
            .arg(QString::fromLocal8Bit(err).trimmed().left(2000));
    }
};

namespace detail {

inline void closeFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace detail

// Runs `program` (looked up in PATH) with `args` in `workDir` (when given), `input` on
// its standard input. One that has not ended after `timeoutMs` is killed, with every
// process it started, and the run fails.
inline ToolRun runTool(const QString &program, const QStringList &args, const QByteArray &input = {},
                       const QString &workDir = {}, int timeoutMs = 600000) {
    ToolRun run;
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> strings;
    strings.push_back(program.toStdString());
    for (const QString &a : args)
        strings.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string dir = workDir.toStdString();

    // in, out, err, and one that tells the parent why exec failed (closed by a good exec).
    int fds[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    for (auto &p : fds) {
        if (::pipe2(p, O_CLOEXEC) != 0) {
            run.error = QStringLiteral("%1 did not start: %2").arg(program, QString::fromLocal8Bit(std::strerror(errno)));
            for (auto &q : fds) {
                detail::closeFd(q[0]);
                detail::closeFd(q[1]);
            }
            return run;
        }
    }
    int &inWrite = fds[0][1];
    int &outRead = fds[1][0];
    int &errRead = fds[2][0];
    int &execRead = fds[3][0];

    // Writing to a program that ended without reading its input must not end us.
    struct sigaction pipeAction {};
    if (::sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that a hung run is ended whole; gone with the test.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL); // the program gets the signals it would anywhere else
        ::dup2(fds[0][0], 0);
        ::dup2(fds[1][1], 1);
        ::dup2(fds[2][1], 2);
        int why = 0;
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            why = errno;
        else {
            ::execvp(argv[0], argv.data());
            why = errno;
        }
        [[maybe_unused]] const ssize_t told = ::write(fds[3][1], &why, sizeof why);
        ::_exit(127);
    }
    // The child's ends: the read end of its input, the write ends of the others.
    detail::closeFd(fds[0][0]);
    for (int i = 1; i < 4; ++i)
        detail::closeFd(fds[i][1]);
    if (pid < 0) {
        run.error = QStringLiteral("%1 did not start: %2").arg(program, QString::fromLocal8Bit(std::strerror(errno)));
        for (auto &p : fds) {
            detail::closeFd(p[0]);
            detail::closeFd(p[1]);
        }
        return run;
    }

    int execError = 0;
    ssize_t got;
    do
        got = ::read(execRead, &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    detail::closeFd(execRead);
    if (got == ssize_t(sizeof execError)) {
        ::waitpid(pid, nullptr, 0);
        detail::closeFd(inWrite);
        detail::closeFd(outRead);
        detail::closeFd(errRead);
        run.error = QStringLiteral("%1 did not start: %2").arg(program, QString::fromLocal8Bit(std::strerror(execError)));
        return run;
    }

    if (input.isEmpty())
        detail::closeFd(inWrite);
    else
        ::fcntl(inWrite, F_SETFL, ::fcntl(inWrite, F_GETFL) | O_NONBLOCK);
    qsizetype written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool ended = false;
    bool late = false;
    bool lost = false;
    char buf[65536];
    while (outRead >= 0 || errRead >= 0 || !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        if (!ended) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            ended = w == pid;
            if (w < 0 && errno != EINTR) {
                lost = true;
                break;
            }
        }
        pollfd p[3] = {{inWrite, POLLOUT, 0}, {outRead, POLLIN, 0}, {errRead, POLLIN, 0}};
        // Once the program has ended, only what it left in the pipes is read: a process
        // it left behind that holds them open does not hold the run.
        const int ready = ::poll(p, 3, ended ? 0 : int(std::min<long long>(left, 50)));
        if (ready < 0 && errno != EINTR) {
            lost = !ended;
            break;
        }
        if (ready <= 0) {
            if (ended)
                break;
            continue;
        }
        if (inWrite >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(inWrite, input.constData() + written, std::size_t(input.size() - written));
            if (n > 0)
                written += n;
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size())
                detail::closeFd(inWrite);
        }
        for (int i = 1; i <= 2; ++i) {
            int &fd = i == 1 ? outRead : errRead;
            if (fd < 0 || !(p[i].revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                (i == 1 ? run.out : run.err).append(buf, n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                detail::closeFd(fd);
        }
    }
    detail::closeFd(inWrite);
    detail::closeFd(outRead);
    detail::closeFd(errRead);
    if (late || lost) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        run.error = late ? QStringLiteral("%1 did not finish within %2 s").arg(program).arg(timeoutMs / 1000.0)
                         : QStringLiteral("%1 could not be waited for").arg(program);
        return run;
    }
    if (!WIFEXITED(status)) {
        run.error = QStringLiteral("%1 crashed (signal %2): %3")
                        .arg(program)
                        .arg(WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                        .arg(QString::fromLocal8Bit(run.err).trimmed().left(2000));
        return run;
    }
    run.exitCode = WEXITSTATUS(status);
    return run;
}

} // namespace mv::test
