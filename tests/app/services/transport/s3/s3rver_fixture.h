#pragma once

// The s3rver fixture (scripts/test-servers/s3rver.sh): its address, a destination on
// it, and objects read back with curl or listed with rclone.

#include "app/data/models/transfer_target.h"
#include "app/services/transport/http/url_text.h"

#include "../http_destination_util.h"
#include "mv_test/fixture.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

namespace mv::test {

struct S3rver {
    static int port() { return fixtureValue("s3rver", QStringLiteral("port")).toInt(); }
    static QString bucket() { return fixtureValue("s3rver", QStringLiteral("bucket")); }
    static QString endpoint() { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    static TransferTarget target(const QString &basePath, const QString &bucketName = bucket(),
                                 const QString &keyId = fixtureValue("s3rver", QStringLiteral("key_id"))) {
        return TransferTarget::blank(TargetKind::s3)
            .copyWith({.username = keyId,
                       .password = fixtureValue("s3rver", QStringLiteral("secret")),
                       .basePath = basePath,
                       .bucket = bucketName,
                       .region = QStringLiteral("us-east-1"),
                       .endpoint = endpoint()});
    }

    // What the server logged so far (every request, and "Stored part <n> of <id>").
    static QString log() {
        QFile f(fixtureDir("s3rver") + QStringLiteral("/log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The part numbers the server logged as stored for an upload id, in order, from
    // `from` characters into the log on.
    static QList<int> storedParts(const QString &uploadId, qsizetype from = 0) {
        QList<int> parts;
        const QRegularExpression line(QStringLiteral("Stored part (\\d+) of %1").arg(QRegularExpression::escape(uploadId)));
        auto it = line.globalMatch(log().mid(from));
        while (it.hasNext())
            parts.append(it.next().captured(1).toInt());
        return parts;
    }

    // The b3sum of the object `key` read back with curl (unsigned: s3rver serves that).
    static QString b3sumOf(const QString &key, const QString &scratch) {
        const QString file = scratch + QStringLiteral("/readback");
        QFile::remove(file);
        const QString url = endpoint() + QLatin1Char('/') + bucket() + QLatin1Char('/') + QString::fromLatin1(encodePath(key));
        const int status = QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--fail"),
                                                                      QStringLiteral("-o"), file, url});
        if (status != 0)
            return QStringLiteral("curl failed (%1)").arg(status);
        const QString digest = b3sumHex(file);
        QFile::remove(file);
        return digest;
    }

    // rclone's listing of the keys under `prefix`, with the remote from its environment.
    static QStringList list(const QString &prefix) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &name : env.keys()) {
            if (name.startsWith(QLatin1String("AWS_")))
                env.remove(name);
        }
        env.insert(QStringLiteral("RCLONE_CONFIG_S3R_TYPE"), QStringLiteral("s3"));
        env.insert(QStringLiteral("RCLONE_CONFIG_S3R_PROVIDER"), QStringLiteral("Other"));
        env.insert(QStringLiteral("RCLONE_CONFIG_S3R_ENDPOINT"), endpoint());
        env.insert(QStringLiteral("RCLONE_CONFIG_S3R_ACCESS_KEY_ID"), fixtureValue("s3rver", QStringLiteral("key_id")));
        env.insert(QStringLiteral("RCLONE_CONFIG_S3R_SECRET_ACCESS_KEY"), fixtureValue("s3rver", QStringLiteral("secret")));
        env.insert(QStringLiteral("RCLONE_CONFIG_S3R_FORCE_PATH_STYLE"), QStringLiteral("true"));
        QProcess rclone;
        rclone.setProcessEnvironment(env);
        rclone.start(QStringLiteral("rclone"), {QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("--files-only"),
                                                QStringLiteral("--config"), QStringLiteral("/dev/null"),
                                                QStringLiteral("s3r:") + bucket() + QLatin1Char('/') + prefix});
        if (!rclone.waitForFinished(60000)) {
            rclone.kill();
            rclone.waitForFinished(5000);
            ADD_FAILURE() << "rclone lsf did not finish within 60 s";
            return {};
        }
        if (rclone.exitStatus() != QProcess::NormalExit || rclone.exitCode() != 0) {
            ADD_FAILURE() << "rclone lsf failed (status " << rclone.exitCode()
                          << "): " << rclone.readAllStandardError().toStdString();
            return {};
        }
        QStringList names = QString::fromUtf8(rclone.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        names.sort();
        return names;
    }
};

#define MV_REQUIRE_S3RVER() MV_REQUIRE_FIXTURE("s3rver")

} // namespace mv::test
