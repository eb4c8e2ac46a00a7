#include "evidence/crypto.h"
#include "evidence/evidence.h"
#include "evidence/evidencecheck.h"
#include "evidence/logkey.h"
#include "evidence/merkleproof.h"
#include "evidence/rfc3161.h"

#include "testauthority.h"
#include "testenv.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

using Crypto::sha256;

QList<QByteArray> flipped(QList<QByteArray> hashes, qsizetype i)
{
    hashes[i][0] = char(hashes[i][0] ^ 1);
    return hashes;
}

// Sets the member at a path like "anchor/tree_head/root" (undefined removes it).
QJsonObject withMember(QJsonObject object, QStringView path, const QJsonValue &value)
{
    const qsizetype slash = path.indexOf(u'/');
    const QString name = path.left(slash).toString();
    object.insert(name, slash < 0 ? value : withMember(object[name].toObject(), path.mid(slash + 1), value));
    return object;
}

} // namespace

// The signed log's evidence: Merkle proofs, signed tree heads, log keys,
// RFC 3161 tokens, and the one check a client runs.
class TestEvidence : public QObject {
    Q_OBJECT
    LogKey m_key = *LogKey::generate();
    LogKey m_otherKey = *LogKey::generate();
    TestAuthority m_authority;
    QList<QByteArray> m_digests; // leaf data: raw SHA-256 digests of "0", "1", ...
    QList<QByteArray> m_leaves; // their leaf hashes
    Evidence m_evidence; // of leaf 2: head at 3 leaves, anchor at 5

    QByteArray timestamp(const QByteArray &message, const TestAuthority &authority)
    {
        const auto request = Rfc3161::request(message);
        return *Rfc3161::tokenFromResponse(authority.respond(request->der), *request);
    }

    static MerkleProof::NodeSource nodesOf(const QList<QByteArray> &leafHashes)
    {
        return [leafHashes](int level, qint64 index) -> Expected<QByteArray> {
            return MerkleProof::rootOf(leafHashes.mid(index << level, qsizetype(1) << level));
        };
    }

    TreeHead head(qint64 size, const LogKey &key)
    {
        return *key.signHead(
            u"global"_s, size, MerkleProof::rootOf(m_leaves.first(size)), QDateTime::currentDateTimeUtc());
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (int i = 0; i < 5; ++i) {
            m_digests.append(sha256(QByteArray::number(i)));
            m_leaves.append(MerkleProof::leafHash(m_digests.last()));
        }
        const auto nodes = nodesOf(m_leaves);
        m_evidence = { 2, *MerkleProof::auditPath(nodes, 2, 3), head(3, m_key),
            Anchor { head(5, m_key), *MerkleProof::auditPath(nodes, 2, 5), {} } };
        m_evidence.anchor->timestamps.append(
            { u"http://127.0.0.1:1/tsa"_s, timestamp(m_evidence.anchor->treeHead.message(), m_authority) });
    }

    // Pinned roots of published test data (their shapes split every way a
    // tree can), then every proof of every tree up to 16 leaves, and each
    // with one fault.
    void merkleProofs()
    {
        const QList<QByteArray> data { "", "00", "10", "2021", "3031", "40414243", "5051525354555657",
            "606162636465666768696a6b6c6d6e6f" };
        const QByteArray pinned[] = { "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
            "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
            "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
            "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
            "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
            "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
            "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
            "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328" };
        QList<QByteArray> leaves;
        for (qsizetype n = 0; n < data.size(); ++n) {
            leaves.append(MerkleProof::leafHash(QByteArray::fromHex(data[n])));
            QCOMPARE(MerkleProof::rootOf(leaves).toHex(), pinned[n]);
        }
        QCOMPARE(MerkleProof::rootOf({}), sha256({}));

        QList<QByteArray> hashes, roots { sha256({}) };
        for (int n = 1; n <= 16; ++n) {
            hashes.append(MerkleProof::leafHash(QByteArray::number(n)));
            roots.append(MerkleProof::rootOf(hashes));
        }
        const auto nodes = nodesOf(hashes);
        for (qint64 size = 1; size <= 16; ++size) {
            for (qint64 i = 0; i < size; ++i) {
                const auto path = MerkleProof::auditPath(nodes, i, size);
                QVERIFY(path && MerkleProof::inclusionHolds(i, size, hashes[i], *path, roots[size]));
                QVERIFY(!MerkleProof::inclusionHolds(i, size, hashes[i], *path + QList { roots[0] }, roots[size]));
                QVERIFY(!MerkleProof::inclusionHolds(i, size, hashes[(i + 1) % 16], *path, roots[size]));
                for (qsizetype k = 0; k < path->size(); ++k)
                    QVERIFY(!MerkleProof::inclusionHolds(i, size, hashes[i], flipped(*path, k), roots[size]));
                if (size > 1)
                    QVERIFY(!MerkleProof::inclusionHolds((i + 1) % size, size, hashes[i], *path, roots[size]));
            }
            for (qint64 first = 1; first <= size; ++first) {
                const auto proof = MerkleProof::consistencyProof(nodes, first, size);
                QVERIFY(proof && MerkleProof::consistencyHolds(first, size, roots[first], roots[size], *proof));
                QCOMPARE(proof->isEmpty(), first == size);
                for (qsizetype k = 0; k < proof->size(); ++k)
                    QVERIFY(!MerkleProof::consistencyHolds(first, size, roots[first], roots[size], flipped(*proof, k)));
                if (first < size) {
                    QVERIFY(!MerkleProof::consistencyHolds(first, size, roots[first - 1], roots[size], *proof));
                    QVERIFY(!MerkleProof::consistencyHolds(first, size, roots[first], roots[size - 1], *proof));
                }
            }
        }
        QVERIFY(!MerkleProof::auditPath(nodes, 3, 3) && !MerkleProof::consistencyProof(nodes, 0, 3));
        QVERIFY(!MerkleProof::consistencyHolds(2, 2, roots[2], roots[3], {})
            && !MerkleProof::consistencyHolds(2, 3, roots[2], roots[3], {}));
        QVERIFY(!MerkleProof::consistencyHolds(3, 2, roots[3], roots[2], *MerkleProof::consistencyProof(nodes, 2, 3)));
    }

    // The key on disk, its public text and id, as `openssl pkey` sees them;
    // the heads it signs.
    void keysAndHeads()
    {
        const ScopedUmask open(0);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"log-key.pem"_s);
        QVERIFY(m_key.save(path).ok());
        QCOMPARE(fileMode(path), 0600);
        QVERIFY(readFile(path).startsWith("-----BEGIN PRIVATE KEY-----\n"));
        QCOMPARE(LogKey::load(path)->keyId(), m_key.keyId());

        const QByteArray pem = m_key.publicKey().pem();
        QVERIFY(pem.startsWith("-----BEGIN PUBLIC KEY-----\n") && pem.endsWith("\n-----END PUBLIC KEY-----\n"));
        const QByteArray der = QByteArray::fromBase64(pem.split('\n')[1]);
        QCOMPARE(der.size(), 44);
        QCOMPARE(m_key.keyId().toLatin1(), sha256(der).toHex());
        QCOMPARE(LogPublicKey::fromPem(pem)->keyId(), m_key.keyId());

        QVERIFY(writeFile(path, m_authority.caPem()));
        QCOMPARE(LogKey::load(path).error().description,
            u"The log key %1 is not an unencrypted PEM private key"_s.arg(path));
        QCOMPARE(LogPublicKey::fromPem(m_authority.caPem()).error().description,
            u"the public key is not PEM text of a public key"_s);

        // A head's signed bytes exactly, and its JSON form back and forth.
        const QDateTime time(QDate(2026, 12, 7), QTime(17, 0, 0, 123), Qt::UTC);
        const TreeHead head = *m_key.signHead(u"team %1"_s, 41, sha256("r"), time);
        QCOMPARE(head.message(),
            "nivet tree head v1\nkey_id " + m_key.keyId().toLatin1() + "\nscope team %1\ntree_size 41\nroot "
                + sha256("r").toHex() + "\ntime 2026-12-07T17:00:00.123Z\n");
        QVERIFY(m_key.publicKey().verifies(head.message(), head.signature));
        const QJsonObject json = head.toJson();
        QCOMPARE(json[u"signature"_s].toString().size(), 88);
        const auto back = TreeHead::fromJson(json);
        QVERIFY(back && back->message() == head.message() && back->signature == head.signature);
        QVERIFY(!m_key.signHead(u"a\u2028b"_s, 1, sha256("r"), time));
        TreeHead changed = head; // every member is in the signed bytes above
        changed.treeSize = 42;
        QCOMPARE(m_key.publicKey().checkHead(changed).error().description,
            u"the tree head is not signed by the pinned key "_s + m_key.keyId());
    }

    void malformedEvidence_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        const auto row = [](const char *member, const QJsonValue &value, const char *error) {
            QTest::addRow("%s", member) << QString::fromLatin1(member) << value
                                        << u"evidence."_s + QLatin1String(error);
        };
        const char *time = "tree_head.time is not a UTC time like 2026-12-07T17:00:00.123Z";
        row("leaf_index", -1, "leaf_index is not a whole number from 0 to 2^53");
        row("leaf_index", qint64(1) << 54, "leaf_index is not a whole number from 0 to 2^53");
        row("audit_path", QJsonArray { QString(64, u'A') },
            "audit_path[0] is not 64 lower-case hexadecimal characters");
        row("audit_path", u"00"_s, "audit_path is not an array");
        row("tree_head", QJsonValue::Undefined, "tree_head is missing");
        row("tree_head/root", QString(63, u'0'), "tree_head.root is not 64 lower-case hexadecimal characters");
        row("tree_head/key_id", 7, "tree_head.key_id is not 64 lower-case hexadecimal characters");
        row("tree_head/scope", u"a\nb"_s, "tree_head.scope holds a control or format character");
        row("tree_head/time", u"2026-12-07T17:00:00Z"_s, time);
        row("tree_head/time", u"2026-02-30T17:00:00.000Z"_s, time);
        row("tree_head/signature", QString(88, u'!'), "tree_head.signature is not base64 of a 64-byte signature");
        row("anchor", u"x"_s, "anchor is not an object");
        row("anchor/timestamps", QJsonArray(), "anchor.timestamps is empty");
        row("anchor/timestamps", QJsonArray { QJsonObject { { u"authority"_s, u"u"_s }, { u"token"_s, u"AA=A"_s } } },
            "anchor.timestamps[0].token is not base64");
    }

    void malformedEvidence()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        QTEST(Evidence::fromJson(withMember(m_evidence.toJson(), member, value)).error().description, "error");
    }

    // Each rule of the check, broken once; "sound" is evidence that holds.
    void checks_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        const auto row = [](const char *fault, const QString &error) {
            QTest::newRow(fault) << QString::fromLatin1(fault) << error;
        };
        const QString pinned = m_key.keyId();
        row("sound", {});
        row("digest", u"the audit path does not lead to the signed root"_s);
        row("DIGEST", u"the file's digest is not 64 lower-case hexadecimal characters"_s);
        row("path", u"the audit path does not lead to the signed root"_s);
        row("index", u"the leaf index 3 is outside the signed tree of 3 leaves"_s);
        row("head key", u"the tree head names the key %1, not the pinned key %2"_s.arg(m_otherKey.keyId(), pinned));
        row("anchor root", u"the anchored tree head is not signed by the pinned key "_s + pinned);
        row("anchor scope", u"the anchored tree head is of the scope other, not global"_s);
        row("anchor path", u"the anchor's audit path does not lead to its signed root"_s);
        row("token message", u"the timestamp token covers another tree head"_s);
        row("token authority", u"the timestamp authority O = Nivet Tests, CN = Other TSA is not trusted"_s);
        row("token bytes", u"the timestamp token is not readable"_s);
        row("no token", u"the anchor carries no timestamp"_s);
    }

    void checks()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        Evidence e = m_evidence;
        QString digest = QString::fromLatin1(m_digests[2].toHex());
        const QByteArray key = m_key.publicKey().pem();
        Anchor &anchor = *e.anchor;
        const TestAuthority other(u"Other"_s);
        if (fault == u"digest")
            digest = QString::fromLatin1(m_digests[1].toHex());
        else if (fault == u"DIGEST")
            digest = digest.toUpper();
        else if (fault == u"path")
            e.auditPath = flipped(e.auditPath, 0);
        else if (fault == u"index")
            e.leafIndex = 3;
        else if (fault == u"head key")
            e.treeHead = head(3, m_otherKey);
        else if (fault == u"anchor root")
            anchor.treeHead.root = anchor.treeHead.root.toHex().left(32);
        else if (fault == u"anchor scope")
            anchor.treeHead = *m_key.signHead(u"other"_s, 5, anchor.treeHead.root, anchor.treeHead.time);
        else if (fault == u"anchor path")
            anchor.auditPath = flipped(anchor.auditPath, 0);
        else if (fault == u"token message")
            anchor.timestamps[0].token = timestamp(e.treeHead.message(), m_authority);
        else if (fault == u"token authority")
            anchor.timestamps[0].token = timestamp(anchor.treeHead.message(), other);
        else if (fault == u"token bytes")
            anchor.timestamps[0].token.append('\0');
        else if (fault == u"no token")
            anchor.timestamps.clear();
        const auto checked = checkEvidence(digest, e, key, QList { m_authority.caPem() });
        QCOMPARE(checked ? QString() : checked.error().description, error);
        if (!checked)
            return;
        QCOMPARE(checked->keyId, m_key.keyId());
        QCOMPARE(checked->treeSize, 3);
        QVERIFY(checked->anchored && checked->anchorTreeSize == 5);
        QCOMPARE(checked->timestamps.size(), 1);
        QCOMPARE(checked->timestamps[0].authority, m_authority.tsaName());
        QVERIFY(qAbs(checked->timestamps[0].time.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        QCOMPARE(checked->timestamps[0].time.time().msec(), 123);
        // Without authorities to trust, the tokens are not looked at.
        anchor.timestamps[0].token = "x";
        QVERIFY(checkEvidence(digest, e, key)->timestamps.isEmpty());
        e.anchor.reset();
        QVERIFY(!checkEvidence(digest, e, key)->anchored);
    }

    // Requests, replies and tokens, as an authority answers them.
    void timestamps()
    {
        const auto request = Rfc3161::request("head");
        const QByteArray response = m_authority.respond(request->der);
        const auto token = Rfc3161::tokenFromResponse(response, *request);
        QVERIFY(token);
        QCOMPARE(Rfc3161::checkToken(*token, "head", { m_authority.caPem() })->authority, m_authority.tsaName());

        QCOMPARE(Rfc3161::tokenFromResponse(response, *Rfc3161::request("head")).error().description,
            u"the reply answers another request (its nonce differs)"_s);
        QCOMPARE(Rfc3161::tokenFromResponse(response.chopped(1), *request).error().description,
            u"the reply is not a time-stamp response"_s);
        QVERIFY(Rfc3161::tokenFromResponse(m_authority.respond("junk"), *request)
                    .error()
                    .description.startsWith(u"the authority refused the request (status 2"_s));

        // An authority whose certificate ran out long ago still dates what it signed then.
        const TestAuthority expired(u"Old"_s, 3);
        const auto old = Rfc3161::checkToken(timestamp("head", expired), "head", { expired.caPem() });
        QVERIFY(old);
        QVERIFY(qAbs(old->time.secsTo(QDateTime::currentDateTimeUtc()) - 8 * 365 * 86400) < 60);
    }
};

QTEST_GUILESS_MAIN(TestEvidence)
#include "tst_evidence.moc"
