#pragma once

namespace mv::test {

// On a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) a test program writes the
// running test, the crashing thread and its stack to stderr before it dies, so a
// crash seen once in CI can be read from the log. Sanitizer builds keep their own
// reports: there it does nothing.
void installCrashTrace();

} // namespace mv::test
