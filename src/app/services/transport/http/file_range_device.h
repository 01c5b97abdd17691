#pragma once

#include <QIODevice>
#include <QString>

namespace mv {

// `length` bytes of a file from `offset` on, as a seekable device of exactly that
// size: an HTTP body that is streamed from disk and can be rewound for a second
// send (an authentication retry). A file that turns out shorter fails the read
// instead of ending the body early.
class FileRangeDevice : public QIODevice {
public:
    FileRangeDevice(QString path, qint64 offset, qint64 length, QObject *parent = nullptr);
    ~FileRangeDevice() override;

    // Opens read-only and unbuffered; false with errorString() when the file cannot be
    // opened or holds fewer than offset + length bytes.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_length; }
    bool atEnd() const override { return pos() >= m_length; }
    // The read failed (the file shrank or could not be read).
    bool readFailed() const { return m_readFailed; }
    const QString &path() const { return m_path; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // Reads the file in large blocks: QNAM asks for 16 KiB at a time.
    bool fill(qint64 at);
    // Reads `want` bytes of the range from `at` into `into`; false with readFailed().
    bool readAt(char *into, qint64 at, qint64 want);

    QByteArray m_block;
    qint64 m_blockStart = -1; // position of m_block in the range; -1 when empty
    QString m_path;
    qint64 m_offset;
    qint64 m_length;
    int m_fd = -1;
    bool m_readFailed = false;
};

// The size of a local file about to be sent; FileSystemError when it is not there
// or not a regular file.
qint64 sendableFileSize(const QString &file);

} // namespace mv
