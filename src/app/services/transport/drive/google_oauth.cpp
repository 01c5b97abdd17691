/*
 * Trades a refresh token for an access token with a single form POST. accessToken sends it,
 * grantedToken looks for a token in the answer, and when there is none oauthRefusal words the
 * reason for a GoogleAuthException. Nothing is cached: each call asks Google again.
 */
#include "app/services/transport/drive/google_oauth.h"

#include "app/data/models/json.h"
#include "app/services/transport/cloud/json_fields.h"
#include "app/services/transport/drive/drive_api.h"
#include "app/services/transport/http/http_client.h"

#ifndef MV_GOOGLE_OAUTH_CLIENT_ID
#define MV_GOOGLE_OAUTH_CLIENT_ID ""
#endif

namespace mv {
namespace {

// Both values are percent-encoded, since a plain "+" or "&" would change the meaning of the form:
// "1//a+b" is sent as "1%2F%2Fa%2Bb".
QByteArray formBody(const QString &clientId, const QString &refreshToken) {
    return "client_id=" + QUrl::toPercentEncoding(clientId) + "&refresh_token=" +
           QUrl::toPercentEncoding(refreshToken) + "&grant_type=refresh_token";
}

HttpHeaders formHeaders() { return {{"Content-Type", "application/x-www-form-urlencoded"}}; }

// The message for a refusal; "error" of the answer, or the status when the body
// has none (or is no JSON at all, as a proxy's error page).
QString oauthRefusal(const HttpResponse &response) {
    // The last argument turns exceptions off, so a body that isn't JSON gives a discarded value
    // and the status is named instead.
    const Json answer = Json::parse(response.body.constData(), response.body.constData() + response.body.size(),
                                    nullptr, false);
    const std::optional<QString> error = jsonfield::text(answer, "error");
    // Google no longer accepts the refresh token, and only a new sign-in helps, so this case has a
    // sentence of its own.
    if (error && *error == QLatin1String("invalid_grant"))
        return QStringLiteral("Google signed Murnavelle out. Sign in again in this destination’s settings.");
    QString text = QStringLiteral("Couldn’t refresh the Google sign-in: ");
    if (error)
        return text + *error;
    return text + QString::number(response.status);
}

// A 200 without a usable token counts as a refusal too.
std::optional<QString> grantedToken(const HttpResponse &response) {
    if (response.status != 200)
        return std::nullopt;
    const Json answer = Json::parse(response.body.constData(), response.body.constData() + response.body.size(),
                                    nullptr, false);
    const std::optional<QString> token = jsonfield::text(answer, "access_token");
    if (!token || token->isEmpty())
        return std::nullopt;
    return token;
}

} // namespace

GoogleAuthException::GoogleAuthException(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message) {}

QUrl GoogleOAuth::defaultTokenEndpoint() { return QUrl(QStringLiteral("https://oauth2.googleapis.com/token")); }

QString GoogleOAuth::builtInClientId() { return QStringLiteral(MV_GOOGLE_OAUTH_CLIENT_ID); }

GoogleOAuth::GoogleOAuth(QUrl tokenEndpoint, QString clientId)
    : m_endpoint(std::move(tokenEndpoint)), m_clientId(std::move(clientId)) {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(20);
    options.idleTimeout = std::chrono::seconds(60);
    m_client = std::make_shared<HttpClient>(std::move(options));
}

GoogleOAuth::~GoogleOAuth() { m_client->close(); }

QCoro::Task<QString> GoogleOAuth::accessToken(QString refreshToken) {
    // Its own share keeps the client alive if this object is destroyed during the request; no
    // member is touched after the wait.
    const auto client = m_client;
    QCoro::Task<HttpResponse> asking =
        client->send("POST", m_endpoint, formHeaders(), HttpBody::bytes(formBody(m_clientId, refreshToken)));
    const HttpResponse response = co_await asking;
    const std::optional<QString> token = grantedToken(response);
    if (!token)
        throw GoogleAuthException(oauthRefusal(response));
    co_return *token;
}

void GoogleOAuth::abortAll() { m_client->abortAll(); }

} // namespace mv
