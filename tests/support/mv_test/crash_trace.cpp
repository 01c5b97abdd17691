/*
 * Makes a crashing test program name the test, thread and stack on stderr. A test listener keeps
 * the current name in a fixed buffer, and the signal handler writes it out with plain write()
 * calls, then hands the signal to its default action so the process still dies by it. With the
 * address or thread sanitizer macro defined, nothing is installed.
 */
#include "mv_test/crash_trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_TEST_SANITIZED 1
#endif

namespace mv::test {

namespace {

// Written by the main thread between tests, read by the handler: a fixed buffer,
// nothing allocated when it matters.
char g_testName[512] = "(between tests)";

void put(const char *text) {
    const size_t length = std::strlen(text);
    // write() may take only part of the text, so the rest is sent again; an error ends the
    // attempt.
    for (size_t written = 0; written < length;) {
        const ssize_t w = ::write(STDERR_FILENO, text + written, length - written);
        if (w <= 0)
            return;
        written += size_t(w);
    }
}

void putNumber(long value) {
    char digits[24];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    const bool negative = value < 0;
    // Negating as unsigned keeps the lowest long from overflowing. Digits then fill the buffer
    // from the end: -42 stores 2, then 4, then the sign.
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--at] = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && at > 1);
    if (negative)
        digits[--at] = '-';
    put(digits + at);
}

void onCrash(int signal, siginfo_t *info, void *) {
    put("\n*** crash: ");
    put(strsignal(signal));
    put(" in ");
    put(g_testName);
    put(", thread ");
    putNumber(long(::syscall(SYS_gettid)));
    put(" (process ");
    putNumber(long(::getpid()));
    put(")");
    if (signal == SIGSEGV || signal == SIGBUS) {
        put(", address 0x");
        char hex[17];
        auto address = reinterpret_cast<unsigned long>(info->si_addr);
        // Low nibble first, from the right, so 0x1a2b prints as twelve zeros and 1a2b.
        for (int i = 15; i >= 0; --i, address >>= 4)
            hex[i] = "0123456789abcdef"[address & 0xf];
        hex[16] = '\0';
        put(hex);
    }
    put("\n");
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    put("*** end of stack\n");
    // The default action follows: the test dies as it would have.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class TestNames : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override {
        std::snprintf(g_testName, sizeof g_testName, "%s.%s", test.test_suite_name(), test.name());
    }
    void OnTestEnd(const ::testing::TestInfo &test) override {
        std::snprintf(g_testName, sizeof g_testName, "(after %s.%s)", test.test_suite_name(), test.name());
    }
};

} // namespace

void installCrashTrace() {
#ifndef MV_TEST_SANITIZED
    // backtrace() loads libgcc on its first call; done now, not inside the handler.
    void *warm[1];
    ::backtrace(warm, 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestNames);
    struct sigaction action {};
    action.sa_sigaction = &onCrash;
    // SA_RESETHAND restores the default action on entry, so a second crash of the same kind inside
    // the handler does not loop. The signal stays blocked while the handler runs, so the one
    // raised at its end takes effect on return.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(signal, &action, nullptr);
#endif
}

} // namespace mv::test
