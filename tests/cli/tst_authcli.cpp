#include "cli/cli.h"

#include "clirun.h"
#include "scriptedhttpserver.h"
#include "testenv.h"

#include <QDir>
#include <QtTest>

namespace {

const QByteArray kHeader = "# Nivet auth credentials \xe2\x80\x94 mode 0600. Do not commit.\n";
const QString kToken = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.sig-XYZ12345");
const QString kPassword = QStringLiteral("s3cret pass");

QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QStringList args(const char *line)
{
    return u(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

/// set-auth, login and check, in-process, against a scripted Auth API.
class TestAuthCli : public QObject {
    Q_OBJECT
    IsolatedDataHome m_home;
    ScriptedHttpServer m_server;

    QString path() const { return m_home.nivet() + QStringLiteral("/auth.properties"); }

    bool writeCredentials(QByteArray content)
    {
        content.replace("@server", m_server.url(QString()).toString().toUtf8());
        content.replace("@token", kToken.toUtf8());
        content.replace("@password", kPassword.toUtf8());
        return writeFile(path(), content);
    }

    // Runs the tool; printing the password or the whole token fails the test.
    static CliRun run(const QStringList &arguments, const QByteArray &input = {})
    {
        const CliRun r = runCli(arguments, input);
        for (const QString &secret : { kPassword, kToken, u("s3cret") }) {
            if (r.out.contains(secret) || r.err.contains(secret))
                QTest::qFail(qPrintable(u("a secret was printed: ") + r.out + r.err), __FILE__, __LINE__);
        }
        return r;
    }

private Q_SLOTS:
    void init()
    {
        QDir(m_home.nivet()).removeRecursively();
        m_server.clearRequests();
    }

    void setAuth()
    {
        const auto first = run(QStringList { u("set-auth"), u("--username"), u("alice"), u("--password-stdin"),
                                   u("--token"), kToken, u("--auth-url"), u("http://127.0.0.1:8080/") },
            kPassword.toUtf8() + "\n");
        QCOMPARE(first.status, 0);
        QCOMPARE(first.err, QString());
        QCOMPARE(first.out, u("Saved credentials for alice \xc2\xb7 \xe2\x80\xa6XYZ12345\n"));
        const QByteArray token = kToken.toUtf8();
        QCOMPARE(readFile(path()),
            kHeader + "access_token=" + token + "\nid_token=" + token + "\nauth_token=" + token
                + "\nusername=alice\npassword=s3cret pass\nauth_url=http://127.0.0.1:8080/\n");
        QCOMPARE(fileMode(path()), 0600);

        // Only the options given change; an empty value clears an entry.
        QVERIFY(writeCredentials("username=bob\npassword=old\nissuer=iss\nauth_url=http://own\ncli_profile=work\n"));
        const auto second
            = run(QStringList { u("set-auth"), u("--token-stdin"), u("--auth-url="), u("--password"), QString() },
                "  new-token-abcdefgh \r\n");
        QCOMPARE(second.status, 0);
        QCOMPARE(second.out,
            u("Saved credentials for bob \xc2\xb7 \xe2\x80\xa6"
              "abcdefgh\n"));
        QCOMPARE(readFile(path()),
            kHeader
                + "access_token=new-token-abcdefgh\nid_token=new-token-abcdefgh\n"
                  "auth_token=new-token-abcdefgh\nissuer=iss\nusername=bob\ncli_profile=work\n");
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("nothing") << args("set-auth") << u("set-auth: give at least one option");
        QTest::newRow("unknown option") << args("set-auth --user x") << u("set-auth: unknown option \"--user\"");
        QTest::newRow("stray argument") << args("set-auth --username a s3cret") << u("set-auth: unexpected argument");
        QTest::newRow("missing value") << args("set-auth --username") << u("set-auth: --username needs a value");
        QTest::newRow("password twice over") << args("set-auth --password a --password-stdin")
                                             << u("set-auth: --password and --password-stdin cannot be combined");
        QTest::newRow("two from stdin") << args("set-auth --password-stdin --token-stdin")
                                        << u("set-auth: --password-stdin and --token-stdin cannot be combined");
        QTest::newRow("repeated") << args("set-auth --username a --username=b")
                                  << u("set-auth: --username given twice");
        QTest::newRow("login with arguments") << args("login now") << u("login: takes no arguments");
        QTest::newRow("check with arguments") << args("check --verbose") << u("check: takes no arguments");
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, complaint);
        const auto r = run(arguments);
        QCOMPARE(r.status, 2);
        QCOMPARE(r.out, QString());
        QVERIFY2(r.err.startsWith(u("nivet-timestamp: ") + complaint + u("\nUsage:")), qPrintable(r.err));
        QVERIFY(!QFile::exists(path()));
    }

    void login()
    {
        m_server.enqueue(HttpResponse::json(QJsonObject {
            { u("token"), kToken },
            { u("expiresAt"), u("2999-01-01T00:00:00Z") },
            { u("user"), QJsonObject { { u("username"), u("alice") }, { u("role"), u("admin") } } },
        }));
        QVERIFY(writeCredentials("username=alice\npassword=@password\nauth_url=@server\n"));
        const auto r = run(args("login"));
        QCOMPARE(r.err, QString());
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, u("Logged in as alice (admin) \xc2\xb7 expires 2999-01-01T00:00:00Z\n"));
        QCOMPARE(m_server.requests().size(), 1);
        QCOMPARE(m_server.requests().first().json(),
            (QJsonObject { { u("username"), u("alice") }, { u("password"), kPassword } }));
        QVERIFY(readFile(path()).contains("\naccess_token=" + kToken.toUtf8() + "\n"));
    }

    void checkRenewingAnExpiredTokenFirst()
    {
        m_server.enqueue(
            HttpResponse::json(QJsonObject { { u("token"), kToken }, { u("expiresAt"), u("2999-01-01T00:00:00Z") } }));
        m_server.enqueue(HttpResponse::json(
            QJsonObject { { u("user"), QJsonObject { { u("username"), u("alice") }, { u("role"), u("admin") } } } }));
        QVERIFY(writeCredentials("access_token=old-token-1234\nexpires_at=2000-01-01T00:00:00Z\nusername=alice\n"
                                 "password=@password\nauth_url=@server\n"));
        const auto r = run(args("check"));
        QCOMPARE(r.err, QString());
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out,
            u("Session OK \xc2\xb7 alice (admin) \xc2\xb7 \xe2\x80\xa6XYZ12345 \xc2\xb7 expires "
              "2999-01-01T00:00:00Z\n"));
        QCOMPARE(m_server.requests().size(), 2);
        QCOMPARE(m_server.requests()[0].target, QByteArray("/auth/login"));
        QCOMPARE(m_server.requests()[1].method + ' ' + m_server.requests()[1].target, QByteArray("GET /auth/validate"));
        QCOMPARE(m_server.requests()[1].header("Authorization"), "Bearer " + kToken.toUtf8());
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("message");
        const QByteArray creds = "username=alice\npassword=@password\nauth_url=@server\n";
        const HttpResponse none;
        QTest::newRow("set-auth, ftp URL") << args("set-auth --auth-url ftp://127.0.0.1/") << QByteArray() << creds
                                           << none << u("Invalid Auth API URL");
        QTest::newRow("set-auth, CR in password")
            << args("set-auth --username carol --password-stdin") << QByteArray("s3cret\rpass\n") << creds << none
            << u("The password contains a line break that cannot be stored");
        QTest::newRow("login refused") << args("login") << QByteArray() << creds
                                       << HttpResponse::text("bad credentials", 401)
                                       << u("Login failed HTTP 401: bad credentials");
        QTest::newRow("set-auth, token wrapped onto two lines")
            << args("set-auth --token-stdin") << QByteArray("eyJhbGciOiJIUzI1NiJ9.eyJzdWIi\nOiJ4In0.c2ln\n") << creds
            << none << u("The token contains white space or a control character");
        // Server text cannot drive the terminal: retitle the window, clear the screen.
        QTest::newRow("login refused, escapes") << args("login") << QByteArray() << creds
                                                << HttpResponse::text("\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b\tno", 401)
                                                << u("Login failed HTTP 401: \\x1B]0;owned\\x07\\x1B[2J\\x7F\\x9B\tno");
        QTest::newRow("login without credentials")
            << args("login") << QByteArray() << QByteArray("auth_url=@server\n") << none
            << u("Username and password are required to generate a token");
        QTest::newRow("check without token") << args("check") << QByteArray() << QByteArray("username=alice\n") << none
                                             << u("No access token to validate");
        QTest::newRow("check refused")
            << args("check") << QByteArray()
            << QByteArray("access_token=@token\nexpires_at=2999-01-01T00:00:00Z\nauth_url=@server\n")
            << HttpResponse::text("expired", 401) << u("Validate failed HTTP 401: expired");
        QTest::newRow("check refused, token echoed")
            << args("check") << QByteArray()
            << QByteArray("access_token=@token\nexpires_at=2999-01-01T00:00:00Z\nauth_url=@server\n")
            << HttpResponse::text("revoked: " + kToken.toUtf8(), 401)
            << u("Validate failed HTTP 401: revoked: \xe2\x80\xa6XYZ12345");
    }

    void failures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, file);
        QFETCH(HttpResponse, reply);
        QFETCH(QString, message);
        if (!reply.headers.isEmpty()) // rows that send nothing script nothing
            m_server.enqueue(reply);
        QVERIFY(writeCredentials(file));
        const QByteArray before = readFile(path());
        const auto r = run(arguments, input);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.out, QString());
        QCOMPARE(r.err, u("Error: ") + message + u("\n"));
        QCOMPARE(readFile(path()), before);
    }
};

QTEST_GUILESS_MAIN(TestAuthCli)
#include "tst_authcli.moc"
