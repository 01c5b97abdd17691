/*
 * Requests are queued with sign() and encode() as items of one JSON array, and run() hands the
 * whole array to a single Python process. Answers are matched to requests by position alone, so
 * the caller must keep track of the order in which it queued them.
 */
#pragma once

// Debian's botocore (under /usr/bin/python3) as the reference signer: requests go to
// botocore_sign.py as JSON and its answers come back.

#include "app/data/models/json.h"
#include "app/services/transport/http/http_types.h"

#include "mv_test/tool_run.h"

#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

namespace mv::test {

struct BotocoreRequest {
    QByteArray method;
    QByteArray url; // exactly as sent: path and query already encoded
    HttpHeaders headers;
    QByteArray timestamp; // yyyyMMddTHHmmssZ
    QString region;
    QString keyId;
    QString secret;
};

struct BotocoreAnswer {
    QByteArray canonicalRequest;
    QByteArray stringToSign;
    QByteArray signature;
    QByteArray encoded; // for a key to encode
};

class Botocore {
public:
    void sign(const BotocoreRequest &request) {
        Json item = Json::object();
        Json headers = Json::array();
        // An array of pairs, not an object, so that header order and repeated names survive.
        for (const auto &[name, value] : request.headers)
            headers.push_back(Json::array({name.toStdString(), value.toStdString()}));
        item["sign"] = {{"method", request.method.toStdString()},
                        {"url", request.url.toStdString()},
                        {"headers", headers},
                        {"timestamp", request.timestamp.toStdString()},
                        {"region", request.region.toStdString()},
                        {"key_id", request.keyId.toStdString()},
                        {"secret", request.secret.toStdString()}};
        m_items.push_back(std::move(item));
    }
    void encode(const QString &key) {
        Json item = Json::object();
        item["encode"] = key.toStdString();
        m_items.push_back(std::move(item));
    }

    // Runs botocore over everything asked so far, in order.
    std::vector<BotocoreAnswer> run() {
        // MV_SOURCE_DIR must point at the source tree, as the script is run from there.
        const ToolRun python = runTool(
            QStringLiteral("/usr/bin/python3"),
            {qEnvironmentVariable("MV_SOURCE_DIR") + QStringLiteral("/tests/app/services/transport/s3/botocore_sign.py")},
            QByteArray::fromStdString(m_items.dump()), {}, 60000);
        std::vector<BotocoreAnswer> answers;
        if (!python.ok()) {
            // ADD_FAILURE marks the test failed but does not leave it: the caller gets an empty
            // vector and must check its size before indexing. The queue is kept in that case.
            ADD_FAILURE() << python.why(QStringLiteral("python3")).toStdString()
                          << "\n(scripts/install-deps.sh installs python3-botocore)";
            return answers;
        }
        const QByteArray &out = python.out;
        // The final false makes bad JSON come back as a discarded value instead of an exception;
        // the is_array() check below then catches it.
        const Json parsed = Json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
        if (!parsed.is_array() || parsed.size() != m_items.size()) {
            ADD_FAILURE() << "botocore_sign.py answered " << out.left(400).toStdString() << " to " << m_items.size()
                          << " items";
            return answers;
        }
        for (const Json &answer : parsed) {
            BotocoreAnswer a;
            // A field that an answer lacks becomes an empty byte array.
            a.canonicalRequest = QByteArray::fromStdString(answer.value("canonical_request", ""));
            a.stringToSign = QByteArray::fromStdString(answer.value("string_to_sign", ""));
            a.signature = QByteArray::fromStdString(answer.value("signature", ""));
            a.encoded = QByteArray::fromStdString(answer.value("encoded", ""));
            answers.push_back(std::move(a));
        }
        // Emptied only after success, so that the same object can start a new batch.
        m_items = Json::array();
        return answers;
    }

private:
    Json m_items = Json::array();
};

} // namespace mv::test
