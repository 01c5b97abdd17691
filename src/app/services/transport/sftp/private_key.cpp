#include "app/services/transport/sftp/private_key.h"

#include <QtEndian>

#include <optional>

namespace mv::sftp {
namespace {

// The base64 body between "-----BEGIN <label>-----" and its END line, decoded.
std::optional<QByteArray> pemBody(const QByteArray &pem, const QByteArray &label) {
    const QByteArray begin = "-----BEGIN " + label + "-----";
    const QByteArray end = "-----END " + label + "-----";
    const qsizetype from = pem.indexOf(begin);
    const qsizetype to = from < 0 ? -1 : pem.indexOf(end, from);
    if (from < 0 || to < 0)
        return std::nullopt;
    const QByteArray body = pem.mid(from + begin.size(), to - from - begin.size()).simplified().replace(' ', "");
    const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Reads an SSH "string" (a 32-bit big-endian length and the bytes) at `pos`.
std::optional<QByteArray> sshString(const QByteArray &data, qsizetype &pos) {
    if (pos + 4 > data.size())
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(data.constData() + pos);
    pos += 4;
    if (length > quint32(data.size() - pos))
        return std::nullopt;
    QByteArray value = data.mid(pos, length);
    pos += length;
    return value;
}

bool isOpenSshRsa(const QByteArray &blob) {
    static const QByteArray kMagic("openssh-key-v1\0", 15);
    if (!blob.startsWith(kMagic))
        return false;
    qsizetype pos = kMagic.size();
    // Cipher name, KDF name and KDF options, then the number of keys.
    for (int i = 0; i < 3; ++i) {
        if (!sshString(blob, pos))
            return false;
    }
    if (pos + 4 > blob.size())
        return false;
    pos += 4;
    const std::optional<QByteArray> publicKey = sshString(blob, pos);
    if (!publicKey)
        return false;
    qsizetype inner = 0;
    const std::optional<QByteArray> type = sshString(*publicKey, inner);
    return type && *type == "ssh-rsa";
}

} // namespace

bool isRsaPrivateKey(const QByteArray &pem) {
    if (pem.contains("-----BEGIN RSA PRIVATE KEY-----"))
        return true;
    if (const auto blob = pemBody(pem, "OPENSSH PRIVATE KEY"))
        return isOpenSshRsa(*blob);
    if (const auto der = pemBody(pem, "PRIVATE KEY")) {
        // The DER of the object identifier rsaEncryption, 1.2.840.113549.1.1.1.
        static const QByteArray kRsaOid = QByteArray::fromHex("06092a864886f70d010101");
        return der->contains(kRsaOid);
    }
    return false;
}

} // namespace mv::sftp
