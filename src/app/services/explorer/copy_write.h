#pragma once

#include "app/core/errors.h"

#include <QByteArrayView>
#include <QString>

#include <cerrno>

#include <unistd.h>

namespace mv {

// Writes all of `chunk` to the copy at `fd`, through short writes and signals.
inline void writeCopyChunk(int fd, QByteArrayView chunk, const QString &target)
{
    const char *data = chunk.data();
    qsizetype length = chunk.size();
    while (length > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError(QStringLiteral("Could not write the copy"), target, errno);
        }
        data += n;
        length -= n;
    }
}

} // namespace mv
