#pragma once
// UpdaterSubCa: the last step of every update check that was not cancelled. It
// runs on the updater's finishedSig and ends the check with its own finishedSig,
// reporting what the updater leaves to it: the version information could not be
// fetched, or the installed version is current. A check on which the updater
// found a newer version, or failed with a message of its own (a bad signature, a
// bad installer), ends here without a word, and "updateAvailable" is left alone.
//
// It also holds the check of refreshed issuer (sub-CA) certificates below the
// built-in root (acceptCert); the address of their list is empty in this system,
// so no certificate is fetched. Messages go through Updater::message (a silent check
// shows none). GUI thread only; lives as long as the tray window.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "updater.h"

class App;

class UpdaterSubCa : public QWidget {
    Q_OBJECT
public:
    explicit UpdaterSubCa(Updater* updater);

    QString certsDirectory() const { return certsDir; }
    QString listAddress() const { return listUrl; }
    // A refreshed issuer certificate (DER) is taken only when it is a CA that chains
    // to the root (the built-in one unless set).
    bool acceptCert(const QByteArray& der, const QString& name) const;
    void setRoot(const QByteArray& pem) { rootPem = pem; }

signals:
    void finishedSig();
    void updateAvailable(bool available);

public slots:
    void run();
    void run2();
    void getCerts();

private:
    void upToDate();
    void versionInfoFailed(Updater::Notice notice);

    App* app = nullptr;
    QString certsDir;
    Updater* updater = nullptr;
    QStringList certNames;
    QStringList acceptedNames;
    int index = 0;
    QString listUrl;
    QByteArray rootPem;
};
