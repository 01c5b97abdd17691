#pragma once

#include "app/services/server/router.h"

#include <QString>

#include <memory>
#include <optional>

namespace mv::server {

// Who may use the server, fixed for one start.
struct Access {
    QString name; // this device's name, in the realm
    QString userName;
    QString password;
    bool passwordRequired = true; // with an empty password nobody is asked
};

// Whether an "authorization" header carries exactly these Basic credentials. The
// comparison takes the same time whatever the header holds.
bool basicCredentialsMatch(const std::optional<QByteArray> &authorization, const QString &userName,
                           const QString &password);

// Every request passes the request log, then authentication, then the router.
class RequestPipeline : public http::Service {
public:
    RequestPipeline(Access access, std::shared_ptr<const http::Router> router);

    http::Opening open(const http::Request &request) const override;
    // Refusals of authentication, unknown routes and the routes that answer from memory.
    bool answersAtOnce(const http::Request &request) const override;

private:
    bool authorized(const http::Request &request) const;
    http::Response authenticationRequired() const;
    void logAnswer(const http::Request &request, const http::Response &answer) const;

    Access m_access;
    std::shared_ptr<const http::Router> m_router;
};

} // namespace mv::server
