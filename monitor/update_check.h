#pragma once
// UpdateCheck: when the tray monitor checks for updates and how it tells the other
// applications and the user. The tray window owns one and forwards to it: its menu
// entry "Aktualizuj" (updateAction, which doubles as the "a check runs" flag: it is
// disabled from the start of a check to its end), the CAN application's "updateApp",
// the balloon clicks and the start-up check (armStartupCheck, 500 ms after start).
//
// Around every check "updateInProgress" is stored "true"/"false" and the CAN
// application and the manager get "checkForUpdate" = "true". When an update is
// found the reminder balloon is asked for (showMessage), at most once every
// "tryIconMsgDelay" days (0: every time) counted from "tryIconMsgDate". When the
// package installer the updater handed a release to ends, a balloon says whether the
// new version was installed (installedText, notInstalledText).
//
// The updater, sub-CA step, settings, channel and action are the window's (not
// owned). GUI thread only.
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class IpcBase;
class QAction;
class Settings;
class Updater;
class UpdaterSubCa;

class UpdateCheck : public QObject {
    Q_OBJECT
public:
    static constexpr int kStartupDelayMs = 500;
    static constexpr int kReminderMs = 10000;

    UpdateCheck(Updater* updater, UpdaterSubCa* subCa, Settings* settings, IpcBase* ipc, QAction* updateAction);

    bool isUpdateAvailable() const { return available; }
    // The text of the balloon shown last (the tray window records it).
    void setLastMessageText(const QString& text) { lastMessageText = text; }
    static QString reminderText();
    static QString reminderTitle();
    static QString installedText();
    static QString notInstalledText();
    // Today as the reminder sees it (tests move the clock).
    void setClock(std::function<QDate()> today) { clock = std::move(today); }
    void armStartupCheck();
    // The menu item as the updater stands: hidden without an HTTPS address, disabled
    // with the reason as its text in a build that cannot check (after each retranslation).
    void showAvailability();

signals:
    void updateApp();
    void showMessage(const QString& title, const QString& text, int ms);
    // The tray frame is to be drawn again (the update variant follows isUpdateAvailable).
    void trayStateChanged();

public slots:
    void checkUpdate(bool silent = false);
    void checkUpdateSilent() { checkUpdate(true); }
    void checkUpdateFin();
    void updateAvailable(bool isAvailable);
    void messageClicked();

private:
    void notify(const char* value);
    void remind();

    Updater* updater = nullptr;
    Settings* settings = nullptr;
    QPointer<IpcBase> ipc;
    QPointer<QAction> updateAction;
    bool available = false;
    QString lastMessageText;
    std::function<QDate()> clock = [] { return QDate::currentDate(); };
};
