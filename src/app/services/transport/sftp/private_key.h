#pragma once

#include <QByteArray>

namespace mv::sftp {

// Whether PEM text holds an RSA private key: the "RSA PRIVATE KEY" form, an OpenSSH
// key whose public part is "ssh-rsa" (readable without the passphrase), or an
// unencrypted PKCS#8 key of the RSA algorithm. Other and unreadable text: false.
bool isRsaPrivateKey(const QByteArray &pem);

} // namespace mv::sftp
