/*
 * Closes an update check with silence, a download-failure notice or the up-to-date notice, chosen
 * from the updater's state and its downloader's error. Each path through run() emits finishedSig
 * once, whatever the outcome.
 */
#include "subca.h"

#include <QDebug>
#include <QNetworkReply>

#include "app.h"
#include "downloader.h"
#include "updater.h"
#include "verifier.h"

// app is declared before certsDir in the class, so it is already set when certsDir is built from
// it.
UpdaterSubCa::UpdaterSubCa(Updater* updater)
    : QWidget(nullptr),
      app(App::instance()),
      certsDir(app->cacheDir().isEmpty() ? QString() : app->cacheDir() + "certs/"),
      updater(updater),
      rootPem(Updater::builtinSubCaRoot())
{
}

bool UpdaterSubCa::acceptCert(const QByteArray& der, const QString& name) const
{
    // Only a result of 1 accepts the certificate.
    if (Verifier::verifyCert(der, rootPem) == 1) return true;
    qDebug() << "Cert signatre is not valid" << name;
    return false;
}

void UpdaterSubCa::run()
{
    // Has to come first: upToDate() would otherwise switch off the flag of an update just found.
    if (updater->isUpdateFound() || updater->hasFailed()) {
        emit finishedSig();
        return;
    }
    if (updater->downloader()->error() != QNetworkReply::NoError) {
        versionInfoFailed(Updater::Notice::VersionInfo);
        return;
    }
    if (!listUrl.isEmpty()) {
        run2();
        return;
    }
    upToDate();
}

void UpdaterSubCa::run2()
{
    if (updater->downloader()->error() != QNetworkReply::NoError) {
        versionInfoFailed(Updater::Notice::CertServer);
        return;
    }
    upToDate();
}

void UpdaterSubCa::getCerts()
{
    // The list's format is not fixed in this system: with an empty address there
    // is nothing to fetch.
    run2();
}

void UpdaterSubCa::upToDate()
{
    updater->setUpdateAvailable(false);
    updater->message(Updater::Notice::UpToDate, "current version is up to date");
    emit finishedSig();
}

void UpdaterSubCa::versionInfoFailed(Updater::Notice notice)
{
    // Names the part after the last slash: "a/b/list.txt" gives "list.txt download failed".
    updater->message(notice, listUrl.section('/', -1) + " download failed");
    emit finishedSig();
}
