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

template<typename T> T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(task);
}

// The failure text, for messages of checks that expect success.
template<typename E> QByteArray why(const E &result)
{
    return result.ok() ? QByteArray() : result.error().description.toUtf8();
}

HttpResponse json(const QJsonValue &value, int status = 200)
{
    return HttpResponse::json(value, status);
}

} // namespace

class TestAuthApi : public QObject {
    Q_OBJECT
    IsolatedDataHome m_home;

    QString path() const { return m_home.nivet() + QStringLiteral("/auth.properties"); }

    // A store on the file content describes ("@server" and "@closed" stand
    // for the scripted server and for a port nothing listens on), with the
    // tests' clock.
    std::unique_ptr<AuthStore> storeWith(const ScriptedHttpServer &server, QByteArray content = {})
    {
        content.replace("@server", server.url(QString()).toString().toUtf8());
        content.replace("@closed", "http://127.0.0.1:" + QByteArray::number(ScriptedHttpServer::unusedPort()));
        if (!content.isEmpty())
            writeFile(path(), content);
        auto store = std::make_unique<AuthStore>();
        store->setClock([] { return kNow; });
        store->setTransferTimeout(2s);
        return store;
    }

private Q_SLOTS:
    void init() { QDir(m_home.nivet()).removeRecursively(); }

    void loginRequestAndResult()
    {
        ScriptedHttpServer server;
        server.enqueue(
            json(QJsonObject { { u("token"), u(" tok-new-123456 \n") }, { u("expiresAt"), u("2025-01-31T13:00:00Z") },
                { u("user"), QJsonObject { { u("username"), u("Alice") }, { u("role"), u("admin") } } } }));
        auto store = storeWith(server, "issuer=iss\nsibling=1\n");
        const QString base = server.url(QString()).toString();
        store->setAuthURL(u("  ") + base + u("//\n"));
        store->setUsername(u("  alice \n"));
        store->setPassword(u("  p\xc3\xa4ss=\"word\\"));

        const auto result = await(store->login());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(result.value(), Identity(u("Alice"), u("admin")));

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest &request = server.requests().first();
        QCOMPARE(request.method + ' ' + request.target, QByteArray("POST /auth/login"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QVERIFY(!request.hasHeader("Authorization"));
        QCOMPARE(request.json(),
            (QJsonObject { { u("username"), u("alice") }, { u("password"), u("  p\xc3\xa4ss=\"word\\") } }));

        QCOMPARE(store->sessionSummary(), u("Logged in as Alice (admin) \xc2\xb7 expires 2025-01-31T13:00:00Z"));
        QCOMPARE(readFile(path()),
            kHeader
                + "access_token=tok-new-123456\nid_token=tok-new-123456\n"
                  "auth_token=tok-new-123456\nissuer=iss\nexpires_at=2025-01-31T13:00:00Z\n"
                  "username=Alice\npassword=  p\xc3\xa4ss=\"word\\\\\nauth_url="
                + base.toUtf8() + "//\nsibling=1\n");
    }

    void loginReplies_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("storedExpiry");
        const QString token = u("token");
        QTest::newRow("expires_at only") << QJsonObject { { token, u("t") }, { u("expires_at"), u("E2") } }
                                         << u("Logged in as alice \xc2\xb7 expires E2") << u("E2");
        QTest::newRow("both expiries") << QJsonObject { { token, u("t") }, { u("expiresAt"), u("E1") },
            { u("expires_at"), u("E2") } }
                                       << u("Logged in as alice \xc2\xb7 expires E1") << u("E1");
        QTest::newRow("expiresAt a number")
            << QJsonObject { { token, u("t") }, { u("expiresAt"), 5 }, { u("expires_at"), u("E2") } }
            << u("Logged in as alice \xc2\xb7 expires E2") << u("E2");
        QTest::newRow("no expiry, role only")
            << QJsonObject { { token, u("t") }, { u("user"), QJsonObject { { u("role"), u("ops") } } } }
            << u("Logged in as alice (ops)") << QString();
        QTest::newRow("odd user members") << QJsonObject { { token, u("t") },
            { u("user"), QJsonObject { { u("username"), 7 }, { u("role"), true } } } }
                                          << u("Logged in as alice") << QString();
        QTest::newRow("password echoed as the role")
            << QJsonObject { { token, u("t") }, { u("user"), QJsonObject { { u("role"), u("pw") } } } }
            << u("Logged in as alice (\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2)") << QString();
        QTest::newRow("blanks around name and expiry") << QJsonObject { { token, u("t") }, { u("expiresAt"), u("E1 ") },
            { u("user"), QJsonObject { { u("username"), u("alice\t") } } } }
                                                       << u("Logged in as alice \xc2\xb7 expires E1") << u("E1");
    }

    void loginReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, summary);
        QFETCH(QString, storedExpiry);
        ScriptedHttpServer server;
        server.enqueue(json(reply));
        auto store = storeWith(server, "expires_at=old\nauth_url=@server\npassword=pw\n");
        store->setUsername(u(" alice "));
        const auto result = await(store->login());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(store->sessionSummary(), summary);
        AuthStore reloaded;
        QCOMPARE(reloaded.expiresAt(), storedExpiry); // no expiry in the reply removes the stored one
        QCOMPARE(reloaded.username(), u("alice"));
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
        HttpResponse hang;
        hang.action = HttpResponse::Action::Hang;
        const QString required = u("Username and password are required to generate a token");
        const QString badURL = u("Invalid Auth API URL");
        const QByteArray page = "<html>" + QByteArray(5000, 'x') + "</html>";
        QTest::newRow("no user name") << QString() << u("pw") << server << none << required;
        QTest::newRow("blank user name") << u(" \t\xe2\x80\xa8") << u("pw") << server << none << required;
        QTest::newRow("no password") << u("alice") << QString() << server << none << required;
        QTest::newRow("empty URL") << u("alice") << u("pw") << QString() << none << badURL;
        QTest::newRow("relative URL") << u("alice") << u("pw") << u("/api") << none << badURL;
        QTest::newRow("ftp URL") << u("alice") << u("pw") << u("ftp://127.0.0.1/") << none << badURL;
        QTest::newRow("broken URL") << u("alice") << u("pw") << u("http://[::1") << none << badURL;
        QTest::newRow("401 text") << u("alice") << u("pw") << server << HttpResponse::text("  bad credentials\n", 401)
                                  << u("Login failed HTTP 401: bad credentials");
        QTest::newRow("401 not UTF-8") << u("alice") << u("pw") << server << HttpResponse::text("\xff\xfe", 401)
                                       << u("Login failed HTTP 401: ");
        QTest::newRow("500 long page") << u("alice") << u("pw") << server << HttpResponse::text(page, 500, "text/html")
                                       << u("Login failed HTTP 500: ") + QString::fromLatin1(page.left(200))
                + u("\xe2\x80\xa6");
        QTest::newRow("400 token-shaped")
            << u("alice") << u("pw") << server
            << HttpResponse::text("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl", 400)
            << u("Login failed HTTP 400: (redacted error body)");
        QTest::newRow("array") << u("alice") << u("pw") << server << json(QJsonArray { 1 })
                               << u("Login response was not JSON");
        QTest::newRow("no token") << u("alice") << u("pw") << server << json(QJsonObject {})
                                  << u("Login response missing token");
        QTest::newRow("blank token") << u("alice") << u("pw") << server
                                     << json(QJsonObject { { u("token"), u(" \n") } })
                                     << u("Login response missing token");
        QTest::newRow("token a number") << u("alice") << u("pw") << server << json(QJsonObject { { u("token"), 12 } })
                                        << u("Login response missing token");
        QTest::newRow("not JSON") << u("alice") << u("pw") << server << HttpResponse::text("token=abc", 200)
                                  << u("Invalid JSON in login response: illegal value at offset 1");
        QTest::newRow("empty body") << u("alice") << u("pw") << server << HttpResponse::text("", 200)
                                    << u("Invalid JSON in login response: illegal value at offset 0");
        QTest::newRow("no reply in time") << u("alice") << u("pw") << server << hang
                                          << u("The request timed out: no data from 127.0.0.1 for 2 seconds");
        QTest::newRow("connection refused") << u("alice") << u("pw") << u("@closed") << none << u("Connection refused");
        // A redirect is an answer: the password never follows it.
        QTest::newRow("307") << u("alice") << u("pw") << server
                             << HttpResponse::text("moved", 307).withHeader("Location", "/auth/login")
                             << u("Login failed HTTP 307: moved");
        QTest::newRow("401 echoing secrets")
            << u("alice") << u("pw") << server << HttpResponse::text("no pw for old-token", 401)
            << u("Login failed HTTP 401: no \xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2 for \xe2\x80\xa6ld-token");
        QTest::newRow("token with a line feed")
            << u("alice") << u("pw") << server << json(QJsonObject { { u("token"), u("new\nX-Evil: 1") } })
            << u("The token in the login response contains white space or a control character");
        // The store stays as the file is: no token in memory that is not on disk.
        const QString unsaved = u("Logged in, but the token could not be saved: ");
        QTest::newRow("unsavable password")
            << u("alice") << u("pw\r") << server << json(QJsonObject { { u("token"), u("new-token") } })
            << unsaved + u("The password contains a line break that cannot be stored");
        QTest::newRow("unsavable user name")
            << u("alice") << u("pw") << server
            << json(QJsonObject {
                   { u("token"), u("new-token") }, { u("user"), QJsonObject { { u("username"), u("al\rice") } } } })
            << unsaved + u("The user name contains a line break that cannot be stored");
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
        const QByteArray file
            = kHeader + "access_token=old-token\nexpires_at=old-exp\nauth_url=" + authURL.toUtf8() + "\n";
        auto store = storeWith(server, file);
        const QByteArray before = readFile(path());
        const QString summary = store->sessionSummary();
        store->setUsername(username);
        store->setPassword(password);
        store->setAuthURL(authURL.isEmpty() ? QString() : store->authURL());

        const auto result = await(store->login());
        QVERIFY(!result.ok());
        QCOMPARE(result.error().description, message);
        QCOMPARE(readFile(path()), before);
        QCOMPARE(store->sessionSummary(), summary);
        const bool sent = authURL == u("@server") && !username.trimmed().isEmpty() && !password.isEmpty();
        QCOMPARE(server.requests().size(), sent ? 1 : 0);
        QCOMPARE(store->accessToken(), u("old-token"));
        QCOMPARE(store->expiresAt(), u("old-exp"));
    }

    void validateRequestAndResult()
    {
        ScriptedHttpServer server;
        server.enqueue(
            json(QJsonObject { { u("user"), QJsonObject { { u("username"), u("bob") }, { u("role"), u("admin") } } },
                { u("expiresAt"), u("2025-02-01T00:00:00Z") } }));
        auto store = storeWith(server,
            "access_token=  tok-abcdefghijkl\nexpires_at=2025-01-31T18:00:00Z\n"
            "username=alice\nauth_url=@server/\n");
        const QByteArray before = readFile(path());
        store->setAccessToken(u("typed, not saved")); // the stored token is what gets checked

        const auto result = await(store->validate());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(result.value(), Identity(u("bob"), u("admin")));
        QCOMPARE(server.requests().size(), 1);
        const HttpRequest &request = server.requests().first();
        QCOMPARE(request.method + ' ' + request.target, QByteArray("GET /auth/validate"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-abcdefghijkl"));
        QVERIFY(request.body.isEmpty());
        QCOMPARE(store->sessionSummary(),
            u("Session OK \xc2\xb7 bob (admin) \xc2\xb7 \xe2\x80\xa6"
              "efghijkl \xc2\xb7 expires 2025-02-01T00:00:00Z"));
        QCOMPARE(store->username(), u("alice"));
        QCOMPARE(readFile(path()), before); // the new expiry is not saved
    }

    void validateReplies_data()
    {
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("who"); // name and role as the summary shows them
        QTest::addColumn<QString>("expires"); // as the summary shows it
        const QString stored = u("2025-01-31T18:00:00Z");
        QTest::newRow("top-level members")
            << json(QJsonObject { { u("username"), u("carol") }, { u("role"), u("ops") } }) << u("carol (ops)")
            << stored;
        QTest::newRow("role from the top") << json(
            QJsonObject { { u("user"), QJsonObject { { u("username"), u("dave") } } }, { u("role"), u("top") } })
                                           << u("dave (top)") << stored;
        QTest::newRow("user object without name")
            << json(QJsonObject { { u("user"), QJsonObject { { u("role"), u("r") } } }, { u("username"), u("top") } })
            << u("alice (r)") << stored;
        QTest::newRow("empty name, odd role")
            << json(QJsonObject { { u("username"), QString() }, { u("role"), 5 } }) << u("alice") << stored;
        QTest::newRow("expires_at") << json(QJsonObject { { u("expires_at"), u("E2") } }) << u("alice") << u("E2");
        QTest::newRow("empty expiresAt") << json(QJsonObject { { u("expiresAt"), QString() } }) << u("alice") << stored;
        QTest::newRow("plain text") << HttpResponse::text("OK", 200) << u("alice") << stored;
        QTest::newRow("array") << json(QJsonArray { 1 }) << u("alice") << stored;
        QTest::newRow("token echoed") << json(
            QJsonObject { { u("username"), u("tok-abcdefghijkl") }, { u("expiresAt"), u("x tok-abcdefghijkl") } })
                                      << u("\xe2\x80\xa6"
                                           "efghijkl")
                                      << u("x \xe2\x80\xa6"
                                           "efghijkl");
    }

    void validateReplies()
    {
        QFETCH(HttpResponse, reply);
        QFETCH(QString, who);
        QFETCH(QString, expires);
        ScriptedHttpServer server;
        server.enqueue(reply);
        auto store = storeWith(server,
            "access_token=tok-abcdefghijkl\nexpires_at=2025-01-31T18:00:00Z\n"
            "username=alice\nauth_url=@server\n");
        const auto result = await(store->validate());
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(store->sessionSummary(),
            u("Session OK \xc2\xb7 ") + who
                + u(" \xc2\xb7 \xe2\x80\xa6"
                    "efghijkl \xc2\xb7 expires ")
                + expires);
    }

    void validateFailures_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("message");
        const QByteArray fresh = "access_token=tok-abcdefghijkl\nexpires_at=2025-01-31T18:00:00Z\nauth_url=@server\n";
        QTest::newRow("no token") << QByteArray("username=alice\nauth_url=@server\n") << HttpResponse()
                                  << u("No access token to validate");
        QTest::newRow("blank token") << QByteArray("access_token=\\n\nauth_url=@server\n") << HttpResponse()
                                     << u("No access token to validate");
        QTest::newRow("401") << fresh << HttpResponse::text("expired", 401) << u("Validate failed HTTP 401: expired");
        QTest::newRow("403 token-shaped")
            << fresh << HttpResponse::text("header0123456789.payload0123456789.signature", 403)
            << u("Validate failed HTTP 403: (redacted error body)");
        QTest::newRow("bad URL") << QByteArray("access_token=tok\nauth_url=mailto:x@y\n") << HttpResponse()
                                 << u("Invalid Auth API URL");
        QTest::newRow("302") << fresh << HttpResponse::text("moved", 302).withHeader("Location", "/auth/validate")
                             << u("Validate failed HTTP 302: moved");
        // The refresh runs first; its failure is the validation's.
        QTest::newRow("failed renewal") << QByteArray("access_token=tok\nexpires_at=2025-01-31T12:04:00Z\n"
                                                      "username=alice\npassword=pw\nauth_url=@server\n")
                                        << HttpResponse::text("nope", 401) << u("Login failed HTTP 401: nope");
    }

    void validateFailures()
    {
        QFETCH(QByteArray, file);
        QFETCH(HttpResponse, reply);
        QFETCH(QString, message);
        ScriptedHttpServer server;
        server.enqueue(reply);
        auto store = storeWith(server, file);
        const QString summary = store->sessionSummary();
        const auto result = await(store->validate());
        QVERIFY(!result.ok());
        QCOMPARE(result.error().description, message);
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
        QTest::newRow("unreadable expiry") << creds + "expires_at=tomorrow\n" << false;
        QTest::newRow("no token") << QByteArray("username=alice\npassword=pw\nauth_url=@server\n") << true;
        QTest::newRow("expiring, no password")
            << QByteArray("username=alice\nauth_url=@server\naccess_token=old\nexpires_at=2025-01-31T12:04:00Z\n")
            << false;
        QTest::newRow("expiring, no user name")
            << QByteArray("password=pw\nauth_url=@server\naccess_token=old\nexpires_at=2025-01-31T12:04:00Z\n")
            << false;
    }

    void ensureFreshToken()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, logsIn);
        ScriptedHttpServer server;
        server.enqueue(
            json(QJsonObject { { u("token"), u("new-token") }, { u("expiresAt"), u("2025-01-31T13:00:00Z") } }));
        auto store = storeWith(server, file);
        const auto result = await(store->ensureFreshToken(5));
        QVERIFY2(result.ok(), why(result).constData());
        QCOMPARE(server.requests().size(), logsIn ? 1 : 0);
        if (logsIn)
            QCOMPARE(server.requests().first().json().value(u("password")), QJsonValue(u("pw")));
        QCOMPARE(AuthStore::currentBearerToken(), logsIn ? u("new-token") : store->accessToken());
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
        QTest::newRow("nanoseconds, offset") << u("2025-01-31T13:00:00.999999999+01:00") << noon.addMSecs(999);
        QTest::newRow("dot without digits") << u("2025-01-31T12:00:00.Z") << noon;
        QTest::newRow("surrounding white space") << u(" \t2025-01-31T12:00:00Z\n") << noon;
        QTest::newRow("seconds") << u("1738324800") << noon;
        QTest::newRow("milliseconds count") << u("1738324800000") << noon;
        QTest::newRow("fractional seconds") << u("1738324800.5") << noon.addMSecs(500);
        QTest::newRow("exponent, sign") << u("+1.7383248e9") << noon;
        QTest::newRow("10^12 is seconds")
            << u("1000000000000") << QDateTime::fromSecsSinceEpoch(1000000000000LL, Qt::UTC);
        QTest::newRow("negative") << u("-1") << QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59), Qt::UTC);
        const QDateTime absent;
        for (const char *text : { "", " \n", "tomorrow", "2025-01-31T12:00:00", "2025-01-31", "2025-01-31 12:00:00Z",
                 "2025-01-31T12:00:00+0200", "2025-01-31T12:00Z", "2025-02-30T12:00:00Z", "2025-01-31T24:00:00Z",
                 "2025-01-31T12:00:00.5Zjunk", "inf", "nan", "0x10", "1e400", "1e300", "1 2" })
            QTest::newRow(qPrintable(u("absent: \"%1\"").arg(u(text)))) << u(text) << absent;
    }

    void parseExpiresAt()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto parsed = AuthStore::parseExpiresAt(text);
        QCOMPARE(parsed.has_value(), expected.isValid());
        if (parsed)
            QCOMPARE(parsed->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void sanitizeErrorBody_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shown");
        const QString redacted = u("(redacted error body)");
        const QString accented = u("e\xcc\x81");
        QTest::newRow("trimmed") << u("\n  bad request \t\xe2\x80\xa9") << u("bad request");
        QTest::newRow("200 characters kept") << QString(200, u'a') << QString(200, u'a');
        QTest::newRow("201 characters cut") << QString(201, u'a') << QString(200, u'a') + u("\xe2\x80\xa6");
        QTest::newRow("clusters counted") << accented.repeated(201) << accented.repeated(200) + u("\xe2\x80\xa6");
        QTest::newRow("long token-shaped cut, not redacted")
            << u("a.b.") + QString(300, u'c') << u("a.b.") + QString(196, u'c') + u("\xe2\x80\xa6");
        QTest::newRow("41 characters, 3 pieces") << u("aaaaaaaaaaaaa.bbbbbbbbbbbbb.ccccccccccccc") << redacted;
        QTest::newRow("40 characters, 3 pieces")
            << u("aaaaaaaaaaaaa.bbbbbbbbbbbbb.cccccccccccc") << u("aaaaaaaaaaaaa.bbbbbbbbbbbbb.cccccccccccc");
        QTest::newRow("empty pieces dropped") << u("Something went wrong.. Try again later, please..")
                                              << u("Something went wrong.. Try again later, please..");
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
