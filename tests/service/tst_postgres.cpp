// nivet-stampd on PostgreSQL, as operators run it: real processes on
// loopback ports sharing one database of a server the test starts itself.
#include "evidence/logpublickey.h"
#include "evidence/merkleproof.h"
#include "evidence/treehead.h"
#include "postgresserver.h"
#include "servicetestkit.h"
#include "stampdload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

using namespace StampdLoad;

Reply call(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &session, const QByteArray &body,
    const QByteArray &method = "POST", const QByteArray &token = {})
{
    return QCoro::waitFor(send(nam, url, session, body, method, token));
}

QJsonObject toolResult(const QJsonValue &response)
{
    return response[u"result"_s][u"structuredContent"_s].toObject();
}

// The root after each leaf, computed from the complete subtrees so far:
// the tree of n leaves is its perfect subtrees folded from the right.
QStringList rootsAfterEachLeaf(const QList<QByteArray> &leafHashes)
{
    QList<QByteArray> peaks;
    QStringList roots;
    for (qsizetype i = 0; i < leafHashes.size(); ++i) {
        peaks.append(leafHashes[i]);
        for (qsizetype size = i + 1; size % 2 == 0; size /= 2) {
            const QByteArray right = peaks.takeLast();
            peaks.last() = MerkleProof::nodeHash(peaks.last(), right);
        }
        QByteArray root = peaks.last();
        for (qsizetype p = peaks.size() - 2; p >= 0; --p)
            root = MerkleProof::nodeHash(peaks[p], root);
        roots.append(QString::fromLatin1(root.toHex()));
    }
    return roots;
}

} // namespace

class TestPostgres : public QObject {
    Q_OBJECT
    PostgresServer m_server;
    QTemporaryDir m_dir;
    QNetworkAccessManager m_nam;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    int m_databases = 0;

    QString newDatabase()
    {
        const QString url = m_server.createDatabase(u"stamps%1"_s.arg(++m_databases));
        if (url.isEmpty())
            qFatal("no database");
        return url;
    }

    QString data(const QString &name = u"keys"_s) const { return m_dir.filePath(name); }

    // A nivet-stampd serving on a free loopback port; its base URL, or an empty one.
    QUrl startInstance(const QString &url, const QString &dataDir, const QStringList &flags = {})
    {
        Instance instance = StampdLoad::start(
            QStringLiteral(NIVET_STAMPD_BINARY), QStringList { u"--data"_s, dataDir, u"--database"_s, url } + flags);
        m_processes.push_back(std::move(instance.process));
        return instance.base;
    }

    // stampd run to its end: exit code and standard error.
    std::pair<int, QString> runStampd(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        process.start(QStringLiteral(NIVET_STAMPD_BINARY), args);
        process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(30'000))
            return { -1, u"did not finish"_s };
        return { process.exitCode(), QString::fromUtf8(process.readAllStandardError()) };
    }

    // Every acknowledged receipt is in the database once, as acknowledged;
    // each scope's leaves are numbered 0..n-1; each receipt's merkle is the
    // root of its leaf and those before; the inclusion proof of every
    // receipt, from either instance, leads to the scope's current root. Every
    // signed head is the one key's, of the reference tree's root at its size,
    // and consistent with the scope's next head by the service's proof; each
    // receipt's evidence leads to the head its stamp's reply carried.
    void checkLog(const QString &url, const QList<Acked> &acked, const QList<QUrl> &instances)
    {
        const QUrl parsed(url);
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, u"check"_s);
        db.setHostName(parsed.host());
        db.setPort(parsed.port());
        db.setUserName(parsed.userName());
        db.setPassword(parsed.password());
        db.setDatabaseName(parsed.path().mid(1));
        QVERIFY(db.open());
        QSqlQuery rows(db);
        QVERIFY(rows.exec(
            u"SELECT receipt_id, hash, scope, leaf_index, merkle FROM receipts ORDER BY scope, leaf_index"_s));
        QHash<QString, Acked> stored;
        QHash<QString, QList<QByteArray>> leaves;
        QHash<QString, QStringList> ids;
        while (rows.next()) {
            const QString scope = rows.value(2).toString();
            QCOMPARE(rows.value(3).toLongLong(), qint64(leaves[scope].size()));
            leaves[scope].append(MerkleProof::leafHash(QByteArray::fromHex(rows.value(1).toByteArray())));
            ids[scope].append(rows.value(0).toString());
            stored.insert(rows.value(0).toString(),
                { rows.value(0).toString(), rows.value(1).toString(), scope, rows.value(4).toString(), {} });
        }
        QSqlQuery sizes(db);
        QVERIFY(sizes.exec(u"SELECT scope, size FROM scopes"_s));
        while (sizes.next())
            QCOMPARE(sizes.value(1).toLongLong(), qint64(leaves.value(sizes.value(0).toString()).size()));
        QSqlQuery headRows(db);
        QVERIFY(headRows.exec(
            u"SELECT scope, tree_size, root, signed_ms, key_id, signature FROM tree_heads ORDER BY scope, tree_size"_s));
        QHash<QString, QList<TreeHead>> heads;
        while (headRows.next()) {
            heads[headRows.value(0).toString()].append({ headRows.value(4).toString(), headRows.value(0).toString(),
                headRows.value(1).toLongLong(), headRows.value(2).toByteArray(),
                QDateTime::fromMSecsSinceEpoch(headRows.value(3).toLongLong(), QTimeZone::utc()),
                headRows.value(5).toByteArray() });
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"check"_s);

        QUrl keyUrl = instances.constFirst();
        keyUrl.setPath(u"/log/key"_s);
        const auto key = LogPublicKey::fromPem(call(m_nam, keyUrl, {}, {}, "GET").body);
        QVERIFY(key.ok());
        QSet<QString> seen;
        for (const Acked &receipt : acked) {
            const auto head = TreeHead::fromJson(receipt.evidence[u"tree_head"_s]);
            QVERIFY2(head.ok() && key->checkHead(*head).ok(), qPrintable(receipt.receiptId));
            QList<QByteArray> path;
            for (const QJsonValue &hash : receipt.evidence[u"audit_path"_s].toArray())
                path.append(QByteArray::fromHex(hash.toString().toLatin1()));
            QVERIFY(MerkleProof::inclusionHolds(receipt.evidence[u"leaf_index"_s].toInteger(), head->treeSize,
                MerkleProof::leafHash(QByteArray::fromHex(receipt.hash.toLatin1())), path, head->root));
            QVERIFY2(!seen.contains(receipt.receiptId), qPrintable(receipt.receiptId));
            seen.insert(receipt.receiptId);
            QVERIFY2(stored.contains(receipt.receiptId), qPrintable(u"lost: "_s + receipt.receiptId));
            const Acked &row = stored[receipt.receiptId];
            QCOMPARE(row.hash, receipt.hash);
            QCOMPARE(row.scope, receipt.scope);
            QCOMPARE(row.merkle, receipt.merkle);
        }
        for (auto scope = leaves.cbegin(); scope != leaves.cend(); ++scope) {
            const QStringList roots = rootsAfterEachLeaf(*scope);
            for (qsizetype i = 0; i < roots.size(); ++i)
                QCOMPARE(stored[ids[scope.key()][i]].merkle, roots[i]);
            const QByteArray root = QByteArray::fromHex(roots.constLast().toLatin1());
            const qint64 size = scope->size();
            const Reply opened = call(m_nam, instances.constFirst(), {}, McpRequests::initialize());
            const QList<TreeHead> &signedHeads = heads[scope.key()];
            QCOMPARE(signedHeads.constLast().treeSize, size);
            for (qsizetype h = 0; h < signedHeads.size(); h += 100) {
                QByteArray batch = "[";
                for (qsizetype i = h; i < std::min(signedHeads.size(), h + 100); ++i) {
                    const TreeHead &head = signedHeads[i];
                    QVERIFY2(key->checkHead(head).ok(), qPrintable(u"%1 %2"_s.arg(head.scope).arg(head.treeSize)));
                    QCOMPARE(QString::fromLatin1(head.root.toHex()), roots[head.treeSize - 1]);
                    const qint64 next = signedHeads.value(i + 1, head).treeSize;
                    batch += McpRequests::call(int(i), u"consistency"_s,
                                 { { u"scope"_s, head.scope }, { u"first"_s, head.treeSize }, { u"second"_s, next } })
                        + ',';
                }
                batch.back() = ']';
                const Reply proofs = call(m_nam, instances[(h / 100) % instances.size()], opened.session, batch);
                for (const QJsonValue &response : proofs.json.toArray()) {
                    const qsizetype i = response[u"id"_s].toInteger();
                    const TreeHead &first = signedHeads[i];
                    const TreeHead &second = signedHeads.value(i + 1, first);
                    QList<QByteArray> proof;
                    for (const QJsonValue &hash : toolResult(response)[u"proof"_s].toArray())
                        proof.append(QByteArray::fromHex(hash.toString().toLatin1()));
                    QVERIFY2(
                        MerkleProof::consistencyHolds(first.treeSize, second.treeSize, first.root, second.root, proof),
                        qPrintable(u"%1 %2..%3"_s.arg(first.scope).arg(first.treeSize).arg(second.treeSize)));
                }
            }
            for (qsizetype first = 0; first < size; first += 100) {
                QByteArray batch = "[";
                for (qsizetype i = first; i < std::min(size, first + 100); ++i) {
                    batch += McpRequests::call(int(i), u"proof"_s,
                                 { { u"receipt_id"_s, ids[scope.key()][i] }, { u"tree_size"_s, size } })
                        + ',';
                }
                batch.back() = ']';
                const Reply proofs = call(m_nam, instances[(first / 100) % instances.size()], opened.session, batch);
                QCOMPARE(proofs.status, 200);
                for (const QJsonValue &response : proofs.json.toArray()) {
                    const qint64 index = response[u"id"_s].toInteger();
                    QList<QByteArray> path;
                    for (const QJsonValue &hash : toolResult(response)[u"audit_path"_s].toArray())
                        path.append(QByteArray::fromHex(hash.toString().toLatin1()));
                    QVERIFY2(MerkleProof::inclusionHolds(index, size, (*scope)[index], path, root),
                        qPrintable(u"%1 leaf %2"_s.arg(scope.key()).arg(index)));
                }
            }
        }
    }

    // Eight clients stamping through instances for the given time; the test
    // waits for m_tally.finished to reach 8. Members, since they outlive a failed test.
    Tally m_tally { {}, {}, 8 }; // no clients running
    void stampFor(const QList<QUrl> &instances, int ms)
    {
        m_tally.failures.clear();
        m_tally.finished = 0;
        for (int c = 0; c < 8; ++c)
            stampingClient(m_nam, instances, { u"alpha"_s, u"beta"_s, u"gamma"_s }, QDeadlineTimer(ms), &m_tally);
    }

    QList<QUrl> mcpUrls(const QList<QUrl> &bases)
    {
        QList<QUrl> urls;
        for (QUrl base : bases) {
            base.setPath(u"/mcp"_s);
            urls.append(base);
        }
        return urls;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (PostgresServer::binDir().isEmpty())
            QSKIP("PostgreSQL is not installed (initdb and pg_ctl: Debian's postgresql-15)");
        if (!QSqlDatabase::isDriverAvailable(u"QPSQL"_s))
            QSKIP("Qt's PostgreSQL driver is not installed (Debian's libqt6sql6-psql)");
        const QString problem = m_server.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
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

    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        const QString port = QString::number(m_server.port());
        QTest::newRow("") << QStringList { u"--database"_s, u"mysql://nivet@127.0.0.1/stamps"_s }
                          << u"Error: The database must be a postgresql:// URL, such as "
                             "postgresql://nivet@db.example:5432/nivet\n"_s;
        QTest::newRow("") << QStringList { u"--database"_s, u"postgresql://nivet:%1@127.0.0.1:%2"_s.arg(u"pw"_s, port) }
                          << u"Error: postgresql://nivet@127.0.0.1:%1 names no database\n"_s.arg(port);
        QTest::newRow("")
            << QStringList { u"--database"_s,
                   u"postgresql://nivet:not-the-password@127.0.0.1:%1/postgres?sslmode=disable"_s.arg(port) }
            << u"Error: Cannot open the database postgresql://nivet@127.0.0.1:%1/postgres?sslmode=disable: "
               "connection to server at \"127.0.0.1\", port %1 failed: FATAL: password authentication "
               "failed for user \"nivet\" QPSQL: Unable to connect\n"_s.arg(port);
        QTest::newRow("") << QStringList { u"--database"_s, u"postgresql://127.0.0.1/x?options=-c%20a=b"_s }
                          << u"Error: The option \"options\" of the database URL holds a blank, quote, backslash or "
                             "semicolon\n"_s;
        QTest::newRow("") << QStringList { u"backup"_s, u"copy"_s, u"--database"_s, u"postgresql://127.0.0.1/x"_s }
                          << u"Error: backup copies the SQLite database only; back up PostgreSQL with its own tool, "
                             "pg_dump (for example: pg_dump --format=custom --file=FILE DBNAME)\n"_s;
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const auto [status, err] = runStampd(args + QStringList { u"--data"_s, data(u"refused"_s) });
        QCOMPARE(err, error);
        QCOMPARE(status, 1);
    }

    void twoInstancesOneLog()
    {
        const QString url = newDatabase();
        const QList<QUrl> bases { startInstance(url, data()), startInstance(url, data()) };
        QVERIFY(!bases[0].isEmpty() && !bases[1].isEmpty());
        const QList<QUrl> mcp = mcpUrls(bases);
        for (QUrl base : bases) {
            base.setPath(u"/healthz"_s);
            QCOMPARE(call(m_nam, base, {}, {}, "GET").body, "ok");
        }

        // A session opened on one instance serves on the other and ends on both.
        const Reply opened = call(m_nam, mcp[0], {}, McpRequests::initialize());
        QCOMPARE(call(m_nam, mcp[1], opened.session, R"({"jsonrpc":"2.0","id":7,"method":"ping"})").status, 200);
        QCOMPARE(call(m_nam, mcp[1], opened.session, {}, "DELETE").status, 200);
        const Reply ended = call(m_nam, mcp[0], opened.session, R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
        QCOMPARE(ended.status, 404);
        QCOMPARE(ended.json[u"error"_s][u"message"_s].toString(), u"Session not found"_s);

        stampFor(mcp, 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 60'000);
        QCOMPARE(m_tally.failures, QStringList());
        QVERIFY(m_tally.acked.size() > 100);
        checkLog(url, m_tally.acked, mcp);
        qInfo("%lld stamps in 10 s through two instances", qint64(m_tally.acked.size()));

        // An instance with keys of its own would sign another log, or refuse the others' tokens.
        const QStringList serve { u"--listen"_s, u"127.0.0.1:0"_s, u"--database"_s, url, u"--data"_s };
        auto [status, err] = runStampd(serve + QStringList { data(u"other"_s) });
        QVERIFY2(err.startsWith(u"Error: The log key %1/log-key.pem is not the one the other instances on this "
                                "database sign with (key id "_s.arg(data(u"other"_s))),
            qPrintable(err));
        QCOMPARE(status, 1);
        QFile::remove(data(u"other"_s) + u"/log-key.pem"_s);
        QVERIFY(QFile::copy(data() + u"/log-key.pem"_s, data(u"other"_s) + u"/log-key.pem"_s));
        std::tie(status, err) = runStampd(serve + QStringList { data(u"other"_s) });
        QCOMPARE(err,
            u"Error: The token signing key %1/token-signing.key is not the one the other instances on this database "
            "use; give every instance a copy of the same key file\n"_s.arg(data(u"other"_s)));
        QCOMPARE(status, 1);
    }

    void sessionCapsAcrossInstances()
    {
        const QString url = newDatabase();
        const QStringList flags { u"--max-user-sessions"_s, u"2"_s };
        const QList<QUrl> mcp = mcpUrls({ startInstance(url, data(), flags), startInstance(url, data(), flags) });
        const QByteArray ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
        const QByteArray first = call(m_nam, mcp[0], {}, McpRequests::initialize()).session;
        const QByteArray second = call(m_nam, mcp[1], {}, McpRequests::initialize()).session;
        QCOMPARE(call(m_nam, mcp[0], second, ping).status, 200);
        // A third of this address's sessions pushes out its one never used, whichever instance opened it.
        const QByteArray third = call(m_nam, mcp[1], {}, McpRequests::initialize()).session;
        QCOMPARE(call(m_nam, mcp[1], first, ping).status, 404);
        QCOMPARE(call(m_nam, mcp[0], second, ping).status, 200);
        QCOMPARE(call(m_nam, mcp[0], third, ping).status, 200);
    }

    void sessionsExpireForAll()
    {
        const QString url = newDatabase();
        const QStringList flags { u"--session-ttl"_s, u"1s"_s };
        const QList<QUrl> bases { startInstance(url, data(), flags), startInstance(url, data(), flags) };
        const QList<QUrl> mcp = mcpUrls(bases);
        const QByteArray session = call(m_nam, mcp[0], {}, McpRequests::initialize()).session;
        QUrl metrics = bases[1];
        metrics.setPath(u"/metrics"_s);
        QVERIFY(call(m_nam, metrics, {}, {}, "GET").body.contains("\nnivet_stampd_sessions 1\n"));
        // Idle past its time, it is swept from the table, whichever instance sweeps.
        QTRY_VERIFY_WITH_TIMEOUT(
            call(m_nam, metrics, {}, {}, "GET").body.contains("\nnivet_stampd_sessions 0\n"), 10'000);
        QCOMPARE(call(m_nam, mcp[0], session, R"({"jsonrpc":"2.0","id":3,"method":"ping"})").status, 404);
    }

    void passwordChangeAcrossInstances()
    {
        const QString url = newDatabase();
        const QStringList addUser { u"add-user"_s, u"ann"_s, u"--data"_s, data(), u"--database"_s, url };
        QCOMPARE(runStampd(addUser, "first password\n").first, 0);
        const QList<QUrl> bases { startInstance(url, data()), startInstance(url, data()) };
        QVERIFY(!bases[0].isEmpty() && !bases[1].isEmpty());
        const auto endpoint = [&](int instance, const QString &path) {
            QUrl endpoint = bases[instance];
            endpoint.setPath(path);
            return endpoint;
        };
        const Reply login
            = call(m_nam, endpoint(0, u"/auth/login"_s), {}, R"({"username":"ann","password":"first password"})");
        QCOMPARE(login.status, 200);
        const QByteArray token = login.json[u"token"_s].toString().toLatin1();
        QCOMPARE(call(m_nam, endpoint(1, u"/auth/validate"_s), {}, {}, "GET", token).status, 200);

        QCOMPARE(runStampd(addUser, "second password\n").first, 0);
        for (int instance : { 0, 1 }) {
            const Reply refused = call(m_nam, endpoint(instance, u"/auth/validate"_s), {}, {}, "GET", token);
            QCOMPARE(refused.status, 401);
            QCOMPARE(refused.body, "Invalid or expired token");
        }
        QCOMPARE(
            call(m_nam, endpoint(1, u"/auth/login"_s), {}, R"({"username":"ann","password":"second password"})").status,
            200);
    }

    void databaseRestart()
    {
        const QString url = newDatabase();
        QUrl health = startInstance(url, data());
        QVERIFY(!health.isEmpty());
        health.setPath(u"/healthz"_s);
        QCOMPARE(call(m_nam, health, {}, {}, "GET").body, "ok");
        const QString restarted = m_server.restart();
        QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
        // The request that meets the dropped connection fails; a later one reconnects.
        QTRY_COMPARE_WITH_TIMEOUT(call(m_nam, health, {}, {}, "GET").body, "ok", 10'000);
        health.setPath(u"/mcp"_s);
        stampFor({ health }, 300);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 30'000);
        QCOMPARE(m_tally.failures, QStringList());
    }

    void killedInstanceLosesNoAcknowledgedReceipt()
    {
        const QString url = newDatabase();
        const QList<QUrl> bases { startInstance(url, data()), startInstance(url, data()) };
        QVERIFY(!bases[0].isEmpty() && !bases[1].isEmpty());
        const QList<QUrl> mcp = mcpUrls(bases);
        // Eight clients keep the first instance committing when it is killed.
        stampFor({ mcp[0] }, 4000);
        QTRY_VERIFY_WITH_TIMEOUT(m_tally.acked.size() >= 200, 30'000);
        ::kill(static_cast<pid_t>(m_processes.front()->processId()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 60'000);
        QVERIFY(!m_tally.failures.isEmpty()); // the kill cut requests short

        // The other instance goes on appending where the killed one stopped.
        stampFor({ mcp[1] }, 1000);
        QTRY_COMPARE_WITH_TIMEOUT(m_tally.finished, 8, 60'000);
        QCOMPARE(m_tally.failures, QStringList());
        checkLog(url, m_tally.acked, { mcp[1] });
    }
};

QTEST_GUILESS_MAIN(TestPostgres)
#include "tst_postgres.moc"
