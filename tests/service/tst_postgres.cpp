// nivet-stampd on PostgreSQL, as operators run it: real processes on
// loopback ports sharing one database of a server the test starts itself.
#include "evidence/logpublickey.h"
#include "evidence/merkleproof.h"
#include "evidence/treehead.h"
#include "postgresserver.h"
#include "servicetestkit.h"
#include "stampdload.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace StampdLoad;
using McpRequests::initialize;

const QByteArray kPing = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
const QString kStampd = QStringLiteral(NIVET_STAMPD_BINARY);

class TestPostgres : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QNetworkAccessManager m_nam;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QList<QUrl> m_mcp; // the MCP endpoints of the newest instances
    QString m_database; // the URL of the newest database
    int m_databases = 0;

    QString data(const QString &name = u"keys"_s) const { return m_dir.filePath(name); }

    Reply call(const QUrl &url, const QByteArray &session, const QByteArray &body, const QByteArray &method = "POST",
        const QByteArray &token = {})
    {
        return QCoro::waitFor(send(m_nam, url, session, body, method, token));
    }

    QByteArray get(const QUrl &instance, const QString &path)
    {
        return call(instance.resolved(QUrl(path)), {}, {}, "GET").body;
    }

    // Two instances on a new database, with one data folder (the shared
    // keys); whether both started.
    bool instances(const QStringList &flags = {})
    {
        m_database = PostgresServer::createDatabase(u"stamps%1"_s.arg(++m_databases));
        m_mcp.clear();
        for (int i = 0; i < 2 && !m_database.isEmpty(); ++i) {
            Instance instance
                = start(kStampd, QStringList { u"--data"_s, data(), u"--database"_s, m_database } + flags);
            m_processes.push_back(std::move(instance.process));
            if (!instance.base.isEmpty())
                m_mcp.append(instance.mcp());
        }
        return m_mcp.size() == 2;
    }

    // One call of the tool per arguments, in batches of 100 spread over the
    // instances; the tool results in the order of the arguments.
    QList<QJsonObject> callEach(const QList<QUrl> &mcp, const QString &tool, const QList<QJsonObject> &arguments)
    {
        const QByteArray session = call(mcp.constFirst(), {}, initialize()).session;
        QList<QJsonObject> results(arguments.size());
        for (qsizetype first = 0; first < arguments.size(); first += 100) {
            QByteArray batch = "[";
            for (qsizetype i = first; i < std::min(arguments.size(), first + 100); ++i)
                batch += McpRequests::call(int(i), tool, arguments[i]) + ',';
            batch.back() = ']';
            for (const QJsonValue &response : call(mcp[(first / 100) % mcp.size()], session, batch).json.toArray())
                results[response[u"id"_s].toInt()] = response[u"result"_s][u"structuredContent"_s].toObject();
        }
        return results;
    }

    // Every acknowledged receipt is in the database, as acknowledged, and
    // its evidence leads to the signed head its stamp's reply carried; each
    // scope's leaves are numbered 0..n-1; each receipt's merkle is the root
    // of its leaf and those before. Every signed head is the one key's, of
    // the reference tree's root at its size, and consistent with the scope's
    // next head by the service's proof; the inclusion proof of every leaf,
    // from any instance, leads to the scope's current root.
    void checkLog(const QList<Acked> &acked, const QList<QUrl> &mcp)
    {
        QHash<QString, Acked> stored;
        QHash<QString, QStringList> ids; // of each scope, by leaf index
        QHash<QString, QList<TreeHead>> heads;
        {
            QSqlQuery rows(PostgresServer::open(u"check"_s, QUrl(m_database).path().mid(1)));
            QVERIFY(rows.exec(
                u"SELECT receipt_id, hash, scope, leaf_index, merkle FROM receipts ORDER BY scope, leaf_index"_s));
            while (rows.next()) {
                const QString id = rows.value(0).toString(), scope = rows.value(2).toString();
                QCOMPARE(rows.value(3).toLongLong(), qint64(ids[scope].size()));
                ids[scope].append(id);
                stored.insert(id, { id, rows.value(1).toString(), scope, rows.value(4).toString(), {} });
            }
            QVERIFY(rows.exec(u"SELECT key_id, scope, tree_size, root, signed_ms, signature FROM tree_heads "
                              "ORDER BY scope, tree_size"_s));
            while (rows.next()) {
                heads[rows.value(1).toString()].append({ rows.value(0).toString(), rows.value(1).toString(),
                    rows.value(2).toLongLong(), rows.value(3).toByteArray(),
                    QDateTime::fromMSecsSinceEpoch(rows.value(4).toLongLong(), QTimeZone::utc()),
                    rows.value(5).toByteArray() });
            }
        }
        QSqlDatabase::removeDatabase(u"check"_s);

        const auto key = LogPublicKey::fromPem(get(mcp.constFirst(), u"/log/key"_s));
        QVERIFY(key.ok());
        // The digests are random: a receipt id acknowledged twice could not match its one row both times.
        for (const Acked &receipt : acked) {
            const auto head = TreeHead::fromJson(receipt.evidence[u"tree_head"_s]);
            QVERIFY2(head.ok() && key->checkHead(*head).ok(), qPrintable(receipt.receiptId));
            QVERIFY(MerkleProof::inclusionHolds(receipt.evidence[u"leaf_index"_s].toInteger(), head->treeSize,
                MerkleProof::leafHash(QByteArray::fromHex(receipt.hash.toLatin1())),
                hexList(receipt.evidence[u"audit_path"_s]), head->root));
            const Acked row = stored.value(receipt.receiptId);
            QCOMPARE((QStringList { row.receiptId, row.hash, row.scope, row.merkle }),
                (QStringList { receipt.receiptId, receipt.hash, receipt.scope, receipt.merkle }));
        }
        for (auto scope = ids.cbegin(); scope != ids.cend(); ++scope) {
            QList<QByteArray> leaves;
            QStringList roots; // after each leaf
            for (const QString &id : *scope) {
                leaves.append(MerkleProof::leafHash(QByteArray::fromHex(stored[id].hash.toLatin1())));
                roots.append(QString::fromLatin1(MerkleProof::rootOf(leaves).toHex()));
                QCOMPARE(stored[id].merkle, roots.constLast());
            }
            const QList<TreeHead> &signedHeads = heads[scope.key()];
            QCOMPARE(signedHeads.constLast().treeSize, scope->size());
            QList<QJsonObject> pairs;
            for (qsizetype i = 0; i < signedHeads.size(); ++i) {
                pairs.append(QJsonObject { { u"scope"_s, scope.key() }, { u"first"_s, signedHeads[i].treeSize },
                    { u"second"_s, signedHeads.value(i + 1, signedHeads[i]).treeSize } });
            }
            const QList<QJsonObject> consistency = callEach(mcp, u"consistency"_s, pairs);
            for (qsizetype i = 0; i < signedHeads.size(); ++i) {
                const TreeHead &head = signedHeads[i], next = signedHeads.value(i + 1, head);
                const QString what = u"%1 %2..%3"_s.arg(head.scope).arg(head.treeSize).arg(next.treeSize);
                QVERIFY2(key->checkHead(head).ok(), qPrintable(what));
                QCOMPARE(QString::fromLatin1(head.root.toHex()), roots[head.treeSize - 1]);
                QVERIFY2(consistency[i].contains(u"proof"_s)
                        && MerkleProof::consistencyHolds(
                            head.treeSize, next.treeSize, head.root, next.root, hexList(consistency[i][u"proof"_s])),
                    qPrintable(what));
            }
            QList<QJsonObject> receipts;
            for (const QString &id : *scope)
                receipts.append(QJsonObject { { u"receipt_id"_s, id }, { u"tree_size"_s, scope->size() } });
            const QList<QJsonObject> proofs = callEach(mcp, u"proof"_s, receipts);
            for (qsizetype index = 0; index < scope->size(); ++index) {
                QVERIFY2(MerkleProof::inclusionHolds(index, scope->size(), leaves[index],
                             hexList(proofs[index][u"audit_path"_s]), MerkleProof::rootOf(leaves)),
                    qPrintable(u"%1 leaf %2"_s.arg(scope.key()).arg(index)));
            }
        }
    }

    // Eight clients stamping through instances for the given time; the test
    // waits for m_tally.finished to reach 8. Members, since they outlive a failed test.
    Tally m_tally { {}, {}, 8 }; // no clients running
    void stampFor(const QList<QUrl> &mcp, int ms)
    {
        m_tally.failures.clear();
        m_tally.finished = 0;
        for (int c = 0; c < 8; ++c)
            stampingClient(m_nam, mcp, { u"alpha"_s, u"beta"_s, u"gamma"_s }, QDeadlineTimer(ms), &m_tally);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!PostgresServer::available())
            QSKIP("PostgreSQL is not installed (Debian's postgresql-15; its pg_virtualenv starts the server)");
        if (!QSqlDatabase::isDriverAvailable(u"QPSQL"_s))
            QSKIP("Qt's PostgreSQL driver is not installed (Debian's libqt6sql6-psql)");
    }

    void init() { m_tally.acked.clear(); }

    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 120'000);
        for (auto &process : m_processes) {
            process->terminate();
            process->waitForFinished(10'000);
        }
        m_processes.clear();
    }

    void twoInstancesOneLog()
    {
        QVERIFY(instances());
        for (const QUrl &mcp : std::as_const(m_mcp))
            QCOMPARE(get(mcp, u"/healthz"_s), "ok");

        // A session opened on one instance serves on the other and ends on both.
        const QByteArray session = call(m_mcp[0], {}, initialize()).session;
        QCOMPARE(call(m_mcp[1], session, kPing).status, 200);
        QCOMPARE(call(m_mcp[1], session, {}, "DELETE").status, 200);
        const Reply ended = call(m_mcp[0], session, kPing);
        QCOMPARE(ended.status, 404);
        QCOMPARE(ended.json[u"error"_s][u"message"_s].toString(), u"Session not found"_s);

        stampFor(m_mcp, 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 60'000);
        QCOMPARE(m_tally.failures, QStringList());
        QVERIFY(m_tally.acked.size() > 100);
        checkLog(m_tally.acked, m_mcp);
        qInfo("%lld stamps in 10 s through two instances", qint64(m_tally.acked.size()));

        // An instance with keys of its own would sign another log, or refuse the others' tokens.
        const QStringList serve { u"--listen"_s, u"127.0.0.1:0"_s, u"--database"_s, m_database, u"--data"_s,
            data(u"other"_s) };
        ProgramRun run = runProgram(kStampd, serve);
        QVERIFY2(run.err.startsWith(u"Error: The log key %1/log-key.pem is not the one the other instances on this "
                                    "database sign with (key id "_s.arg(data(u"other"_s))),
            qPrintable(run.err));
        QCOMPARE(run.status, 1);
        QFile::remove(data(u"other"_s) + u"/log-key.pem"_s);
        QVERIFY(QFile::copy(data() + u"/log-key.pem"_s, data(u"other"_s) + u"/log-key.pem"_s));
        run = runProgram(kStampd, serve);
        QCOMPARE(run.err,
            u"Error: The token signing key %1/token-signing.key is not the one the other instances on this database "
            "use; give every instance a copy of the same key file\n"_s.arg(data(u"other"_s)));
        QCOMPARE(run.status, 1);
        // What the server said, but never the password.
        const QString url = u"postgresql://nivet:not-the-password@127.0.0.1:%1/postgres?sslmode=disable"_s;
        run = runProgram(
            kStampd, { u"--database"_s, url.arg(PostgresServer::port()), u"--data"_s, data(u"refused"_s) });
        QCOMPARE(run.err,
            u"Error: Cannot open the database postgresql://nivet@127.0.0.1:%1/postgres?sslmode=disable: "
            "connection to server at \"127.0.0.1\", port %1 failed: FATAL: password authentication "
            "failed for user \"nivet\" QPSQL: Unable to connect\n"_s.arg(PostgresServer::port()));
        QCOMPARE(run.status, 1);
    }

    void sessionCapsAndPasswordsAcrossInstances()
    {
        QVERIFY(instances({ u"--max-user-sessions"_s, u"2"_s }));
        const QByteArray first = call(m_mcp[0], {}, initialize()).session;
        const QByteArray second = call(m_mcp[1], {}, initialize()).session;
        QCOMPARE(call(m_mcp[0], second, kPing).status, 200);
        // A third of this address's sessions pushes out its one never used, whichever instance opened it.
        const QByteArray third = call(m_mcp[1], {}, initialize()).session;
        QCOMPARE(call(m_mcp[1], first, kPing).status, 404);
        QCOMPARE(call(m_mcp[0], second, kPing).status, 200);
        QCOMPARE(call(m_mcp[0], third, kPing).status, 200);

        // A password changed through one instance ends the tokens on all.
        const QStringList addUser { u"add-user"_s, u"ann"_s, u"--data"_s, data(), u"--database"_s, m_database };
        QCOMPARE(runProgram(kStampd, addUser, "first password\n").status, 0);
        const auto login = [&](const QUrl &mcp, const QByteArray &password) {
            return call(
                mcp.resolved(QUrl(u"/auth/login"_s)), {}, "{\"username\":\"ann\",\"password\":\"" + password + "\"}");
        };
        const QByteArray token = login(m_mcp[0], "first password").json[u"token"_s].toString().toLatin1();
        const auto validate
            = [&](const QUrl &mcp) { return call(mcp.resolved(QUrl(u"/auth/validate"_s)), {}, {}, "GET", token); };
        QCOMPARE(validate(m_mcp[1]).status, 200);
        QCOMPARE(runProgram(kStampd, addUser, "second password\n").status, 0);
        for (const QUrl &mcp : std::as_const(m_mcp)) {
            const Reply refused = validate(mcp);
            QCOMPARE(refused.status, 401);
            QCOMPARE(refused.body, "Invalid or expired token");
        }
        QCOMPARE(login(m_mcp[1], "second password").status, 200);
    }

    void sessionsExpireForAll()
    {
        QVERIFY(instances({ u"--session-ttl"_s, u"1s"_s }));
        const QByteArray session = call(m_mcp[0], {}, initialize()).session;
        QVERIFY(get(m_mcp[1], u"/metrics"_s).contains("\nnivet_stampd_sessions 1\n"));
        // Idle past its time, it is swept from the table, whichever instance sweeps.
        QTRY_VERIFY_WITH_TIMEOUT(get(m_mcp[1], u"/metrics"_s).contains("\nnivet_stampd_sessions 0\n"), 10'000);
        QCOMPARE(call(m_mcp[0], session, kPing).status, 404);
    }

    void killedInstanceLosesNoAcknowledgedReceipt()
    {
        QVERIFY(instances());
        // Eight clients keep the first instance committing when it is killed,
        // however slowly this machine commits.
        stampFor({ m_mcp[0] }, 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(m_tally.acked.size() >= 50, 10'000);
        ::kill(static_cast<pid_t>(m_processes.front()->processId()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 60'000);
        QVERIFY(!m_tally.failures.isEmpty()); // the kill cut requests short

        // The other instance goes on appending where the killed one stopped,
        // and after a restart of the database: the request that meets the
        // dropped connection fails, a later one reconnects.
        stampFor({ m_mcp[1] }, 1000);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 60'000);
        QCOMPARE(m_tally.failures, QStringList());
        const QString restarted = PostgresServer::restart();
        QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
        QTRY_COMPARE_WITH_TIMEOUT(get(m_mcp[1], u"/healthz"_s), "ok", 10'000);
        stampFor({ m_mcp[1] }, 300);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 30'000);
        QCOMPARE(m_tally.failures, QStringList());
        checkLog(m_tally.acked, { m_mcp[1] });
    }
};

int main(int argc, char **argv)
{
    PostgresServer::runUnderVirtualenv(argv);
    QCoreApplication app(argc, argv);
    TestPostgres test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_postgres.moc"
