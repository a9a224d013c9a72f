// The signature verifier against keys, certificates and signatures made by the
// openssl command line.
#include <QCryptographicHash>

#include "updater_test.h"
#include "verifier.h"

// Checks the results of Verifier's verifyBuf, digest and verifyCert. initTestCase makes the keys
// and certificates once, and Qt Test runs it before the other slots, which read or sign with those
// files. The _data slots fill the tables that the slots of the same name fetch row by row.
// Expected results are 1 for accepted and 0 for refused; verifyBuf also gives -1 when it could not
// check, and digest when it does not support the size.
class VerifierTest : public QObject {
    Q_OBJECT
    updtest::Pki pki;
    const QByteArray manifest = "<KelManUpdate><linVersion>1.0.13</linVersion></KelManUpdate>\n";

private slots:
    void initTestCase() { QVERIFY(pki.make()); }

    void verifyBuf_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("cert");
        QTest::addColumn<int>("expected");
        const QByteArray good = pki.signDigest(manifest);
        QByteArray flipped = good;
        // One bit changes and the length stays, so the refusal comes from the signature's value
        // and not from its size.
        flipped[10] = char(flipped[10] ^ 0x01);
        QTest::newRow("signed digest") << manifest << good << "manifest" << 1;
        // Works on a copy, in which version 1.0.13 becomes 1.0.14.
        QTest::newRow("changed manifest") << QByteArray(manifest).replace("13", "14") << good << "manifest" << 0;
        QTest::newRow("changed signature") << manifest << flipped << "manifest" << 0;
        // signDigest hashes twice, once for the digest and once while signing it; signRaw hashes
        // once, so its signature must not match.
        QTest::newRow("signature over the raw data") << manifest << pki.signRaw(manifest) << "manifest" << 0;
        QTest::newRow("empty signature") << manifest << QByteArray() << "manifest" << 0;
        // Digest and signature both use SHA-384 here, as the certificate's own signature does.
        QTest::newRow("EC key, SHA-384 certificate")
            << manifest << pki.signDigest(manifest, "manifest384", "sha384") << "manifest384" << 1;
        // tlsca is an RSA certificate signed with SHA-256 too, so the key is what differs.
        QTest::newRow("another key's certificate") << manifest << good << "tlsca" << 0;
        // The digest comes from the certificate's own signature algorithm: RSA-PSS is
        // outside the table, so nothing is checked.
        QTest::newRow("PSS-signed certificate") << manifest << pki.signDigest(manifest, "pss") << "pss" << -1;
        QTest::newRow("no certificate") << manifest << good << "" << -1;
    }
    void verifyBuf()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, signature);
        QFETCH(QString, cert);
        QFETCH(int, expected);
        // An empty name stands for unreadable PEM text, not for an empty buffer.
        const QByteArray pem = cert.isEmpty() ? QByteArray("garbage") : pki.file(cert + ".pem");
        QCOMPARE(Verifier::verifyBuf(data, signature, pem), expected);
    }

    void pemIsReadUpToNul()
    {
        // The NUL is added as a counted byte, since appending the literal "\0" would add nothing.
        const QByteArray pem = pki.file("manifest.pem") + QByteArray(1, '\0') + "trailing bytes";
        QCOMPARE(Verifier::verifyBuf(manifest, pki.signDigest(manifest), pem), 1);
    }

    void digest()
    {
        struct Case {
            int bits;
            QCryptographicHash::Algorithm algorithm;
        };
        // Longer than every piece size, so the data is fed in several pieces.
        const QByteArray data = QByteArray(1000, 'a') + "b";
        for (const Case& c : {Case{160, QCryptographicHash::Sha1}, Case{224, QCryptographicHash::Sha224},
                              Case{256, QCryptographicHash::Sha256}, Case{384, QCryptographicHash::Sha384},
                              Case{512, QCryptographicHash::Sha512}}) {
            for (const QByteArray& in : {QByteArray(), data}) {
                QByteArray out;
                QCOMPARE(Verifier::digest(in, out, c.bits), 1);
                QCOMPARE(out, QCryptographicHash::hash(in, c.algorithm));
            }
        }
        // Starts non-empty to show that an unsupported size clears the output instead of leaving
        // an old digest in it.
        QByteArray out = "old";
        QCOMPARE(Verifier::digest(data, out, 100), -1);
        QVERIFY(out.isEmpty());
    }

    void verifyCert_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("issuer");
        QTest::addColumn<bool>("derIssuer");
        QTest::addColumn<int>("expected");
        QTest::newRow("sub-CA, PEM root") << "subca"
                                          << "root" << false << 1;
        QTest::newRow("sub-CA, DER root") << "subca"
                                          << "root" << true << 1;
        QTest::newRow("not a CA") << "notca"
                                  << "root" << false << 0;
        // Unlike "notca", this one has CA:TRUE, so the missing keyCertSign usage alone must cause
        // the refusal.
        QTest::newRow("CA without certificate signing") << "nocertsign"
                                                        << "root" << false << 0;
        QTest::newRow("expired") << "expired"
                                 << "root" << false << 0;
        QTest::newRow("issued by another root") << "foreign"
                                                << "root" << false << 0;
        // Its CA flag and key usage are good; it fails because otherroot did not sign it.
        QTest::newRow("the root itself is no sub-CA of another") << "root"
                                                                 << "otherroot" << false << 0;
    }
    void verifyCert()
    {
        QFETCH(QString, subject);
        QFETCH(QString, issuer);
        QFETCH(bool, derIssuer);
        QFETCH(int, expected);
        const QByteArray root = derIssuer ? pki.der(issuer) : pki.file(issuer + ".pem");
        QCOMPARE(Verifier::verifyCert(pki.der(subject), root), expected);
    }

    void verifyCertUnreadable()
    {
        // Unreadable input gives 0 here, where verifyBuf gives -1 for an unreadable certificate.
        QCOMPARE(Verifier::verifyCert("not a certificate", pki.file("root.pem")), 0);
        QCOMPARE(Verifier::verifyCert(pki.der("subca"), "not a certificate"), 0);
        QCOMPARE(Verifier::verifyCert(QByteArray(), QByteArray()), 0);
    }
};

QTEST_GUILESS_MAIN(VerifierTest)
#include "verifier_test.moc"
