#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace mv::sftp {

// The file attributes the transport uses. Others the server sends are read past.
struct Attributes {
    std::optional<qint64> size;
    std::optional<quint32> permissions;
    std::optional<qint64> modified; // seconds since 1970

    bool isDir() const;
};

struct DirEntry {
    QString name;
    Attributes attributes;
};

// Version 3 of the SFTP protocol, the one every server speaks: packets as bytes
// and back. Every reading is checked against the packet's length, so a server's
// answer can never make the reader step outside it.
namespace wire {

enum Type : quint8 {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Fstat = 8,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Stat = 17,
    Rename = 18,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

enum OpenFlag : quint32 {
    OpenRead = 0x01,
    OpenWrite = 0x02,
    OpenCreate = 0x08,
    OpenTruncate = 0x10,
};

enum StatusCode : quint32 {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    Failure = 4,
    NotADirectory = 19,
};

// The attribute flags of version 3.
enum AttributeFlag : quint32 {
    HasSize = 0x01,
    HasOwner = 0x02,
    HasPermissions = 0x04,
    HasTimes = 0x08,
    HasExtended = 0x80000000u,
};

// The largest packet taken from a server, its length field included.
constexpr qsizetype kMaxPacket = 1024 * 1024;

// A server answer that breaks the protocol. The connection cannot go on after it.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds one packet: the length, the type, then the fields in order.
class Packet {
public:
    explicit Packet(Type type);
    Packet &u8(quint8 value);
    Packet &u32(quint32 value);
    Packet &u64(quint64 value);
    Packet &string(QByteArrayView value);
    // Attributes that carry only permissions.
    Packet &permissions(quint32 mode);
    // The bytes to send, with the length filled in.
    QByteArray finish();

private:
    QByteArray m_bytes;
};

// Reads the fields of one packet's body. Every reading past the end throws
// ProtocolError.
class Reader {
public:
    explicit Reader(QByteArrayView body) : m_body(body) {}

    quint8 u8();
    quint32 u32();
    quint64 u64();
    QByteArrayView string();
    Attributes attributes();
    qsizetype left() const { return m_body.size() - m_pos; }

private:
    void need(qsizetype bytes) const;

    QByteArrayView m_body;
    qsizetype m_pos = 0;
};

// The length field at the start of `bytes` when four bytes are there. Throws
// ProtocolError for a length that no packet may have.
std::optional<qsizetype> packetLength(QByteArrayView bytes);

// One answer of the server: its type, its request id and what follows the id.
struct Reply {
    quint8 type = 0;
    quint32 id = 0;
    QByteArray body;
};

// Splits a whole packet (length field excluded) into a reply.
Reply parseReply(QByteArrayView packet);

// The server's VERSION packet: its version and the names of its extensions.
struct ServerVersion {
    quint32 version = 0;
    QList<QByteArray> extensions;
};
ServerVersion parseVersion(QByteArrayView packet);

// A NAME answer's entries, in the server's order.
QList<DirEntry> parseNames(QByteArrayView body);

// A STATUS answer's code.
quint32 parseStatus(QByteArrayView body);

// The header of a WRITE request of `length` bytes: everything before the data.
QByteArray writeHeader(quint32 id, QByteArrayView handle, quint64 offset, quint32 length);

} // namespace wire
} // namespace mv::sftp
