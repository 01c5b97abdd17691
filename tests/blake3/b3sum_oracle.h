#pragma once

// Test helpers around the reference tool b3sum and the standard test input.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mv::test {

// The standard BLAKE3 test input: byte i is i mod 251.
QByteArray patternBytes(qint64 length);
// Writes patternBytes(length) to `path` in pieces, so a large file needs no large buffer.
void writePatternFile(const QString &path, qint64 length);
// Writes `length` bytes from a fixed-seed generator.
void writeRandomFile(const QString &path, qint64 length, std::uint32_t seed);

// The hex digest b3sum prints for each file, in order; `args` go before the files
// (for example {"-l", "131"}), `input` is b3sum's standard input (the key of
// --keyed). Fails the current test when b3sum is missing or fails.
QStringList b3sum(const QStringList &args, const QStringList &files, const QByteArray &input = {});

std::string toHex(const std::uint8_t *bytes, std::size_t length);
inline std::string toHex(const std::vector<std::uint8_t> &bytes) { return toHex(bytes.data(), bytes.size()); }

// The seed for randomised splits: MV_BLAKE3_SEED when set, else a fresh one,
// printed either way so a failure can be repeated.
std::uint64_t splitSeed();

} // namespace mv::test
