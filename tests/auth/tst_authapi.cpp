#include "auth/authstore.h"

#include "authtesting.h"
#include "scriptedhttpserver.h"
#include "testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QtTest>

using namespace std::chrono_literals;
using Identity = AuthStore::Identity;

namespace {

template <typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(task);
}

// The failure text, for messages of checks that expect success.
template <typename E>
QByteArray why(const E &result)
{
    return result.ok() ? QByteArray() : result.error().description.toUtf8();
}

QString baseOf(const ScriptedHttpServer &server)
{
    return server.url(QString()).toString();
}

HttpResponse loginReply(const QString &token = u("new-token-0123456789"),
                        const QString &expiresAt = u("2025-01-31T13:00:00Z"))
{
    return HttpResponse::json(QJsonObject{{u("token"), token}, {u("expiresAt"), expiresAt}});
}

} // namespace

class TestAuthApi : public QObject {
    Q_OBJECT
    IsolatedDataHome m_home;

    QString path() const { return m_home.nivet() + QStringLiteral("/auth.properties"); }

    // A store on the file as content describes it ("@server" stands for the
    // scripted server's base URL), with the test clock.
    std::unique_ptr<AuthStore> storeWith(const ScriptedHttpServer &server, QByteArray content = {})
    {
        content.replace("@server", baseOf(server).toUtf8());
        if (!content.isEmpty())
            writeFile(path(), content);
        auto store = std::make_unique<AuthStore>();
        store->setClock([] { return kNow; });
        store->setTransferTimeout(10s);
        return store;
    }

private Q_SLOTS:
    void init() { QDir(m_home.nivet()).removeRecursively(); }

    void loginRequestAndResult()
    {
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::json(QJsonObject{
            {u("token"), u(" tok-new-123456 \n")},
            {u("expiresAt"), u("2025-01-31T13:00:00Z")},
            {u("user"), QJsonObject{{u("username"), u("Alice")}, {u("role"), u("admin")}}},
            {u("ignored"), 1},
        }));
        auto store = storeWith(server, "issuer=iss\nsibling=1\n");
        store->setAuthURL(u("  ") + baseOf(server) + u("//\n"));
        store->setUsername(u("  alice \n"));
        store->setPassword(u("  p\xc3\xa4ss=\"word\\"));

        const auto result = await(store->login());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(result.value(), Identity(u("Alice"), u("admin")));

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/auth/login"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QVERIFY(!request.hasHeader("Authorization"));
        QCOMPARE(request.json(), (QJsonObject{{u("username"), u("alice")}, {u("password"), u("  p\xc3\xa4ss=\"word\\")}}));
        QVERIFY(!request.body.contains('\n') && !request.body.contains("\": ")); // compact

        QCOMPARE(store->accessToken(), u("tok-new-123456"));
        QCOMPARE(store->expiresAt(), u("2025-01-31T13:00:00Z"));
        QCOMPARE(store->username(), u("Alice"));
        QCOMPARE(store->sessionSummary(), u("Logged in as Alice (admin) \xc2\xb7 expires 2025-01-31T13:00:00Z"));
        QCOMPARE(readFile(path()),
                 kHeader + "access_token=tok-new-123456\nid_token=tok-new-123456\nauth_token=tok-new-123456\n"
                           "issuer=iss\nexpires_at=2025-01-31T13:00:00Z\nusername=Alice\n"
                           "password=  p\xc3\xa4ss=\"word\\\\\nauth_url="
                     + baseOf(server).toUtf8() + "//\nsibling=1\n");
    }

    void loginReplies_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("expiresAt");

        const QString token = u("token");
        QTest::newRow("expires_at only") << QJsonObject{{token, u("t")}, {u("expires_at"), u("E2")}} << u("alice")
                                         << QString() << u("E2");
        QTest::newRow("both expiries") << QJsonObject{{token, u("t")}, {u("expiresAt"), u("E1")}, {u("expires_at"), u("E2")}}
                                       << u("alice") << QString() << u("E1");
        QTest::newRow("expiresAt a number") << QJsonObject{{token, u("t")}, {u("expiresAt"), 5}, {u("expires_at"), u("E2")}}
                                            << u("alice") << QString() << u("E2");
        QTest::newRow("no expiry") << QJsonObject{{token, u("t")}} << u("alice") << QString() << QString();
        QTest::newRow("user without name") << QJsonObject{{token, u("t")}, {u("user"), QJsonObject{{u("role"), u("ops")}}}}
                                           << u("alice") << u("ops") << QString();
        QTest::newRow("odd user members")
            << QJsonObject{{token, u("t")}, {u("user"), QJsonObject{{u("username"), 7}, {u("role"), true}}}} << u("alice")
            << QString() << QString();
        QTest::newRow("user not an object") << QJsonObject{{token, u("t")}, {u("user"), u("bob")}} << u("alice")
                                            << QString() << QString();
    }

    void loginReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, name);
        QFETCH(QString, role);
        QFETCH(QString, expiresAt);
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::json(reply));
        auto store = storeWith(server, "expires_at=old\nauth_url=@server\nusername= alice\npassword=pw\n");
        store->setUsername(u(" alice "));
        const auto result = await(store->login());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(result.value(), Identity(name, role));
        QCOMPARE(store->expiresAt(), expiresAt);

        QString summary = u("Logged in as ") + name;
        if (!role.isEmpty())
            summary += u(" (") + role + u(")");
        if (!expiresAt.isEmpty())
            summary += u(" \xc2\xb7 expires ") + expiresAt;
        QCOMPARE(store->sessionSummary(), summary);

        AuthStore reloaded;
        QCOMPARE(reloaded.expiresAt(), expiresAt); // an absent expiry removes the stored one
        QCOMPARE(reloaded.username(), name);
        QCOMPARE(reloaded.accessToken(), u("t"));
    }

    void loginFailures_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("authURL");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("message");

        const QString server = u("@server");
        const HttpResponse none;
        const QString required = u("Username and password are required to generate a token");
        QTest::newRow("no user name") << QString() << u("pw") << server << none << required;
        QTest::newRow("blank user name") << u(" \t\xe2\x80\xa8") << u("pw") << server << none << required;
        QTest::newRow("no password") << u("alice") << QString() << server << none << required;
        const QString invalid = u("Invalid Auth API URL");
        QTest::newRow("empty URL") << u("alice") << u("pw") << QString() << none << invalid;
        QTest::newRow("relative URL") << u("alice") << u("pw") << u("/api") << none << invalid;
        QTest::newRow("ftp URL") << u("alice") << u("pw") << u("ftp://127.0.0.1/") << none << invalid;
        QTest::newRow("broken URL") << u("alice") << u("pw") << u("http://[::1") << none << invalid;
        QTest::newRow("401 text") << u("alice") << u("pw") << server << HttpResponse::text("  bad credentials\n", 401)
                                  << u("Login failed HTTP 401: bad credentials");
        QTest::newRow("401 not UTF-8") << u("alice") << u("pw") << server << HttpResponse::text("\xff\xfe", 401)
                                       << u("Login failed HTTP 401: ");
        const QByteArray page = "<html>" + QByteArray(5000, 'x') + "</html>";
        QTest::newRow("500 long page") << u("alice") << u("pw") << server << HttpResponse::text(page, 500, "text/html")
                                       << u("Login failed HTTP 500: ") + QString::fromLatin1(page.left(200))
                + u("\xe2\x80\xa6");
        QTest::newRow("400 token-shaped") << u("alice") << u("pw") << server
                                          << HttpResponse::text("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl", 400)
                                          << u("Login failed HTTP 400: (redacted error body)");
        QTest::newRow("array") << u("alice") << u("pw") << server << HttpResponse::json(QJsonArray{1})
                               << u("Login response was not JSON");
        QTest::newRow("no token") << u("alice") << u("pw") << server << HttpResponse::json(QJsonObject{})
                                  << u("Login response missing token");
        QTest::newRow("blank token") << u("alice") << u("pw") << server
                                     << HttpResponse::json(QJsonObject{{u("token"), u(" \n")}})
                                     << u("Login response missing token");
        QTest::newRow("token a number") << u("alice") << u("pw") << server
                                        << HttpResponse::json(QJsonObject{{u("token"), 12}})
                                        << u("Login response missing token");
        QTest::newRow("not JSON") << u("alice") << u("pw") << server << HttpResponse::text("token=abc", 200)
                                  << u("Invalid JSON in login response: illegal value at offset 1");
        QTest::newRow("empty body") << u("alice") << u("pw") << server << HttpResponse::text("", 200)
                                    << u("Invalid JSON in login response: illegal value at offset 0");
        QTest::newRow("bare number") << u("alice") << u("pw") << server << HttpResponse::text("123", 200)
                                     << u("Invalid JSON in login response: illegal value at offset 1");
        QTest::newRow("unsavable password") << u("alice") << u("pw\r") << server << loginReply()
                                            << u("The password contains a line break that cannot be stored");
    }

    void loginFailures()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, authURL);
        QFETCH(HttpResponse, reply);
        QFETCH(QString, message);
        ScriptedHttpServer server;
        server.enqueue(reply);
        const QByteArray file = kHeader + "access_token=old-token\nexpires_at=old-exp\nusername=stored\n";
        auto store = storeWith(server, file);
        const QString summary = store->sessionSummary();
        store->setUsername(username);
        store->setPassword(password);
        store->setAuthURL(authURL.replace(u("@server"), baseOf(server)));

        const auto result = await(store->login());
        QVERIFY(!result.ok());
        QCOMPARE(result.error().description, message);
        QCOMPARE(readFile(path()), file);
        QCOMPARE(store->sessionSummary(), summary);
        const bool sent = reply.status != HttpResponse().status || !reply.body.isEmpty() || !reply.headers.isEmpty();
        QCOMPARE(server.requests().size(), sent ? 1 : 0);
        if (QTest::currentDataTag() == QByteArrayLiteral("unsavable password")) {
            // The reply was taken; only the save failed.
            QCOMPARE(store->accessToken(), u("new-token-0123456789"));
            return;
        }
        QCOMPARE(store->accessToken(), u("old-token"));
        QCOMPARE(store->expiresAt(), u("old-exp"));
        QCOMPARE(store->username(), username);
    }

    void loginTransportFailures()
    {
        ScriptedHttpServer server;
        HttpResponse hang;
        hang.action = HttpResponse::Action::Hang;
        server.enqueue(hang);
        auto store = storeWith(server, "username=alice\npassword=pw\nauth_url=@server\n");
        store->setTransferTimeout(200ms);
        auto timedOut = await(store->login());
        QVERIFY(!timedOut.ok());
        QCOMPARE(timedOut.error().description, u("The request timed out: no data from 127.0.0.1 for 0.2 seconds"));

        // Qt resends once on a dropped kept-alive connection: drop every attempt.
        server.setHandler([](const HttpRequest &) {
            HttpResponse drop;
            drop.action = HttpResponse::Action::Drop;
            return drop;
        });
        auto dropped = await(store->login());
        QVERIFY(!dropped.ok());
        QVERIFY(!dropped.error().description.isEmpty());

        store->setAuthURL(QStringLiteral("http://127.0.0.1:%1").arg(ScriptedHttpServer::unusedPort()));
        auto refused = await(store->login());
        QVERIFY(!refused.ok());
        QVERIFY(refused.error().description.contains(u("refused")));
        QCOMPARE(store->accessToken(), QString());
        QCOMPARE(store->sessionSummary(), u("Loaded credentials for alice"));
    }

    void validateRequestAndResult()
    {
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::json(QJsonObject{
            {u("user"), QJsonObject{{u("username"), u("bob")}, {u("role"), u("admin")}}},
            {u("expiresAt"), u("2025-02-01T00:00:00Z")},
        }));
        const QByteArray file = "access_token=  tok-abcdefghijkl\nexpires_at=2025-01-31T18:00:00Z\nusername=alice\n"
                                "auth_url=@server/\n";
        auto store = storeWith(server, file);
        const QByteArray before = readFile(path());
        store->setAccessToken(u("typed, not saved"));

        const auto result = await(store->validate());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(result.value(), Identity(u("bob"), u("admin")));
        QCOMPARE(server.requests().size(), 1);
        const HttpRequest &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/auth/validate"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-abcdefghijkl"));
        QVERIFY(request.body.isEmpty());

        QCOMPARE(store->sessionSummary(),
                 u("Session OK \xc2\xb7 bob (admin) \xc2\xb7 \xe2\x80\xa6" "efghijkl \xc2\xb7 expires 2025-02-01T00:00:00Z"));
        QCOMPARE(store->expiresAt(), u("2025-02-01T00:00:00Z"));
        QCOMPARE(store->username(), u("alice"));
        QCOMPARE(readFile(path()), before); // validation saves nothing
    }

    void validateReplies_data()
    {
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("expiresAt");

        const QString stored = u("2025-01-31T18:00:00Z");
        QTest::newRow("top-level members") << HttpResponse::json(QJsonObject{{u("username"), u("carol")}, {u("role"), u("ops")}})
                                           << u("carol") << u("ops") << stored;
        QTest::newRow("role from the top")
            << HttpResponse::json(QJsonObject{{u("user"), QJsonObject{{u("username"), u("dave")}}}, {u("role"), u("top")}})
            << u("dave") << u("top") << stored;
        QTest::newRow("user object without name")
            << HttpResponse::json(QJsonObject{{u("user"), QJsonObject{{u("role"), u("r")}}}, {u("username"), u("top")}})
            << u("alice") << u("r") << stored;
        QTest::newRow("empty name, odd role")
            << HttpResponse::json(QJsonObject{{u("username"), QString()}, {u("role"), 5}}) << u("alice") << QString()
            << stored;
        QTest::newRow("expires_at") << HttpResponse::json(QJsonObject{{u("expires_at"), u("E2")}}) << u("alice")
                                    << QString() << u("E2");
        QTest::newRow("empty expiresAt") << HttpResponse::json(QJsonObject{{u("expiresAt"), QString()}}) << u("alice")
                                         << QString() << stored;
        QTest::newRow("expiry inside user ignored")
            << HttpResponse::json(QJsonObject{{u("user"), QJsonObject{{u("expiresAt"), u("no")}}}}) << u("alice")
            << QString() << stored;
        QTest::newRow("plain text") << HttpResponse::text("OK", 200) << u("alice") << QString() << stored;
        QTest::newRow("array") << HttpResponse::json(QJsonArray{1}) << u("alice") << QString() << stored;
        QTest::newRow("204") << HttpResponse::text({}, 204) << u("alice") << QString() << stored;
    }

    void validateReplies()
    {
        QFETCH(HttpResponse, reply);
        QFETCH(QString, name);
        QFETCH(QString, role);
        QFETCH(QString, expiresAt);
        ScriptedHttpServer server;
        server.enqueue(reply);
        auto store = storeWith(server, "access_token=tok-abcdefghijkl\nexpires_at=2025-01-31T18:00:00Z\n"
                                       "username=alice\nauth_url=@server\n");
        const auto result = await(store->validate());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(result.value(), Identity(name, role));
        QCOMPARE(store->expiresAt(), expiresAt);
        QCOMPARE(store->sessionSummary(), u("Session OK \xc2\xb7 ") + name + (role.isEmpty() ? QString() : u(" (") + role + u(")"))
                     + u(" \xc2\xb7 \xe2\x80\xa6" "efghijkl \xc2\xb7 expires ") + expiresAt);
    }

    void validateFailures_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("requests");

        const QByteArray fresh = "access_token=tok-abcdefghijkl\nexpires_at=2025-01-31T18:00:00Z\nauth_url=@server\n";
        QTest::newRow("no token") << QByteArray("username=alice\nauth_url=@server\n") << HttpResponse()
                                  << u("No access token to validate") << 0;
        QTest::newRow("blank token") << QByteArray("access_token=\\n\nauth_url=@server\n") << HttpResponse()
                                     << u("No access token to validate") << 0;
        QTest::newRow("401") << fresh << HttpResponse::text("expired", 401) << u("Validate failed HTTP 401: expired") << 1;
        QTest::newRow("403 token-shaped")
            << fresh << HttpResponse::text("header0123456789.payload0123456789.signature", 403)
            << u("Validate failed HTTP 403: (redacted error body)") << 1;
        QTest::newRow("bad URL") << QByteArray("access_token=tok\nauth_url=mailto:x@y\n") << HttpResponse()
                                 << u("Invalid Auth API URL") << 0;
        // The refresh runs first; its failure is the validation's.
        QTest::newRow("failed renewal")
            << QByteArray("access_token=tok\nexpires_at=2025-01-31T12:04:00Z\nusername=alice\npassword=pw\n"
                          "auth_url=@server\n")
            << HttpResponse::text("nope", 401) << u("Login failed HTTP 401: nope") << 1;
    }

    void validateFailures()
    {
        QFETCH(QByteArray, file);
        QFETCH(HttpResponse, reply);
        QFETCH(QString, message);
        QFETCH(int, requests);
        ScriptedHttpServer server;
        server.enqueue(reply);
        auto store = storeWith(server, file);
        const QString summary = store->sessionSummary();
        const auto result = await(store->validate());
        QVERIFY(!result.ok());
        QCOMPARE(result.error().description, message);
        QCOMPARE(server.requests().size(), requests);
        QCOMPARE(store->sessionSummary(), summary);
    }

    void ensureFreshToken_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("logsIn");

        const QByteArray creds = "username=alice\npassword=pw\nauth_url=@server\naccess_token=old-token\n";
        QTest::newRow("10 minutes left") << creds + "expires_at=2025-01-31T12:10:00Z\n" << false;
        QTest::newRow("5 minutes 1 second left") << creds + "expires_at=2025-01-31T12:05:01Z\n" << false;
        QTest::newRow("exactly 5 minutes left") << creds + "expires_at=2025-01-31T12:05:00Z\n" << true;
        QTest::newRow("4 minutes left") << creds + "expires_at=2025-01-31T12:04:00Z\n" << true;
        QTest::newRow("4 minutes, other zone") << creds + "expires_at=2025-01-31T14:04:00+02:00\n" << true;
        QTest::newRow("4 minutes, in milliseconds") << creds + "expires_at=1738325040000\n" << true;
        QTest::newRow("expired") << creds + "expires_at=2025-01-30T12:00:00Z\n" << true;
        QTest::newRow("empty expiry") << creds + "expires_at=\n" << false;
        QTest::newRow("no expiry") << creds << false;
        QTest::newRow("unreadable expiry") << creds + "expires_at=tomorrow\n" << false;
        QTest::newRow("no token") << QByteArray("username=alice\npassword=pw\nauth_url=@server\n") << true;
        QTest::newRow("blank token") << QByteArray("username=alice\npassword=pw\nauth_url=@server\naccess_token=\\n\n")
                                     << true;
        QTest::newRow("expiring, no password")
            << QByteArray("username=alice\nauth_url=@server\naccess_token=old\nexpires_at=2025-01-31T12:04:00Z\n") << false;
        QTest::newRow("expiring, no user name")
            << QByteArray("password=pw\nauth_url=@server\naccess_token=old\nexpires_at=2025-01-31T12:04:00Z\n") << false;
        QTest::newRow("nothing at all") << QByteArray() << false;
    }

    void ensureFreshToken()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, logsIn);
        ScriptedHttpServer server;
        server.setHandler([](const HttpRequest &) { return loginReply(); });
        auto store = storeWith(server, file);
        const auto result = await(store->ensureFreshToken(5));
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(server.requests().size(), logsIn ? 1 : 0);
        if (logsIn) {
            QCOMPARE(server.requests().first().target, QByteArray("/auth/login"));
            QCOMPARE(AuthStore::currentBearerToken(), u("new-token-0123456789"));
            QCOMPARE(store->expiresAt(), u("2025-01-31T13:00:00Z"));
        }
    }

    void ensureFreshTokenCopiesTheFile()
    {
        ScriptedHttpServer server;
        auto store = storeWith(server);
        store->setAccessToken(u("typed"));
        store->setUsername(u("typed"));
        store->setPassword(u("typed"));
        store->setExpiresAt(u("typed"));
        store->setAuthURL(u("typed"));
        store->setIssuer(u("typed"));
        // Present but empty: the user name and expiry follow, the rest stay.
        QVERIFY(writeFile(path(), "access_token=\nauth_token=other\nusername=\npassword=\nexpires_at=\nauth_url=\n"
                                  "issuer=file\n"));
        QVERIFY(await(store->ensureFreshToken(5)).ok());
        QCOMPARE(store->accessToken(), u("typed"));
        QCOMPARE(store->username(), QString());
        QCOMPARE(store->password(), u("typed"));
        QCOMPARE(store->expiresAt(), QString());
        QCOMPARE(store->authURL(), u("typed"));
        QCOMPARE(store->issuer(), u("typed"));

        QVERIFY(writeFile(path(), "auth_token=from-file\nusername=alice\npassword=pw\nexpires_at=2025-01-31T13:00:00Z\n"
                                  "auth_url=http://127.0.0.1:1\n"));
        QVERIFY(await(store->ensureFreshToken(5)).ok());
        QCOMPARE(store->accessToken(), u("from-file"));
        QCOMPARE(store->username(), u("alice"));
        QCOMPARE(store->password(), u("pw"));
        QCOMPARE(store->expiresAt(), u("2025-01-31T13:00:00Z"));
        QCOMPARE(store->authURL(), u("http://127.0.0.1:1"));
        QCOMPARE(server.requests().size(), 0);
    }

    void ensureFreshTokenReportsAFailedLogin()
    {
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::text("wrong password", 401));
        auto store = storeWith(server, "username=alice\npassword=pw\nauth_url=@server\n");
        const auto result = await(store->ensureFreshToken(5));
        QVERIFY(!result.ok());
        QCOMPARE(result.error().description, u("Login failed HTTP 401: wrong password"));
    }

    void parseExpiresAt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid: absent

        const QDateTime noon = kNow;
        QTest::newRow("Z") << u("2025-01-31T12:00:00Z") << noon;
        QTest::newRow("offset") << u("2025-01-31T14:00:00+02:00") << noon;
        QTest::newRow("negative offset") << u("2025-01-31T06:30:00-05:30") << noon;
        QTest::newRow("half second") << u("2025-01-31T12:00:00.5Z") << noon.addMSecs(500);
        QTest::newRow("milliseconds") << u("2025-01-31T12:00:00.123Z") << noon.addMSecs(123);
        QTest::newRow("microseconds") << u("2025-01-31T12:00:00.123456Z") << noon.addMSecs(123);
        QTest::newRow("nanoseconds") << u("2025-01-31T12:00:00.123456789Z") << noon.addMSecs(123);
        QTest::newRow("nanoseconds, offset") << u("2025-01-31T13:00:00.999999999+01:00") << noon.addMSecs(999);
        QTest::newRow("dot without digits") << u("2025-01-31T12:00:00.Z") << noon;
        QTest::newRow("surrounding white space") << u(" \t2025-01-31T12:00:00Z\n") << noon;
        QTest::newRow("seconds") << u("1738324800") << noon;
        QTest::newRow("milliseconds count") << u("1738324800000") << noon;
        QTest::newRow("fractional seconds") << u("1738324800.5") << noon.addMSecs(500);
        QTest::newRow("exponent") << u("1.7383248e9") << noon;
        QTest::newRow("10^12 is seconds") << u("1000000000000") << QDateTime::fromSecsSinceEpoch(1000000000000LL, Qt::UTC);
        QTest::newRow("negative") << u("-1") << QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59), Qt::UTC);
        QTest::newRow("plus sign") << u("+1738324800") << noon;

        const QDateTime absent;
        QTest::newRow("empty") << QString() << absent;
        QTest::newRow("blank") << u(" \n") << absent;
        QTest::newRow("word") << u("tomorrow") << absent;
        QTest::newRow("no zone") << u("2025-01-31T12:00:00") << absent;
        QTest::newRow("date only") << u("2025-01-31") << absent;
        QTest::newRow("space for T") << u("2025-01-31 12:00:00Z") << absent;
        QTest::newRow("offset without colon") << u("2025-01-31T12:00:00+0200") << absent;
        QTest::newRow("no seconds") << u("2025-01-31T12:00Z") << absent;
        QTest::newRow("30 February") << u("2025-02-30T12:00:00Z") << absent;
        QTest::newRow("hour 24") << u("2025-01-31T24:00:00Z") << absent;
        QTest::newRow("fraction then junk") << u("2025-01-31T12:00:00.5Zjunk") << absent;
        QTest::newRow("infinity") << u("inf") << absent;
        QTest::newRow("not a number") << u("nan") << absent;
        QTest::newRow("hex") << u("0x10") << absent;
        QTest::newRow("huge") << u("1e400") << absent;
        QTest::newRow("beyond any calendar") << u("1e300") << absent;
        QTest::newRow("two numbers") << u("1 2") << absent;
    }

    void parseExpiresAt()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto parsed = AuthStore::parseExpiresAt(text);
        if (!expected.isValid()) {
            QVERIFY2(!parsed, qPrintable(parsed ? parsed->toString(Qt::ISODateWithMs) : QString()));
            return;
        }
        QVERIFY(parsed.has_value());
        QCOMPARE(parsed->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void sanitizeErrorBody_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shown");
        const QString redacted = u("(redacted error body)");
        const QString accented = u("e\xcc\x81");
        QTest::newRow("trimmed") << u("\n  bad request \t\xe2\x80\xa9") << u("bad request");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("200 characters kept") << QString(200, u'a') << QString(200, u'a');
        QTest::newRow("201 characters cut") << QString(201, u'a') << QString(200, u'a') + u("\xe2\x80\xa6");
        QTest::newRow("clusters counted") << accented.repeated(201) << accented.repeated(200) + u("\xe2\x80\xa6");
        QTest::newRow("long token-shaped cut, not redacted") << u("a.b.") + QString(300, u'c')
                                                             << u("a.b.") + QString(196, u'c') + u("\xe2\x80\xa6");
        QTest::newRow("41 characters, 3 pieces") << u("aaaaaaaaaaaaa.bbbbbbbbbbbbb.ccccccccccccc") << redacted;
        QTest::newRow("40 characters, 3 pieces") << u("aaaaaaaaaaaaa.bbbbbbbbbbbbb.cccccccccccc")
                                                 << u("aaaaaaaaaaaaa.bbbbbbbbbbbbb.cccccccccccc");
        QTest::newRow("empty pieces dropped") << u("Something went wrong.. Try again later, please..")
                                              << u("Something went wrong.. Try again later, please..");
        QTest::newRow("sentences") << u("Token expired. Log in again. Then retry the call.") << redacted;
    }

    void sanitizeErrorBody()
    {
        QFETCH(QString, body);
        QFETCH(QString, shown);
        QCOMPARE(AuthStore::sanitizeErrorBody(body), shown);
    }
};

QTEST_GUILESS_MAIN(TestAuthApi)
#include "tst_authapi.moc"
