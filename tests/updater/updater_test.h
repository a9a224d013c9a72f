#pragma once
// What the updater tests share: certificates and keys made by the openssl command
// line (the TLS CA and the server certificate of 127.0.0.1, the manifest signer, an
// RSA-PSS signed certificate, an issuer root with good and bad sub-CAs), the update
// host (tests/updater/https_server.py: HTTPS on 127.0.0.1, plus plain HTTP as a
// redirect target), and a watcher that answers the updater's modal messages and
// records their texts.
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <memory>

#include "popup.h"
#include "settings.h"
#include "updater.h"
#include "uikit_test.h"

namespace updtest {

using uikit::readBytes;
using uikit::writeBytes;

// Keys and certificates of one test program, in a private folder.
class Pki {
public:
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    QByteArray file(const QString& name) const { return readBytes(path(name)); }

    bool openssl(const QStringList& args, const QByteArray& input = QByteArray()) const
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start("openssl", args);
        if (!p.waitForStarted()) return false;
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning().noquote() << "openssl" << args.join(' ') << "failed:" << p.readAllStandardError();
            return false;
        }
        return true;
    }

    bool writeExt(const QString& name, const QByteArray& text) const { return writeBytes(path(name), text); }

    // A self-signed certificate.
    bool selfSigned(const QString& name, const QStringList& keyArgs, const QString& digest, const QString& subject,
                    const QStringList& ext) const
    {
        QStringList args{"req",         "-x509", "-nodes", "-keyout",    name + ".key", "-out",
                         name + ".pem", "-days", "30",     "-" + digest, "-subj",       subject};
        args << keyArgs;
        for (const QString& e : ext) args << "-addext" << e;
        return openssl(args);
    }

    // A certificate for a new key, issued by issuer; days may be negative (expired).
    bool issued(const QString& name, const QString& issuer, const QStringList& keyArgs, const QString& subject,
                const QByteArray& ext, int days = 30) const
    {
        QStringList req{"req", "-new", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject};
        req << keyArgs;
        return writeExt(name + ".ext", ext) && openssl(req) &&
               openssl({"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                        "-CAcreateserial", "-days", QString::number(days), "-sha256", "-extfile", name + ".ext", "-out",
                        name + ".pem"});
    }

    // Everything the tests use, made once.
    bool make()
    {
        const QStringList rsa{"-newkey", "rsa:2048"};
        const QStringList p384{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"};
        return dir.isValid() &&
               selfSigned("tlsca", rsa, "sha256", "/CN=Test TLS CA",
                          {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"}) &&
               issued("server", "tlsca", rsa, "/CN=127.0.0.1",
                      "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
               selfSigned("manifest", rsa, "sha256", "/O=Kelvanor/CN=Test manifest signer",
                          {"keyUsage=critical,digitalSignature,keyEncipherment"}) &&
               selfSigned("manifest384", p384, "sha384", "/CN=Test EC manifest signer",
                          {"keyUsage=critical,digitalSignature"}) &&
               openssl({"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-keyout", "pss.key", "-out", "pss.pem",
                        "-days", "30", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-subj", "/CN=PSS signed"}) &&
               selfSigned("root", p384, "sha512", "/CN=Test issuer root",
                          {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"}) &&
               selfSigned("otherroot", p384, "sha512", "/CN=Other root",
                          {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"}) &&
               issued("subca", "root", p384, "/CN=Good sub-CA",
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n") &&
               issued("notca", "root", p384, "/CN=Not a CA",
                      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n") &&
               issued("nocertsign", "root", p384, "/CN=CA without certificate signing",
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n") &&
               issued("expired", "root", p384, "/CN=Expired sub-CA",
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", -1) &&
               issued("foreign", "otherroot", p384, "/CN=Sub-CA of another root",
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    }

    QByteArray der(const QString& name) const
    {
        openssl({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
        return file(name + ".der");
    }

    // The manifest signature as the update host makes it: the key signs the SHA-256
    // digest of the manifest (openssl dgst over the 32 digest bytes).
    QByteArray signDigest(const QByteArray& data, const QString& key = "manifest", const QString& md = "sha256") const
    {
        writeBytes(path("tosign"), data);
        if (!openssl({"dgst", "-" + md, "-binary", "-out", "tosign.dgst", "tosign"})) return QByteArray();
        if (!openssl({"dgst", "-" + md, "-sign", key + ".key", "-out", "tosign.sig", "tosign.dgst"})) return {};
        return file("tosign.sig");
    }
    // A signature over the data itself, not over its digest.
    QByteArray signRaw(const QByteArray& data) const
    {
        writeBytes(path("tosign"), data);
        if (!openssl({"dgst", "-sha256", "-sign", "manifest.key", "-out", "tosign.sig", "tosign"})) return {};
        return file("tosign.sig");
    }

    QSslConfiguration tls() const
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(path("tlsca.pem")));
        return config;
    }
};

// The update host: the files of a folder over HTTPS (and plain HTTP).
class Host {
public:
    QTemporaryDir root;
    QProcess process;
    int httpsPort = 0;
    int httpPort = 0;

    bool start(const Pki& pki)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("/usr/bin/python3", {QStringLiteral(KELVANOR_UPDATER_SERVER), root.path(), pki.path("server.pem"),
                                           pki.path("server.key")});
        if (!process.waitForStarted(10000)) return false;
        QByteArray line;
        QElapsedTimer t;
        t.start();
        while (!line.contains('\n') && t.elapsed() < 20000) {
            process.waitForReadyRead(200);
            line += process.readAllStandardOutput();
        }
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() != 3 || parts[0] != "PORTS") return false;
        httpsPort = parts[1].toInt();
        httpPort = parts[2].toInt();
        return httpsPort > 0;
    }
    ~Host()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString url(const QString& rel) const { return QString("https://127.0.0.1:%1/%2").arg(httpsPort).arg(rel); }
    // Waits (up to 20 s) until the host has begun to answer a GET of the address.
    bool waitForRequest(const QString& address) const
    {
        const QByteArray line = "\"GET " + QUrl(address).path().toUtf8() + " ";
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            QFile log(root.filePath("requests.log"));
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains(line)) return true;
            QTest::qWait(20);
        }
        return false;
    }
    // mode: "" (as it is), "stall", "slow N MS" or "redirect".
    bool put(const QString& rel, const QByteArray& bytes, const QByteArray& mode = QByteArray()) const
    {
        QFile::remove(root.filePath(rel + ".mode"));
        return writeBytes(root.filePath(rel), bytes) &&
               (mode.isEmpty() || writeBytes(root.filePath(rel + ".mode"), mode));
    }
};

// A settings store of its own (a fresh file) with the manifest address and values.
inline std::unique_ptr<Settings> freshSettings(const QString& path, const QString& manifestUrl,
                                              const QMap<QString, QVariant>& stored)
{
    QFile::remove(path);
    auto settings = std::make_unique<Settings>(path);
    settings->setValue("updateManifestUrl", manifestUrl);
    for (auto it = stored.begin(); it != stored.end(); ++it) settings->setValue(it.key(), it.value());
    return settings;
}

// An updater that trusts the test's TLS CA and checks manifests with its signer.
inline std::unique_ptr<Updater> testUpdater(Settings* settings, const Pki& pki)
{
    auto updater = std::make_unique<Updater>(nullptr, settings);
    updater->setSslConfiguration(pki.tls());
    updater->setManifestCertificate(pki.file("manifest.pem"));
    return updater;
}

// A modal message of the pop-up that nothing answers (Popup::answerNext is how a
// test answers the ones it expects) is closed after 1.5 s and counted, so a test
// sees an unexpected message instead of hanging in it.
class Watchdog : public QObject {
public:
    explicit Watchdog(Popup* popup) : popup(popup)
    {
        timer.setInterval(100);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }
    int unexpected = 0;

private:
    void poll()
    {
        const bool message =
            popup->isVisible() && popup->contentWidget() == nullptr && !popup->form().buttonBox->buttons().isEmpty();
        ticks = message ? ticks + 1 : 0;
        if (ticks < 15) return;
        ticks = 0;
        ++unexpected;
        qWarning().noquote() << "unexpected message:" << popup->form().lText->text();
        popup->answer(QDialogButtonBox::Close);
    }
    Popup* popup;
    QTimer timer;
    int ticks = 0;
};

// The log lines written while it lives.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    int exactly(const QString& line) const { return int(lines().count(line)); }
    int count(const QString& part) const
    {
        int n = 0;
        for (const QString& l : lines()) n += l.contains(part) ? 1 : 0;
        return n;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        lines() << text;
        if (type != QtDebugMsg && type != QtInfoMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    QtMessageHandler previous = nullptr;
};

}  // namespace updtest
