/*
 * Runs the monitor's update check as one cycle. checkUpdate disables the menu action, stores
 * "updateInProgress" and starts the updater. A finished check passes through the sub-CA step on
 * its way to checkUpdateFin, a cancelled one goes there directly, and that method clears the flag
 * and restores the action. The result arrives separately, through updateAvailable, which redraws
 * the tray frame and may ask for the reminder balloon; a click on that balloon starts a new check
 * that talks to the user.
 */
#include "update_check.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "app.h"
#include "ipc_base.h"
#include "settings.h"
#include "subca.h"
#include "updater.h"

UpdateCheck::UpdateCheck(Updater* updater, UpdaterSubCa* subCa, Settings* settings, IpcBase* ipc, QAction* updateAction)
    : updater(updater), settings(settings), ipc(ipc), updateAction(updateAction)
{
    // Starts from the result an earlier run stored, so the tray can show the update variant before
    // the first check has ended.
    available = settings->value("updateAvailable").toString() == QLatin1String("true");
    if (!settings->value("tryIconMsgDelay").isValid()) settings->setValue("tryIconMsgDelay", 0);
    connect(updater, &Updater::canceledByUser, this, &UpdateCheck::checkUpdateFin);
    connect(updater, &Updater::finishedSig, subCa, &UpdaterSubCa::run);
    connect(subCa, &UpdaterSubCa::finishedSig, this, &UpdateCheck::checkUpdateFin);
    connect(updater, &Updater::updateAvailable, this, &UpdateCheck::updateAvailable);
    connect(this, &UpdateCheck::updateApp, this, [this] { checkUpdate(false); });
    connect(updater, &Updater::installerEnded, this, [this](bool installed) {
        emit showMessage(reminderTitle(), installed ? installedText() : notInstalledText(), kReminderMs);
    });
    showAvailability();
}

void UpdateCheck::showAvailability()
{
    if (!updateAction) return;
    // A build that cannot check shows the item, disabled, with the reason as its text.
    updateAction->setVisible(updater->hasHttpsAddress());
    const QString reason = Updater::unavailableText(updater->availability());
    if (!reason.isEmpty()) {
        updateAction->setText(reason);
        updateAction->setToolTip(reason);
    }
    updateAction->setEnabled(reason.isEmpty());
}

QString UpdateCheck::reminderText()
{
    return QCoreApplication::translate("Window", "Dostępna jest nowa wersja aplikacji");
}

QString UpdateCheck::installedText()
{
    return QCoreApplication::translate("Window", "Zainstalowano nową wersję");
}

QString UpdateCheck::notInstalledText()
{
    return QCoreApplication::translate("Window", "Nie zainstalowano nowej wersji");
}

QString UpdateCheck::reminderTitle()
{
    return App::instance()->productName() + " Manager";
}

void UpdateCheck::armStartupCheck()
{
    QTimer::singleShot(kStartupDelayMs, this, &UpdateCheck::checkUpdateSilent);
}

void UpdateCheck::notify(const char* value)
{
    if (!ipc) return;
    ipc->msgToCan(IpcMsg{{"checkForUpdate", value}});
    ipc->msgToManager(IpcMsg{{"checkForUpdate", value}});
}

void UpdateCheck::checkUpdate(bool silent)
{
    // With the updater off, the stored result is cleared too, and checkUpdateFin still runs so
    // that a flag left at "true" does not stay.
    if (!updater->isEnabled()) {
        qDebug() << "updater disabled";
        available = false;
        settings->setValue("updateAvailable", "false");
        checkUpdateFin();
        return;
    }
    if (updateAction && !updateAction->isEnabled()) {
        qDebug() << "another update in progress";
        return;
    }
    if (updateAction) updateAction->setEnabled(false);
    settings->setValue("updateInProgress", "true");
    settings->sync();
    // The same value goes out at the start and at the end, so the message alone does not tell
    // which it is; "updateInProgress" does, and is therefore stored first.
    notify("true");
    updater->run(silent);
}

void UpdateCheck::checkUpdateFin()
{
    settings->setValue("updateInProgress", "false");
    settings->sync();
    notify("true");
    // Not simply true: a build that cannot check keeps its item disabled.
    if (updateAction) updateAction->setEnabled(updater->availability() == Updater::Availability::On);
}

void UpdateCheck::updateAvailable(bool isAvailable)
{
    qDebug() << "Update available: " << (isAvailable ? "true" : "false");
    available = isAvailable;
    emit trayStateChanged();
    notify("1");
    if (isAvailable) remind();
}

void UpdateCheck::remind()
{
    const QDate last = QDate::fromString(settings->value("tryIconMsgDate").toString(), "yyyy-MM-dd");
    const int delay = settings->value("tryIconMsgDelay").toInt();
    const QDate today = clock();
    // Shown on the 10th with a delay of 3, the balloon keeps quiet up to the 12th and comes again
    // on the 13th. With a delay of 0 it comes at every find, also twice a day. A missing or
    // unreadable date counts as never shown.
    if (last.isValid() && today < last.addDays(delay)) return;
    settings->setValue("tryIconMsgDate", today.toString("yyyy-MM-dd"));
    settings->sync();
    emit showMessage(reminderTitle(), reminderText(), kReminderMs);
}

void UpdateCheck::messageClicked()
{
    // Other balloons are clicked as well, so only a click on one with the reminder's text, while
    // an update is known, leads to a check.
    if (!available || !lastMessageText.contains(reminderText())) return;
    qDebug() << "Tray icon message clicked - go for update";
    emit updateApp();
}
