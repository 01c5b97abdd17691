/*
 * Checks the codec that turns Values, method calls and reply envelopes into bytes and back. Three
 * kinds of evidence complement each other: round trips show that encode and decode agree, fixed
 * hex strings pin the bytes themselves, and damaged input must be refused with CodecError and not
 * with a crash or a huge allocation. The sample values made by roundTripCases serve both the round
 * trips and the damage test. The last test decodes in a forked child, because its memory limit
 * would otherwise stay on the whole test process.
 */
#include "engine/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mv;

namespace {

// Since 7 is odd, i * 7 + 3 runs through all 256 byte values before it repeats: 3, 10, 17 and so
// on, back at 3 for i = 256. Lost or shifted bytes therefore show up in the comparison.
QByteArray bytesOf(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(i * 7 + 3);
    return b;
}

struct RoundTripCase {
    const char *name;
    Value value;
};

// The string lengths sit on both sides of the points where the size prefix grows: up to 253 fits
// one byte, 254 to 65535 takes a marker and two bytes, and 65536 needs a marker and four.
std::vector<RoundTripCase> roundTripCases() {
    // Mixes empty containers, a null value and a map key that is a number, so keys can't be
    // assumed to be strings.
    ValueMap nested{{"list", ValueList{1, 2.5, "three", ValueList{}, ValueMap{}}},
                    {"inner", ValueMap{{"k", nullptr}, {Value(7), true}}}};
    return {
        {"null", Value()},
        {"true", true},
        {"false", false},
        {"int32 min", std::numeric_limits<std::int32_t>::min()},
        {"int32 max", std::numeric_limits<std::int32_t>::max()},
        {"int64 min", std::numeric_limits<std::int64_t>::min()},
        {"int64 max", std::numeric_limits<std::int64_t>::max()},
        {"double", 3.141592653589793},
        {"double -0", -0.0},
        {"double inf", std::numeric_limits<double>::infinity()},
        {"empty string", QString()},
        {"non-ASCII string", QStringLiteral("Grüße · 写真 · 📷")},
        {"string at 253 bytes", QString(253, QLatin1Char('a'))},
        {"string at 254 bytes", QString(254, QLatin1Char('a'))},
        {"string at 65535 bytes", QString(65535, QLatin1Char('b'))},
        {"string at 65536 bytes", QString(65536, QLatin1Char('c'))},
        {"empty bytes", QByteArray()},
        {"large bytes", bytesOf(1 << 20)},
        {"int32 list", std::vector<std::int32_t>{0, -1, std::numeric_limits<std::int32_t>::max()}},
        {"int64 list", std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 0, 1}},
        {"float64 list", std::vector<double>{0.5, -2.25, 1e300}},
        {"float32 list", std::vector<float>{0.5f, -2.25f}},
        {"empty list", ValueList{}},
        {"empty map", ValueMap{}},
        {"nested", Value(ValueList{nested, nested})},
        {"mixed list with alignment", ValueList{true, 1.5, "x", std::vector<std::int64_t>{5}, 2.5}},
    };
}

} // namespace

TEST(Codec, RoundTripsEveryValueType) {
    for (const auto &c : roundTripCases()) {
        SCOPED_TRACE(c.name);
        // decode refuses bytes left over at the end, so a successful round trip also shows that
        // encode wrote nothing extra.
        const QByteArray bytes = codec::encode(c.value);
        EXPECT_EQ(codec::decode(bytes), c.value) << c.value.debugString().left(200).toStdString();
    }
}

TEST(Codec, WireFormatOfKnownValues) {
    // Tag bytes, little-endian numbers, size prefixes and alignment as the peers expect.
    struct Case {
        const char *name;
        Value value;
        QByteArray hex;
    };
    // Padding counts from the start of the message. For 1.0, tag 06 is followed by 7 zero bytes so
    // that the number starts at offset 8; the int32 list has tag 09, count 01 and 2 zero bytes
    // before offset 4. A plain int64 gets no padding, and string sizes count UTF-8 bytes, so "hé"
    // has size 3.
    const Case cases[] = {
        {"null", Value(), "00"},
        {"int32", 1, "0301000000"},
        {"int64", std::int64_t(-2), "04feffffffffffffff"},
        {"string", "hé", "070368c3a9"},
        {"float64 aligned to 8", 1.0, "0600000000000000000000000000f03f"},
        {"list", ValueList{true, false}, "0c020102"},
        {"map", ValueMap{{"a", nullptr}}, "0d0107016100"},
        {"int32 list aligned to 4", std::vector<std::int32_t>{1}, "0901000001000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codec::encode(c.value).toHex(), c.hex);
    }
    // 254 + uint16 and 255 + uint32 size prefixes.
    EXPECT_EQ(codec::encode(QByteArray(300, 'x')).left(4).toHex(), "08fe2c01");
    // 300 is 0x012c, written 2c 01 after the marker fe; 70000 is 0x00011170, written 70 11 01 00
    // after the marker ff.
    EXPECT_EQ(codec::encode(QByteArray(70000, 'x')).left(6).toHex(), "08ff70110100");
}

TEST(Codec, MethodCallsAndEnvelopesRoundTrip) {
    const MethodCall call{QStringLiteral("camera.list"), ValueMap{{"id", "x"}}};
    const MethodCall back = codec::decodeMethodCall(codec::encodeMethodCall(call));
    EXPECT_EQ(back.method, call.method);
    EXPECT_EQ(back.arguments, call.arguments);

    MethodReply ok = codec::decodeEnvelope(codec::encodeSuccessEnvelope(42));
    EXPECT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.value, Value(42));

    MethodReply err = codec::decodeEnvelope(codec::encodeErrorEnvelope("busy", "Camera busy", ValueList{1}));
    ASSERT_TRUE(err.isError());
    EXPECT_EQ(err.code, "busy");
    EXPECT_EQ(err.message, "Camera busy");
    EXPECT_EQ(err.details, Value(ValueList{1}));

    // An empty reply is how "not implemented" travels, so here empty input has a meaning, while
    // decode refuses it as an error.
    EXPECT_TRUE(codec::decodeEnvelope(QByteArray()).isNotImplemented());
}

TEST(Codec, RefusesMalformedInput) {
    struct Case {
        const char *name;
        QByteArray hex;
    };
    // Sizes and counts that the message can't back up have to be caught before they are used.
    // "0710616263" announces 16 bytes and carries 3; "0cff00000010" claims 0x10000000, or
    // 268435456, elements with no bytes behind them; "0000" is a complete null with one byte too
    // many.
    const Case cases[] = {
        {"empty", ""},
        {"unknown tag", "63"},
        {"truncated int64", "04010203"},
        {"string longer than message", "0710616263"},
        {"uint32 size far beyond message", "08ffffffff7f00"},
        {"list count beyond message", "0cff00000010"},
        {"map count beyond message", "0dff00000010"},
        {"int64 list beyond message", "0aff00000010"},
        {"trailing bytes", "0000"},
        {"truncated size prefix", "07fe01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(codec::decode(QByteArray::fromHex(c.hex)), CodecError);
    }
    EXPECT_THROW(codec::decodeMethodCall(codec::encode(5)), CodecError);
    EXPECT_THROW(codec::decodeEnvelope(QByteArray::fromHex("07")), CodecError);
    EXPECT_THROW(codec::decodeEnvelope(QByteArray::fromHex("010300000000")), CodecError);
    // Deep nesting is refused instead of exhausting the stack.
    QByteArray deep(100000, char(12));
    // Writes the pair 12, 1 over and over: a list with one element that is itself a list, 50000
    // levels deep in 100000 bytes.
    for (int i = 0; i < deep.size(); i += 2)
        deep[i + 1] = 1;
    EXPECT_THROW(codec::decode(deep), CodecError);
}

TEST(Codec, RandomAndTruncatedBytesNeverCrash) {
    // New in each run, so the runs together cover more inputs; the trace below puts it into a
    // failure message so that the same inputs can be made again.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto samples = roundTripCases();
    int errors = 0;
    for (int i = 0; i < 4000; ++i) {
        QByteArray input;
        if (i % 2 == 0) {
            // A valid message cut short or with one byte changed.
            const auto &c = samples[rng() % samples.size()];
            // The wrapping list is never empty when encoded, so the remainders by input.size()
            // below don't divide by zero. The "tail" puts further data behind the sample, which a
            // damaged size can run into.
            input = codec::encode(ValueList{c.value, "tail"});
            // The 1 MiB sample is held to 64 KiB, which already cuts it short before the random
            // damage.
            if (input.size() > 1 << 16)
                input.truncate(1 << 16);
            if (rng() % 2)
                input.truncate(rng() % input.size());
            else
                input[rng() % input.size()] = char(rng());
        } else {
            input.resize(rng() % 64);
            // Mostly values from 0 to 15, where the tags used in this file lie, so the decoder
            // often gets past the first byte. About one byte in sixteen is 0xff, the marker for a
            // four-byte size.
            for (auto &b : input)
                b = char(rng() % 16 == 0 ? 0xff : rng() % 16);
        }
        // CodecError is the one exception accepted here; any other escapes and fails the test.
        try {
            (void)codec::decode(input);
            (void)codec::decodeEnvelope(input);
        } catch (const CodecError &) {
            ++errors;
        }
    }
    // Guards the test itself: with no refusals at all, the inputs would not have been damaged
    // enough to prove anything.
    EXPECT_GT(errors, 0);
}

// Lists nested to the deepest allowed level, each claiming the rest of a 1 MB
// message as its element count. Decoded in a child process under an address-space
// limit: reserving the claimed room anew at every level needs many gigabytes and
// ends in std::bad_alloc; the codec must answer with its own error.
TEST(Codec, NestedClaimsStayWithinAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space; no limit can be set";
#else
    const int total = 1 << 20;
    QByteArray message;
    for (int level = 0; level < codec::kMaxDepth; ++level) {
        // The 6 covers this level's own tag, marker and four-byte count. Level 0 claims 1048570
        // elements and level 1 claims 1048564, in each case exactly the bytes that follow, so a
        // check of count against remaining bytes lets them all through.
        const quint32 rest = quint32(total - message.size() - 6);
        message.append(char(12)); // list
        message.append(char(255));
        message.append(reinterpret_cast<const char *>(&rest), sizeof rest);
    }
    // A null takes one byte, so the innermost list gets all its elements and uses up the message.
    // The list around it then has one element and nothing left to read, which is where the codec
    // has to report its error.
    message.append(QByteArray(total - message.size(), '\0')); // nulls
    ASSERT_EQ(message.size(), total);

    // Exit codes from 10 upwards keep clear of the usual 0 and 1. The text of the last check
    // spells out these numbers, so both must change together.
    enum Outcome { codecError = 10, badAlloc, decoded, otherError, limitNotInEffect, noLimit };
    // The limit set below can't be raised again by an ordinary process, so it is put on a child
    // and dies with it.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit on each path: a normal return would carry on with the
    // remaining tests in a second process, and exit would flush the output buffers copied from the
    // parent.
    if (child == 0) {
        // What the process maps now, plus 512 MiB.
        long pages = 0;
        // The first field of statm is the size of the address space in pages, the same quantity
        // that RLIMIT_AS limits.
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
        const rlimit rl{limit, limit};
        // Zero pages means the size could not be read. The limit would then be a bare 512 MiB,
        // perhaps below what is already mapped, and the result would say nothing about the codec.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0)
            ::_exit(noLimit);
        // Four times the room that was left free, so success shows that the limit isn't enforced,
        // and a good outcome from decode would prove nothing.
        if (void *probe = std::malloc(std::size_t(2) << 30)) { // 2 GiB must not fit
            std::free(probe);
            ::_exit(limitNotInEffect);
        }
        try {
            (void)codec::decode(message);
            ::_exit(decoded);
        } catch (const CodecError &) {
            ::_exit(codecError);
        } catch (const std::bad_alloc &) {
            ::_exit(badAlloc);
        } catch (...) {
            ::_exit(otherError);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked first because the exit code has a meaning only after a normal exit; a crash in the
    // decoder ends the child by a signal instead.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), codecError) << "10 codec error, 11 bad_alloc, 12 decoded, 13 another error, "
                                                  "14 the limit had no effect, 15 no limit could be set";
#endif
}
