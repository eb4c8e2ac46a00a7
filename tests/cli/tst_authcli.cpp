#include "cli/cli.h"

#include "clirun.h"
#include "scriptedhttpserver.h"
#include "testenv.h"

#include <QDir>
#include <QtTest>

namespace {

const QByteArray kHeader = "# Nivet auth credentials \xe2\x80\x94 mode 0600. Do not commit.\n";
const QString kToken = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.sig-XYZ12345");
const QString kHint = QString::fromUtf8("\xe2\x80\xa6") + QStringLiteral("-XYZ12345").right(8);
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

    QString path() const { return m_home.nivet() + QStringLiteral("/auth.properties"); }

    // Neither stream may carry the password or the whole token.
    static void verifyNoSecrets(const CliRun &run, const QStringList &secrets = {kPassword, kToken})
    {
        for (const QString &secret : secrets) {
            QVERIFY2(!run.out.contains(secret), qPrintable(run.out));
            QVERIFY2(!run.err.contains(secret), qPrintable(run.err));
        }
    }

    bool writeCredentials(QByteArray content, const ScriptedHttpServer &server)
    {
        content.replace("@server", server.url(QString()).toString().toUtf8());
        content.replace("@token", kToken.toUtf8());
        content.replace("@password", kPassword.toUtf8());
        return writeFile(path(), content);
    }

private Q_SLOTS:
    void init() { QDir(m_home.nivet()).removeRecursively(); }

    void setAuthSavesAndPrintsTheSummary()
    {
        const auto run = runCli(QStringList{u("set-auth"), u("--username"), u("alice"), u("--password-stdin"), u("--token"),
                                            kToken, u("--auth-url"), u("http://127.0.0.1:8080/")},
                                kPassword.toUtf8() + "\n");
        QCOMPARE(run.status, 0);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.out, u("Saved credentials for alice \xc2\xb7 ") + kHint + u("\n"));
        verifyNoSecrets(run);
        QCOMPARE(readFile(path()), kHeader + "access_token=" + kToken.toUtf8() + "\nid_token=" + kToken.toUtf8()
                     + "\nauth_token=" + kToken.toUtf8()
                     + "\nusername=alice\npassword=s3cret pass\nauth_url=http://127.0.0.1:8080/\n");
        QCOMPARE(fileMode(path()), 0600);
    }

    void setAuthChangesOnlyWhatIsGiven()
    {
        ScriptedHttpServer unused;
        QVERIFY(writeCredentials("username=bob\npassword=old\naccess_token=tok\nissuer=iss\nauth_url=http://own\n"
                                 "cli_profile=work\n",
                                 unused));
        auto run = runCli(args("set-auth --token-stdin"), "  new-token-abcdefgh \r\n");
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, u("Saved credentials for bob \xc2\xb7 \xe2\x80\xa6" "abcdefgh\n"));
        QCOMPARE(readFile(path()), kHeader + "access_token=new-token-abcdefgh\nid_token=new-token-abcdefgh\n"
                                             "auth_token=new-token-abcdefgh\nissuer=iss\nusername=bob\npassword=old\n"
                                             "auth_url=http://own\ncli_profile=work\n");

        // An empty value clears the entry; an empty URL means the built-in one.
        run = runCli(QStringList{u("set-auth"), u("--password="), u("--auth-url"), QString()});
        QCOMPARE(run.status, 0);
        QCOMPARE(readFile(path()), kHeader + "access_token=new-token-abcdefgh\nid_token=new-token-abcdefgh\n"
                                             "auth_token=new-token-abcdefgh\nissuer=iss\nusername=bob\n"
                                             "cli_profile=work\n");
    }

    void setAuthUsageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("nothing") << args("set-auth") << u("give at least one option");
        QTest::newRow("unknown option") << args("set-auth --user x") << u("unknown option \"--user\"");
        QTest::newRow("stray argument") << args("set-auth --username a s3cret") << u("unexpected argument");
        QTest::newRow("missing value") << args("set-auth --username") << u("--username needs a value");
        QTest::newRow("password twice over") << args("set-auth --password a --password-stdin")
                                             << u("--password and --password-stdin cannot be combined");
        QTest::newRow("token twice over") << args("set-auth --token-stdin --token a")
                                          << u("--token and --token-stdin cannot be combined");
        QTest::newRow("two from stdin") << args("set-auth --password-stdin --token-stdin")
                                        << u("--password-stdin and --token-stdin cannot be combined");
        QTest::newRow("repeated") << args("set-auth --username a --username=b") << u("--username given twice");
        QTest::newRow("value on a flag") << args("set-auth --token-stdin=x") << u("--token-stdin takes no value");
        QTest::newRow("login with arguments") << args("login now") << u("login: takes no arguments");
        QTest::newRow("check with arguments") << args("check --verbose") << u("check: takes no arguments");
    }

    void setAuthUsageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, complaint);
        const auto run = runCli(arguments);
        QCOMPARE(run.status, 2);
        QCOMPARE(run.out, QString());
        const QString command = arguments.first() == u("set-auth") ? u("set-auth: ") : QString();
        QVERIFY2(run.err.startsWith(u("nivet-timestamp: ") + command + complaint + u("\nUsage:")), qPrintable(run.err));
        verifyNoSecrets(run, {u("s3cret")});
        QVERIFY(!QFile::exists(path()));
    }

    void setAuthFailures_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("ftp URL") << args("set-auth --auth-url ftp://127.0.0.1/") << QByteArray()
                                 << u("Invalid Auth API URL");
        QTest::newRow("relative URL") << args("set-auth --auth-url /auth") << QByteArray() << u("Invalid Auth API URL");
        QTest::newRow("CR in password") << args("set-auth --username carol --password-stdin") << QByteArray("pa\rss\n")
                                        << u("The password contains a line break that cannot be stored");
        QTest::newRow("trailing blank in user name") << QStringList{u("set-auth"), u("--username"), u("carol ")}
                                                     << QByteArray()
                                                     << u("The user name ends with a space or tab that cannot be stored");
    }

    void setAuthFailures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        ScriptedHttpServer unused;
        QVERIFY(writeCredentials("username=alice\npassword=old\n", unused));
        const QByteArray before = readFile(path());
        auto run = runCli(arguments, input);
        QCOMPARE(run.status, 1);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, u("Error: ") + message + u("\n"));
        QCOMPARE(readFile(path()), before);

        // The refused edit is not carried into the next command.
        run = runCli(args("set-auth --token tok"));
        QCOMPARE(run.status, 0);
        QCOMPARE(readFile(path()), kHeader + "access_token=tok\nid_token=tok\nauth_token=tok\nusername=alice\npassword=old\n");
    }

    void login()
    {
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::json(QJsonObject{
            {u("token"), kToken},
            {u("expiresAt"), u("2999-01-01T00:00:00Z")},
            {u("user"), QJsonObject{{u("username"), u("alice")}, {u("role"), u("admin")}}},
        }));
        QVERIFY(writeCredentials("username=alice\npassword=@password\nauth_url=@server\n", server));
        const auto run = runCli(args("login"));
        QCOMPARE(run.err, QString());
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, u("Logged in as alice (admin) \xc2\xb7 expires 2999-01-01T00:00:00Z\n"));
        verifyNoSecrets(run);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().target, QByteArray("/auth/login"));
        QCOMPARE(server.requests().first().json(), (QJsonObject{{u("username"), u("alice")}, {u("password"), kPassword}}));
        QVERIFY(readFile(path()).contains("\naccess_token=" + kToken.toUtf8() + "\n"));
    }

    void check()
    {
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::json(QJsonObject{{u("user"), QJsonObject{{u("username"), u("alice")}, {u("role"), u("admin")}}}}));
        QVERIFY(writeCredentials("access_token=@token\nexpires_at=2999-01-01T00:00:00Z\nusername=alice\n"
                                 "password=@password\nauth_url=@server\n",
                                 server));
        const auto run = runCli(args("check"));
        QCOMPARE(run.err, QString());
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, u("Session OK \xc2\xb7 alice (admin) \xc2\xb7 ") + kHint
                     + u(" \xc2\xb7 expires 2999-01-01T00:00:00Z\n"));
        verifyNoSecrets(run);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().method, QByteArray("GET"));
        QCOMPARE(server.requests().first().header("Authorization"), "Bearer " + kToken.toUtf8());
    }

    void checkRenewsAnExpiredTokenFirst()
    {
        ScriptedHttpServer server;
        server.enqueue(HttpResponse::json(QJsonObject{{u("token"), kToken}, {u("expiresAt"), u("2999-01-01T00:00:00Z")}}));
        server.enqueue(HttpResponse::json(QJsonObject{{u("username"), u("alice")}}));
        QVERIFY(writeCredentials("access_token=old-token-1234\nexpires_at=2000-01-01T00:00:00Z\nusername=alice\n"
                                 "password=@password\nauth_url=@server\n",
                                 server));
        const auto run = runCli(args("check"));
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, u("Session OK \xc2\xb7 alice \xc2\xb7 ") + kHint + u(" \xc2\xb7 expires 2999-01-01T00:00:00Z\n"));
        verifyNoSecrets(run);
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[0].target, QByteArray("/auth/login"));
        QCOMPARE(server.requests()[1].header("Authorization"), "Bearer " + kToken.toUtf8());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<HttpResponse>("reply");
        QTest::addColumn<QString>("message");
        const QByteArray creds = "username=alice\npassword=@password\nauth_url=@server\n";
        QTest::newRow("login refused") << u("login") << creds << HttpResponse::text("bad credentials", 401)
                                       << u("Login failed HTTP 401: bad credentials");
        QTest::newRow("login without credentials") << u("login") << QByteArray("auth_url=@server\n") << HttpResponse()
                                                   << u("Username and password are required to generate a token");
        QTest::newRow("login, no token in reply") << u("login") << creds << HttpResponse::json(QJsonObject{})
                                                  << u("Login response missing token");
        QTest::newRow("check without token") << u("check") << QByteArray("auth_url=@server\n") << HttpResponse()
                                             << u("No access token to validate");
        QTest::newRow("check refused") << u("check")
                                       << QByteArray("access_token=@token\nexpires_at=2999-01-01T00:00:00Z\n"
                                                     "auth_url=@server\n")
                                       << HttpResponse::text("expired", 401) << u("Validate failed HTTP 401: expired");
        QTest::newRow("check, Auth API URL unusable") << u("check") << QByteArray("access_token=@token\nauth_url=nope\n")
                                                      << HttpResponse() << u("Invalid Auth API URL");
    }

    void failures()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, file);
        QFETCH(HttpResponse, reply);
        QFETCH(QString, message);
        ScriptedHttpServer server;
        server.enqueue(reply);
        QVERIFY(writeCredentials(file, server));
        const QByteArray before = readFile(path());
        const auto run = runCli(QStringList{command});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, u("Error: ") + message + u("\n"));
        verifyNoSecrets(run);
        QCOMPARE(readFile(path()), before);
    }
};

QTEST_GUILESS_MAIN(TestAuthCli)
#include "tst_authcli.moc"
