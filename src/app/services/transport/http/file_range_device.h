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
    QString m_path;
    qint64 m_offset;
    qint64 m_length;
    int m_fd = -1;
    bool m_readFailed = false;
};

} // namespace mv
