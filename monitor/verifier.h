#pragma once
// Verifier: the updater's two checks over OpenSSL, static and without state.
//
// verifyBuf: whether a detached signature over a buffer was made with the key of a
// certificate (the update manifest). The digest is the one the certificate itself
// is signed with (SHA-1/224/256/384/512, RSA or ECDSA); the signed message is that
// digest of the data, so a valid signature is sign(hash(hash(data))), as
//   openssl dgst -sha256 -binary data > d; openssl dgst -sha256 -sign key -out sig d
// makes it. 1 valid, 0 not valid, -1 when the check cannot be made (certificate
// unreadable, its signature algorithm outside the table, e.g. RSA-PSS), other
// negative values as OpenSSL's verification reports them.
//
// verifyCert: whether a (sub-)CA certificate (DER) chains to the issuer (PEM or
// DER) as a certificate authority: X509_verify_cert with the issuer as the only
// trust anchor (signature, validity dates, CA:TRUE of the issuer), and the subject
// itself a CA (basic constraints CA:TRUE, key usage with certificate signing when
// the extension is present). 1 accepted; 0 refused or unreadable.
//
// digest: SHA of the data for 160, 224, 256, 384 or 512 bits; 1, or -1 (out empty).
#include <QByteArray>

class Verifier {
public:
    static int verifyBuf(const QByteArray& data, const QByteArray& signature, const QByteArray& certPem);
    static int verifyCert(const QByteArray& cert, const QByteArray& issuerPem);
    static int digest(const QByteArray& data, QByteArray& out, int bits);
};
