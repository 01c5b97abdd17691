#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <stdexcept>

namespace mv {

class HttpClient;

// A refresh token that Google would not turn into an access token. Prints as its
// message, a sentence for the user.
class GoogleAuthException : public std::runtime_error {
public:
    explicit GoogleAuthException(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// Turns the refresh token a Google Drive destination keeps into a short-lived access
// token. There is no sign-in here: the refresh token comes with the destination.
class GoogleOAuth {
public:
    // Google's token endpoint; only tests pass another.
    static QUrl defaultTokenEndpoint();
    // The OAuth client id this build was made with (the GOOGLE_OAUTH_CLIENT_ID cache
    // variable); empty unless the build set one. It is sent as it stands.
    static QString builtInClientId();

    explicit GoogleOAuth(QUrl tokenEndpoint = defaultTokenEndpoint(), QString clientId = builtInClientId());
    ~GoogleOAuth();
    GoogleOAuth(const GoogleOAuth &) = delete;
    GoogleOAuth &operator=(const GoogleOAuth &) = delete;

    // A fresh access token. GoogleAuthException when Google refuses; HttpError when
    // it cannot be reached.
    QCoro::Task<QString> accessToken(QString refreshToken);
    // Ends the requests in flight; later ones go out as usual.
    void abortAll();

private:
    QUrl m_endpoint;
    QString m_clientId;
    std::shared_ptr<HttpClient> m_client;
};

} // namespace mv
