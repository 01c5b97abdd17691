/*
 * Makes short-lived certificates by running the openssl command line tool in a directory that the
 * caller owns. The work is a chain: find the tool, write the extension file, then run four
 * commands, the last of which needs files made by earlier steps. The first failure ends the chain
 * and comes back as a reason in words, so a test can skip itself instead of failing.
 */
#pragma once

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace mv::test {

// Certificates for loopback TLS servers, made with the openssl tool in `dir`:
// self.pem/self.key (self-signed), ca.pem/ca.key (a test authority) and
// server.pem/server.key (signed by it), all for 127.0.0.1.
struct TestCertificates {
    bool ok = false;
    QString why; // when not ok
};

// Relative file names in the arguments resolve in `dir`. A tool that cannot start or takes over 20
// s makes waitForFinished false, and the exit code is then not looked at.
inline bool runOpenssl(const QString &dir, const QStringList &args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

inline TestCertificates makeTestCertificates(const QString &dir) {
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return {false, QStringLiteral("openssl is not installed (scripts/install-deps.sh installs it)")};
    // Without -nodes openssl would ask for a passphrase to encrypt the key, and nobody is there to
    // answer.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const QStringList x509{QStringLiteral("req"), QStringLiteral("-x509")};
    QFile ext(dir + QStringLiteral("/san.ext"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=IP:127.0.0.1\n") < 0)
        return {false, QStringLiteral("could not write san.ext")};
    // Closed before openssl runs, so the buffered line has reached the disk when the signing step
    // reads it.
    ext.close();
    // The third command has no -x509 and so makes a signing request, which the fourth signs with
    // the authority's key. The address is given again there through san.ext, since a client checks
    // an IP address against the certificate's alternative names.
    const bool made =
        runOpenssl(dir, x509 + ec +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("self.key"), QStringLiteral("-out"),
                                        QStringLiteral("self.pem"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                        QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"),
                                        QStringLiteral("2")}) &&
        runOpenssl(dir, x509 + ec +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                        QStringLiteral("ca.pem"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=Murnavelle Test CA"), QStringLiteral("-days"),
                                        QStringLiteral("2")}) &&
        runOpenssl(dir, QStringList{QStringLiteral("req")} + ec +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                        QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=127.0.0.1")}) &&
        runOpenssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                         QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                         QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                         QStringLiteral("-extfile"), QStringLiteral("san.ext"), QStringLiteral("-days"),
                         QStringLiteral("2"), QStringLiteral("-out"), QStringLiteral("server.pem")});
    if (!made)
        return {false, QStringLiteral("openssl could not make the test certificates")};
    return {true, QString()};
}

} // namespace mv::test
