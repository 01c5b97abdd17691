// BLAKE3 throughput against b3sum on the same 1 GiB random file in the page cache,
// best of 7 runs each, ours and b3sum's taking turns so that the machine's other
// load falls on both alike:
//   (a) streaming update in 1 MiB reads on one thread vs b3sum --num-threads 1 --no-mmap
//       (bar: ratio >= 1.0);
//   (b) whole-file hashing with option 1 vs b3sum with its defaults (bar: ratio >= 0.7).
// Also prints (a)'s reads and hashing apart, option 0 and the portable path. Exits 1 when a bar is missed or a
// digest differs from b3sum's.

#include "blake3/blake3.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace b3 = mv::blake3;

namespace {

constexpr std::uint64_t kFileLen = std::uint64_t(1) << 30;
constexpr std::size_t kReadLen = 1 << 20;
constexpr int kRuns = 7;

std::string hex(const std::uint8_t *bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// Runs b3sum with `args` and the file; answers the first word it prints, or "".
std::string runB3sum(const std::vector<std::string> &args, const std::string &path) {
    std::vector<std::string> all = {"b3sum"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--no-names");
    all.push_back(path);
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    const int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        std::fprintf(stderr, "cannot run b3sum (package b3sum): %s\n", std::strerror(rc));
        return {};
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return out.substr(0, out.find_first_of(" \n"));
}

double secondsOf(const std::function<std::string()> &run, std::string &digest) {
    const auto start = std::chrono::steady_clock::now();
    digest = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best wall times of kRuns calls of each, the two taking turns; the digests keep
// the last answers.
std::pair<double, double> bestOfPair(const std::function<std::string()> &ours, std::string &ourDigest,
                                     const std::function<std::string()> &theirs, std::string &theirDigest) {
    double bestOurs = 1e30, bestTheirs = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        bestTheirs = std::min(bestTheirs, secondsOf(theirs, theirDigest));
        bestOurs = std::min(bestOurs, secondsOf(ours, ourDigest));
    }
    return {bestOurs, bestTheirs};
}

// Best wall time of kRuns calls.
double bestOf(const std::function<std::string()> &run, std::string &digest) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i)
        best = std::min(best, secondsOf(run, digest));
    return best;
}

std::string streamFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadLen]);
    b3::Hasher hasher;
    ssize_t n;
    while ((n = ::read(fd, buf.get(), kReadLen)) > 0)
        hasher.update(buf.get(), std::size_t(n));
    ::close(fd);
    std::uint8_t out[b3::kOutLen];
    hasher.finalize(out);
    return hex(out, sizeof out);
}

// The reads of (a) without the hashing.
std::string readOnly(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadLen]);
    std::uint64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.get(), kReadLen)) > 0)
        total += std::uint64_t(n);
    ::close(fd);
    return std::to_string(total);
}

// The hashing of (a) without the reads: as many bytes, updated 1 MiB at a time from
// one buffer that stays in cache.
std::string hashOnly() {
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadLen]);
    std::memset(buf.get(), 0x5a, kReadLen);
    b3::Hasher hasher;
    for (std::uint64_t done = 0; done < kFileLen; done += kReadLen)
        hasher.update(buf.get(), kReadLen);
    std::uint8_t out[b3::kOutLen];
    hasher.finalize(out);
    return hex(out, sizeof out);
}

std::string hashWholeFile(const std::string &path, int option) {
    std::uint8_t out[b3::kOutLen];
    std::int64_t size = 0;
    if (b3::hashFile(path.c_str(), out, &size, option) != 0)
        return {};
    return hex(out, sizeof out);
}

bool writeRandomFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::mt19937_64 rng(20191227);
    std::vector<std::uint64_t> piece(kReadLen / 8);
    for (std::uint64_t done = 0; done < kFileLen; done += kReadLen) {
        for (auto &w : piece)
            w = rng();
        if (::write(fd, piece.data(), kReadLen) != ssize_t(kReadLen)) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

double gbps(double seconds) { return double(kFileLen) / seconds / 1e9; }

} // namespace

int main() {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/blake3_bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = dir + "/input";
    int status = 0;
    if (!writeRandomFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        status = 1;
    } else {
        std::printf("1 GiB random file, best of %d; SIMD path %s, %u pool threads\n", kRuns,
                    b3::simdPathName(b3::bestSimdPath()), b3::hashPoolThreads());
        // Warm the page cache and learn the answer.
        const std::string expected = runB3sum({}, path);
        if (expected.empty()) {
            std::fprintf(stderr, "b3sum failed\n");
            status = 1;
        } else {
            auto check = [&](const char *what, const std::string &digest) {
                if (digest != expected) {
                    std::printf("!! %s digest %s differs from b3sum's %s\n", what, digest.c_str(), expected.c_str());
                    status = 1;
                }
            };
            std::string digest, theirDigest;
            const auto [ourStream, refOne] = bestOfPair(
                [&] { return streamFile(path); }, digest,
                [&] { return runB3sum({"--num-threads", "1", "--no-mmap"}, path); }, theirDigest);
            check("streaming", digest);
            check("b3sum one thread", theirDigest);
            const auto [ourOption1, refDefault] = bestOfPair([&] { return hashWholeFile(path, 1); }, digest,
                                                             [&] { return runB3sum({}, path); }, theirDigest);
            check("option 1", digest);
            check("b3sum", theirDigest);
            const double readsAlone = bestOf([&] { return readOnly(path); }, digest);
            const double hashAlone = bestOf([&] { return hashOnly(); }, digest);
            const double ourOption0 = bestOf([&] { return hashWholeFile(path, 0); }, digest);
            check("option 0", digest);
            b3::forceSimdPath(b3::SimdPath::Portable);
            const double ourPortable = bestOf([&] { return streamFile(path); }, digest);
            check("portable", digest);
            b3::forceSimdPath(b3::bestSimdPath());

            // A b3sum run whose digest was not the file's did not do the work timed:
            // no ratio is made of it.
            if (status != 0) {
                std::printf("no ratios: a digest differs from b3sum's (above)\n");
                ::unlink(path.c_str());
                ::rmdir(dir.c_str());
                return status;
            }
            const double ratioA = gbps(ourStream) / gbps(refOne);
            const double ratioB = gbps(ourOption1) / gbps(refDefault);
            std::printf("    (a) split: 1 MiB reads alone %.3f s, hashing alone (cached buffer) %.3f s; streaming "
                        "%.3f s, b3sum %.3f s\n",
                        readsAlone, hashAlone, ourStream, refOne);
            std::printf("    hash_file option 0 (one thread):    %6.2f GB/s\n", gbps(ourOption0));
            std::printf("    streaming, portable path:           %6.2f GB/s\n", gbps(ourPortable));
            // The bars, last.
            std::printf("(a) streaming, 1 MiB reads, one thread: %6.2f GB/s   b3sum --num-threads 1 --no-mmap: "
                        "%6.2f GB/s   ratio %.2f (bar >= 1.00) %s\n",
                        gbps(ourStream), gbps(refOne), ratioA, ratioA >= 1.0 ? "ok" : "MISSED");
            std::printf("(b) hash_file option 1:                 %6.2f GB/s   b3sum (defaults):                "
                        "%6.2f GB/s   ratio %.2f (bar >= 0.70) %s\n",
                        gbps(ourOption1), gbps(refDefault), ratioB, ratioB >= 0.7 ? "ok" : "MISSED");
            if (ratioA < 1.0 || ratioB < 0.7)
                status = 1;
        }
    }
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return status;
}
