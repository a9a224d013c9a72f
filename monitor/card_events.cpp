#include "card_events.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "app_messages.h"
#include "ctk/keychain_bus.h"
#include "ipc_base.h"
#include "security/shown_text.h"
#include "settings.h"
#include "store.h"
#include "tray_icon.h"

using namespace appmsg;

CardEvents::CardEvents(ReaderQueries* readers, Store* store, TrayIcon* icon, MonitorPeers* peers, Settings* settings)
    : readers(readers),
      store(store),
      icon(icon),
      peers(peers),
      settings(settings),
      storeMessages(*store, [readers](const QString& reader) {
          return qMakePair(readers->cardName(reader), readers->cardPrefix(reader));
      })
{
    nextCan.setSingleShot(true);
    connect(&nextCan, &QTimer::timeout, this, &CardEvents::runCanForNext);
}

// ---------------------------------------------------------------- card events

QString CardEvents::currentReader() const
{
    if (!canQueue.isEmpty()) return canQueue.last();
    return insertedReaders.isEmpty() ? QString() : insertedReaders.last();
}

void CardEvents::cardInserted(QString reader)
{
    insertedReaders.append(reader);
    canQueue.removeAll(reader);
    canQueue.append(reader);
    canTold.remove(reader);  // a card put back is news to the CAN application
    clearCertForReader(reader);
    const QPair<QString, QString> balloon = cardBalloon(true, reader);
    icon->update(balloon.first, balloon.second);
    // The pause before the CAN application is a timer: the cache channel and the
    // balloons go on meanwhile, and the order of the steps stays.
    QTimer::singleShot(delays.beforeCan, this, [this] {
        runCan();
        QTimer::singleShot(delays.managerAfterInsert, this, [this] { updateMgrReaders(); });
    });
}

void CardEvents::cardRemoved(QString reader)
{
    peers->send("Ctk", IpcMsg{{kCardRemoved, readerValue(reader)}});
    insertedReaders.removeOne(reader);
    canQueue.removeAll(reader);
    canTold.remove(reader);
    updateCanReaders();
    updateMgrReaders();
    clearCertForReader(reader);
    const QPair<QString, QString> balloon = cardBalloon(false, reader);
    icon->update(balloon.first, balloon.second);
}

void CardEvents::updateReaders()
{
    if (!readers->hasReaders()) {
        if (!icon->frames().isEmpty()) icon->showFrame(0);
        insertedReaders.clear();
        canQueue.clear();
        canTold.clear();
        if (store->getReadersQty() == 0) store->clear();
    }
    updateMgrReaders();
    updateCanReaders();
}

void CardEvents::clearCertForReader(const QString& reader)
{
    qDebug().noquote() << "Clearing certs for reader: " + reader;
    store->clearReader(reader);
    updateMgrReaders();
}

bool CardEvents::isCanRequired(const QString& reader) const
{
    if (!readers->hasReaders()) return false;
    for (const Reader& r : readers->readers())
        if (r.name() == reader) return r.secureConnectionWithPassword();
    return false;
}

IpcMsg CardEvents::canReaderMessage(bool certLoad) const
{
    const QString reader = currentReader();
    return IpcMsg{{kCurrReader, readerValue(reader)},
                  {kCanRequired, word(isCanRequired(reader))},
                  {kCertLoad, word(certLoad)},
                  {kIsr, flag(readers->hasReaders())}};
}

void CardEvents::updateCanReaders()
{
    sendToCan(canReaderMessage(false));
}

void CardEvents::noteToldToCan(const IpcMsg& m)
{
    // After its success the application closes on its reader and takes no report.
    const QString reader = readerOf(m.value(kCurrReader));
    if (canFinishing) return;
    if (!reader.isEmpty()) canTold.insert(reader);
    if (!propagationRunning) canOn = reader;
}

bool CardEvents::sendToCan(const IpcMsg& m)
{
    noteToldToCan(m);
    return peers->send("Can", m);
}

QByteArray CardEvents::readersStatus() const
{
    if (!readers->hasReaders()) return kNoReader;
    return Readers::status(readers->readers(), [this](const QString& r) { return store->isCardRead(r); });
}

IpcMsg CardEvents::managerReadersMessage(const QByteArray& canAppStatus) const
{
    return IpcMsg{{kReaders, readersStatus()}, {kCanAppStatus, canAppStatus}};
}

void CardEvents::updateMgrReaders(const QByteArray& canAppStatus)
{
    peers->send("Manager", managerReadersMessage(canAppStatus));
}

QPair<QString, QString> CardEvents::takenNotice(const QByteArray& target)
{
    if (target == "Can")
        return {QCoreApplication::translate("Window", "Aplikacja CAN niedostępna"),
                QCoreApplication::translate(
                    "Window", "Inny program zajął nazwę aplikacji CAN w sesji (%1). Karty nie zostaną odczytane.")
                    .arg(QString::fromLatin1(kChannelCan))};
    const char* const name = target == kTokenHost ? kelvanor::ctk::kTokenHostBusName : kChannelCtk;
    return {QCoreApplication::translate("Window", "Host tokenów niedostępny"),
            QCoreApplication::translate("Window",
                                        "Inny program zajął nazwę hosta tokenów w sesji (%1). Certyfikaty z kart nie "
                                        "będą dostępne w innych programach.")
                .arg(QString::fromLatin1(name))};
}

bool CardEvents::tellIfTaken(const QByteArray& target, bool balloon)
{
    const bool taken = !peers->foreignOwner(target).isEmpty();
    const QPair<QString, QString> notice = takenNotice(target);
    icon->setNotice(QString::fromLatin1(target), taken ? notice.second : QString());
    if (taken && balloon) icon->showMessage(notice.first, notice.second, TrayIcon::kNoticeBalloonMs);
    return taken;
}

QByteArray CardEvents::tellIfHostTaken(bool balloon)
{
    const bool channel = tellIfTaken("Ctk", balloon);
    const bool host = tellIfTaken(kTokenHost, balloon && !channel);
    return channel ? QByteArray("Ctk") : host ? QByteArray(kTokenHost) : QByteArray();
}

bool CardEvents::runCan()
{
    peers->runCtk();
    tellIfHostTaken(true);
    if (tellIfTaken("Can", true)) {
        // A CAN application could neither hear the monitor nor be heard: the card waits
        // in the queue for a start once the name is free.
        qDebug() << "no CAN application started: its bus name is held by a program outside the suite";
        return false;
    }
    if (canEnding) {
        if (peers->isRunning("Can")) {
            // It said it closes and has not ended: what it is sent now is lost. The card
            // waits in the queue for the next start.
            qDebug() << "the CAN application is ending; the card waits for the next one";
            waitForCanEnd();
            return true;
        }
        canEnding = false;
    }
    if (peers->isRunning("Can")) {
        // Running, or started and not yet listening (it asks for the current reader
        // itself then): never a second one beside it.
        IpcMsg m = canReaderMessage(true);
        m.insert(kWindowFocus, kOne);
        return sendToCan(m);
    }
    QStringList args{kArgMode, kArgRequestFromMonitor};
    if (peers->isMinimalPlatform())
        args << "-platform"
             << "minimal";
    if (!qEnvironmentVariable("MW_MONITOR_NO_CAN").isEmpty()) return false;
    const bool started = peers->runCan(args);
    if (started) {
        canTold.clear();
        canFinishing = false;
        canOn.clear();
    }
    QTimer::singleShot(delays.canReadersAfterStart, this, &CardEvents::updateCanReaders);
    return started;
}

void CardEvents::canClosedOn(const QString& reader)
{
    // Only a card the closing application was told about since it was put in, and
    // not one it had read already and closed on: a card put in while it closed (or
    // one it never heard of, when the close names no reader) waits for the next one.
    if (!reader.isEmpty() && canTold.contains(reader) && !canFinishing) canQueue.removeAll(reader);
    canTold.clear();
    canFinishing = false;
    canEnding = true;
    if (!canQueue.isEmpty()) waitForCanEnd();
}

void CardEvents::canEnded()
{
    if (canEnding) {
        qDebug() << "the CAN application has ended";
    } else {
        // It ended without saying it closes (a crash, a signal): as a close on the card
        // it was on (or was to be told of), and a propagation it ran has failed. Each such
        // end takes a card off the queue, so one that cannot run is not started again
        // and again.
        const QString on = canOn.isEmpty() ? currentReader() : canOn;
        qDebug().noquote() << "the CAN application has ended without its close message, on the reader " + on;
        if (propagationRunning) {
            currReader_ = on;
            propagationFin(QStringLiteral("ERR_CAN_APPLICATION_ENDED"));
        }
        if (!canFinishing) canQueue.removeAll(on);
        canClosedOn(QString());
    }
    nextCan.stop();
    runCanForNext();
}

void CardEvents::waitForCanEnd()
{
    if (nextCan.isActive()) return;
    nextCanTries = 0;
    nextCan.start(delays.canNextPoll);
}

void CardEvents::runCanForNext()
{
    if (peers->isRunning("Can")) {
        // The closing application has not ended yet: what it is sent now is lost.
        if (++nextCanTries < delays.canNextTries)
            nextCan.start(delays.canNextPoll);
        else
            qDebug() << "the CAN application does not end; the next card waits for its insertion";
        return;
    }
    canEnding = false;
    if (canQueue.isEmpty()) return;
    qDebug().noquote() << "Next card for the CAN application: " + currentReader();
    runCan();
    QTimer::singleShot(delays.managerAfterInsert, this, [this] { updateMgrReaders(); });
}

bool CardEvents::runManager()
{
    if (peers->isRunning("Manager")) return peers->send("Manager", IpcMsg{{kWindowFocus, kOne}});
    const QByteArray status = readersStatus();
    QStringList args;
    if (!status.isEmpty()) args << "-r" << QString::fromUtf8(status);
    return peers->runManager(args);
}

bool CardEvents::runManagerSettings()
{
    if (peers->isRunning("Manager")) return peers->send("Manager", IpcMsg{{kSettings, kOne}});
    return peers->runManager({"-p", "settings"});
}

void CardEvents::closeApplications()
{
    peers->send("Can", IpcMsg{{kClose, kOne}});
    peers->send("Manager", IpcMsg{{kClose, kOne}});
}

// ---------------------------------------------------------------- balloons

QPair<QString, QString> CardEvents::cardBalloon(bool inserted, const QString& reader)
{
    return {inserted ? QCoreApplication::translate("Window", "Wykryto nową kartę")
                     : QCoreApplication::translate("Window", "Karta została wyjęta"),
            kelvanor::security::shownText(reader)};
}

// ---------------------------------------------------------------- propagation result

QPair<QString, QString> CardEvents::resultBalloon(const QByteArray& result, const QString& name)
{
    const QString reader = kelvanor::security::shownText(name);
    const QString retry = QCoreApplication::translate("Window", "Przyłóż ponownie kartę do czytnika");
    if (result == kErrCtkNotResponding)
        return {QCoreApplication::translate("Window", "Plugin CrtyptoTokenKit nie odpowiada"), retry};
    if (result == kErrConnected)
        return {QCoreApplication::translate("Window", "Połączenie jest już zestawione"), reader};
    if (result.startsWith(kSuccessWord)) {
        const QList<QByteArray> parts = result.split('_');
        const QByteArray numberText = parts.size() > 1 ? parts.at(1) : QByteArray();
        bool ok = false;
        int n = numberText.toInt(&ok, 10);
        if (!ok || n < 0) n = 0;
        if (n == 0)
            return {QCoreApplication::translate("Window", "Odczytano kartę"),
                    QCoreApplication::translate("Window", "brak certyfikatów na karcie.")};
        if (n == 1) return {QCoreApplication::translate("Window", "Odczytano 1 certyfikat"), reader};
        if (n <= 4) return {QCoreApplication::translate("Window", "Odczytano %1 certyfikaty").arg(n), reader};
        return {
            QCoreApplication::translate("Window", "Liczba odczytanych certyfikatów: ") + QString::fromUtf8(numberText),
            reader};
    }
    if (result == kErrTimeout) return {QCoreApplication::translate("Window", "Karta nie odpowiada"), retry};
    return {QCoreApplication::translate("Window", "Nieudany odczyt certyfikatów"), reader};
}

void CardEvents::propagationFin(QString resultText)
{
    propagationRunning = false;
    const QString reader = currReader_;
    const QByteArray result = resultText.toUtf8();
    const QPair<QString, QString> balloon = resultBalloon(result, reader);
    const QByteArray held = result == kErrCtkNotResponding ? tellIfHostTaken(false) : QByteArray();
    if (!held.isEmpty()) {
        // Not the host being slow: another program holds its name, and putting the card
        // on again cannot help.
        icon->animStop();
        const QPair<QString, QString> notice = takenNotice(held);
        icon->showMessage(notice.first, notice.second, TrayIcon::kNoticeBalloonMs);
    } else if (result == kErrCtkNotResponding || result == kErrConnected) {
        icon->animStop();
        icon->update(balloon.first, balloon.second);
    } else if (result.startsWith(kSuccessWord)) {
        icon->animStop();
        icon->update(balloon.first, balloon.second);
        updateMgrReaders();
        checkIfShowCardActivationWarning(reader);
        QTimer::singleShot(delays.browserPrompt, this, &CardEvents::showBrowserDialogIfNeed);
    } else {
        store->clearReader(reader);
        icon->animStop();
        clearCertForReader(reader);
        icon->update(balloon.first, balloon.second);
    }
    // On the icon's clock: it does not reach into this object, which may be gone by then.
    TrayIcon* const tray = icon;
    QTimer::singleShot(delays.restingFrame, tray, [tray] { tray->update(); });
}

bool CardEvents::checkIfShowCardActivationWarning(const QString& reader)
{
    if (reader.isEmpty()) return false;
    if (settings && settings->value("showActivationWarning").toString() == kFalse) return false;
    if (!readers->forceCardActivation(reader)) return false;
    if (!store->contains(reader, Store::kCardNotActivated)) return false;
    qDebug().noquote() << "Show info for user: card activation required!! | reader: " + reader;
    if (!peers->isRunning("Manager")) peers->runManager({});
    QTimer::singleShot(delays.activationWarning, this, [this, reader] {
        peers->send("Manager", IpcMsg{{kShowInfoCardNotActivated, readerValue(reader)}});
    });
    return true;
}

void CardEvents::showBrowserDialogIfNeed()
{
    // The browser prompt after a read card belongs to the edition made for the
    // national identity card; this product is not that edition, so nothing is offered
    // here (the tray menu's prompt stays).
}

// ---------------------------------------------------------------- messages

void CardEvents::recvIpcMsg(IpcMsg msg)
{
    if (!accepts(msg, peers->channel())) return;
    if (!appmsg::fromSuite(msg)) {
        const QString line = dropped.take(msg);
        if (!line.isEmpty()) qDebug().noquote() << line;
        return;
    }
    IpcMsg answer;
    answer.encryptionId = msg.encryptionId;
    QByteArray remembered;
    bool haveResult = false;
    for (const QByteArray& key : msg.keys()) {
        const QByteArray value = msg.value(key);
        const QString rid = readerOf(msg.value(kRid));
        if (key == kGetReadersWithPace) {
            answer.insert(kReaders, readersStatus());
            answer.insert(kCanAppStatus, QByteArray(""));
        } else if (key == kDiagnoseReaders) {
            peers->send("Manager",
                        IpcMsg{{kDiagnoseReaders, readers->diagnose().toUtf8()}, {kIsr, flag(readers->hasReaders())}});
        } else if (key == kGetCurrReader) {
            const IpcMsg m = canReaderMessage(true);
            if (msg.from() == kChannelCan) noteToldToCan(m);
            for (const QByteArray& k : m.keys()) answer.insert(k, m.value(k));
        } else if (key == kPropagationStarted) {
            if (!propagationRunning) {
                icon->animStart();
                propagationRunning = true;
            }
        } else if (key == kMsgWaitingForCtk) {
            // No host can come while another program holds one of its names: that is said
            // in place of the wait.
            if (tellIfHostTaken(true).isEmpty()) {
                qDebug() << "show message WaitingFotCtk";
                icon->showMessage(QCoreApplication::translate("Window", "Trwa oczekiwanie"),
                                  QCoreApplication::translate("Window", "na plugin cryptoTokenKit"), 3000);
            }
        } else if (key == kMsgCtkWorking) {
            qDebug() << "show message msgReadingCard";
            icon->showMessage("CryptoTokenKit", QCoreApplication::translate("Window", "Trwa odczyt danych z karty"),
                              TrayIcon::kBalloonMs);
        } else if (key == kExistCanVerified || key == kSetCanToVerify || key == kSetCanVerified ||
                   key == kSetCardIsRead) {
            storeMessages.handle(msg, key, answer);
        } else if (key == kPropagationFin) {
            qDebug().noquote() << "propagationFin " + msg.toString();
            if (value.startsWith(kSuccessWord)) {
                // Read: the card leaves the queue, and the application closes on it.
                canQueue.removeAll(rid);
                canFinishing = true;
            }
            if (propagationRunning) {
                remembered = value;
                haveResult = true;
                icon->animStop();
            }
        } else if (key == kCanClosed) {
            qDebug() << "Application Can closed - message";
            propagationRunning = false;
            updateMgrReaders(kCanClosedStatus);
            icon->animStop();
            canClosedOn(rid);
        } else if (key == kCanClosedPaceInprogress) {
            qDebug() << "Application Can closed when pace Inprogress - message";
            propagationRunning = false;
            store->clearReader(rid);
            icon->animStop();
            canClosedOn(rid);
        } else if (key == kUpdateApp && value == kTrue) {
            qDebug() << "Update application clicked";
            peers->updateRequested();
        } else if (key == kSetLanguage) {
            qDebug().noquote() << "set language to: " + QString::fromUtf8(value);
            peers->languageChanged();
        } else if (key == kMonitorStillWorking) {
            qDebug() << "show message monitorStillWorking";
            icon->showMessage(QCoreApplication::translate("Window", "Aplikacja nadal działa w tle."), QString(),
                              TrayIcon::kBalloonMs);
        } else if (isCompanion(Receiver::Monitor, key)) {
            // "rid" travels with the key it belongs to
        } else {
            qDebug().noquote() << unknownKeyLog(key);
        }
    }
    if (haveResult) {
        currReader_ = readerOf(msg.value(kRid));
        propagationFin(QString::fromUtf8(remembered));
    }
    if (shouldAnswer(msg, answer)) peers->reply(msg, answer);
}
