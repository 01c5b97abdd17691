/*
 * Turns SFTP requests into bytes and the server's bytes into values, without doing any input or
 * output. `Packet` appends big-endian fields behind a length that `finish` fills in, so `finish`
 * comes last. `Reader` walks a body from front to back and checks what is left before each field,
 * so a malformed packet ends in a `ProtocolError` and not in a read past its end. The parse
 * functions build on `Reader` and depend on reading the fields in the protocol's order.
 */
#include "app/services/transport/sftp/sftp_wire.h"

#include <QtEndian>

#include <limits>

namespace mv::sftp {

// The mask keeps the file type bits: 040755 gives 040000, a folder, and 0100644 gives 0100000,
// which is none. Without permissions the answer is false.
bool Attributes::isDir() const { return permissions && (*permissions & 0170000) == 0040000; }

namespace wire {
namespace {

void appendBigEndian32(QByteArray &bytes, quint32 value) {
    char raw[4];
    qToBigEndian(value, raw);
    bytes.append(raw, 4);
}

} // namespace

Packet::Packet(Type type) {
    m_bytes.reserve(64);
    // Room for the length, which is known only in `finish`.
    m_bytes.append(4, '\0');
    u8(type);
}

Packet &Packet::u8(quint8 value) {
    m_bytes.append(char(value));
    return *this;
}

Packet &Packet::u32(quint32 value) {
    appendBigEndian32(m_bytes, value);
    return *this;
}

Packet &Packet::u64(quint64 value) {
    char raw[8];
    qToBigEndian(value, raw);
    m_bytes.append(raw, 8);
    return *this;
}

Packet &Packet::string(QByteArrayView value) {
    u32(quint32(value.size()));
    m_bytes.append(value.data(), value.size());
    return *this;
}

// A whole attribute block: the flags announce the mode as the only field that follows.
Packet &Packet::permissions(quint32 mode) { return u32(HasPermissions).u32(mode); }

QByteArray Packet::finish() {
    // The length does not count its own four bytes.
    qToBigEndian(quint32(m_bytes.size() - 4), m_bytes.data());
    return m_bytes;
}

void Reader::need(qsizetype bytes) const {
    if (bytes < 0 || bytes > left())
        throw ProtocolError("the server sent a packet shorter than its contents");
}

quint8 Reader::u8() {
    need(1);
    return quint8(m_body[m_pos++]);
}

quint32 Reader::u32() {
    need(4);
    const quint32 value = qFromBigEndian<quint32>(m_body.data() + m_pos);
    m_pos += 4;
    return value;
}

quint64 Reader::u64() {
    need(8);
    const quint64 value = qFromBigEndian<quint64>(m_body.data() + m_pos);
    m_pos += 8;
    return value;
}

// The view points into the packet's bytes and is valid only as long as they are; callers that keep
// the value copy it.
QByteArrayView Reader::string() {
    const quint32 length = u32();
    need(qsizetype(length));
    const QByteArrayView value = m_body.sliced(m_pos, qsizetype(length));
    m_pos += qsizetype(length);
    return value;
}

Attributes Reader::attributes() {
    Attributes attributes;
    const quint32 flags = u32();
    if (flags & HasSize) {
        const quint64 size = u64();
        // No file is that large: a size that cannot be one is no size.
        if (size <= quint64(std::numeric_limits<qint64>::max()))
            attributes.size = qint64(size);
    }
    // Owner and group are not kept but have to be read, or the fields after them would be taken
    // from the wrong place.
    if (flags & HasOwner) {
        u32();
        u32();
    }
    if (flags & HasPermissions)
        attributes.permissions = u32();
    if (flags & HasTimes) {
        u32(); // access time
        attributes.modified = qint64(u32());
    }
    if (flags & HasExtended) {
        const quint32 count = u32();
        // Each pair takes at least two lengths: a count beyond that is a lie.
        if (count > quint32(left() / 8))
            throw ProtocolError("the server sent more attributes than its packet holds");
        for (quint32 i = 0; i < count; ++i) {
            string();
            string();
        }
    }
    return attributes;
}

std::optional<qsizetype> packetLength(QByteArrayView bytes) {
    if (bytes.size() < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(bytes.data());
    // A type and an id at least (VERSION has no id but a version in its place).
    if (length < 5 || length > quint32(kMaxPacket - 4))
        throw ProtocolError(length < 5 ? "the server sent a packet too short to be one"
                                       : "the server sent a packet larger than 1 MiB");
    return qsizetype(length);
}

Reply parseReply(QByteArrayView packet) {
    Reader reader(packet);
    Reply reply;
    reply.type = reader.u8();
    reply.id = reader.u32();
    // Type and id take five bytes, and the two reads above have already thrown if the packet is
    // shorter.
    reply.body = packet.sliced(5).toByteArray();
    return reply;
}

ServerVersion parseVersion(QByteArrayView packet) {
    Reader reader(packet);
    if (reader.u8() != Version)
        throw ProtocolError("the server did not start the SFTP protocol");
    ServerVersion version;
    version.version = reader.u32();
    while (reader.left() > 0) {
        version.extensions.append(reader.string().toByteArray());
        reader.string(); // the extension's data
    }
    return version;
}

QList<DirEntry> parseNames(QByteArrayView body) {
    Reader reader(body);
    const quint32 count = reader.u32();
    // Two lengths and the attribute flags at least per entry.
    if (count > quint32(reader.left() / 12))
        throw ProtocolError("the server sent more names than its packet holds");
    QList<DirEntry> entries;
    entries.reserve(qsizetype(count));
    for (quint32 i = 0; i < count; ++i) {
        DirEntry entry;
        entry.name = QString::fromUtf8(reader.string());
        reader.string(); // the long form, as `ls -l` prints it
        entry.attributes = reader.attributes();
        entries.append(std::move(entry));
    }
    return entries;
}

quint32 parseStatus(QByteArrayView body) {
    Reader reader(body);
    return reader.u32();
}

QByteArray writeHeader(quint32 id, QByteArrayView handle, quint64 offset, quint32 length) {
    // Carries no data itself; the caller sends exactly `length` bytes after it. With a handle of 4
    // bytes the header has 29, so for 32768 bytes of data the length becomes 25 + 32768 = 32793.
    QByteArray header = Packet(Write).u32(id).string(handle).u64(offset).u32(length).finish();
    // The packet's length counts the data that follows the header.
    qToBigEndian(quint32(header.size() - 4 + qsizetype(length)), header.data());
    return header;
}

} // namespace wire
} // namespace mv::sftp
