/*
 * Drives the CAN window from messages, timers and user input. A reader report comes in through
 * recvIpcMsg to loadedReader, which shows the window for a CAN or goes straight to propagateCerts.
 * That polls the token host through ctkCheckLoop until ctkCheckFin gets a ready answer and starts
 * the propagator, whose start and result messages come back through recvIpcMsg. propagationFin
 * then resets the state and shows an error or closes. waitingForCtk covers the poll,
 * propagationRunning the verification, and verifyAllowed_ blocks a second submit across both.
 */
#include "can_flow.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstdlib>

#include "app.h"
#include "app_messages.h"
#include "cert_propagator.h"
#include "common.h"
#include "ctk/keychain_bus.h"
#include "gui_language.h"
#include "ipc_base.h"
#include "ipc_objc.h"
#include "remembered_can.h"
#include "settings.h"

using namespace appmsg;

// The four pointers are not owned and must outlive the flow, which is why CanApp deletes the flow
// first. The timers are single-shot: the poll goes on only because ctkCheckLoop arms ctkTimer
// again at each attempt.
CanFlow::CanFlow(CanView* v, IpcBase* endpoint, CertPropagator* p, RememberedCan* r)
    : view(v), ipc(endpoint), propagator(p), remembered(r)
{
    propagationTimer.setSingleShot(true);
    connect(&propagationTimer, &QTimer::timeout, this, &CanFlow::propagationTimedOut);
    ctkTimer.setSingleShot(true);
    connect(&ctkTimer, &QTimer::timeout, this, &CanFlow::ctkCheckLoop);
    noReaderTimer.setSingleShot(true);
    connect(&noReaderTimer, &QTimer::timeout, this, &CanFlow::closeApp);
    if (propagator)
        connect(propagator, &CertPropagator::busyRefused, this, [this](const QString& result) {
            // Only this request is refused: the running propagation goes on.
            view->showPageError(resultText(result));
        });
}

CanFlow::~CanFlow()
{
    // The application can end in the middle of a propagation, before propagationFin has wiped this
    // copy.
    RememberedCan::wipe(submittedCan);
}

QString CanFlow::resultText(const QString& result)
{
    // Only exact matches get their own text; any other result, such as the "-1" of the minidriver
    // method, falls through to the last one. The Polish texts are also the translation keys in the
    // context "Window", so a changed text here no longer finds its translation.
    if (result == kErrBusy) return QCoreApplication::translate("Window", "Urządzenie zajęte spróbuj za chwilę");
    if (result == kErrTimeout)
        return QCoreApplication::translate("Window", "Przekroczony czas oczekiwania na odpowiedź");
    if (result == kErrConnected) return QCoreApplication::translate("Window", "Nie można ponownie zestawić połączenia");
    if (result == kErrTimeoutTransmit)
        return QCoreApplication::translate("Window",
                                           "Upłynął czas połączenia, sprawdź zgodność czytnika z wymaganiami.");
    return QCoreApplication::translate("Window", "Nie udało się zestawić połączenia, sprawdź kod CAN");
}

QString CanFlow::cardKey() const
{
    return RememberedCan::cardKey(readerName);
}

QByteArray CanFlow::rememberedCan()
{
    // Empty means there is nothing to fill in. The key comes from readerName, here and at the
    // store in propagationFin, so a CAN is offered only for the card it was stored under.
    if (!remembered || !saveCan || readerName.isEmpty()) return {};
    return remembered->read(cardKey());
}

void CanFlow::start(bool monitorRunning)
{
    qDebug() << "createThreads";
    Settings* s = Settings::instance();
    // Replaces a value given earlier through setPropagationTimeout, so a different limit has to be
    // set after start().
    propagationTimeout = s->checkCanTimeout(150000);
    // The setting is stored inverted: true hides the box and turns remembering off. setSaveCan
    // writes it the same way round.
    saveCan = !s->value("hideCheckboxCANRemember").toBool();
    // No CAN in the settings file in any form: an older one's entry goes.
    s->remove("e-code:");
    const bool available = remembered && remembered->isAvailable();
    view->setRemember(saveCan, saveCan && available, available);
    if (monitorRunning) {
        qDebug() << "Monitor is running";
        readerChanges();
    }
    qDebug() << "createThreadsFin";
}

void CanFlow::readerChanges()
{
    ipc->msgToMonitor(IpcMsg{{kGetCurrReader, kOne}});
}

void CanFlow::recvIpcMsg(IpcMsg msg)
{
    if (msg.to() != ipc->name()) return;
    if (!fromSuite(msg)) {
        const QString line = dropped.take(msg);
        if (!line.isEmpty()) qDebug().noquote() << line;
        return;
    }
    IpcMsg answer;
    answer.encryptionId = msg.encryptionId;
    for (const QByteArray& key : msg.keys()) {
        const QByteArray value = msg.value(key);
        if (key == kStartPropagation) {
            // CertPropagator::run sends this to the application's own channel. A repeat during a
            // run keeps the reader and the timer as they are, but is still answered.
            if (!propagationRunning) {
                propagationRunning = true;
                currentRid_ =
                    QString::fromUtf8(value.left(value.indexOf('\0') < 0 ? value.size() : value.indexOf('\0')));
                // With a limit of 0 or less the timer never starts, and the reader-report check
                // below, which looks at the timer, then lets reports through during a run.
                if (propagationTimeout > 0 && !propagationTimer.isActive()) {
                    qDebug() << "propagationTimeout:" << propagationTimeout;
                    propagationTimer.start(propagationTimeout);
                }
            }
            answer.insert(kStartPropagationRes, kOne);
        } else if (key == kPropagationFin) {
            qDebug().noquote() << "propagationFin " + QString::fromUtf8(value);
            // After a time-out the flag is already cleared, so a result that the propagator sends
            // later is logged but not handled a second time.
            if (propagationRunning) propagationFin(QString::fromUtf8(value));
        } else if (key == kCanProgress) {
            view->log(QString::fromUtf8(value));
        } else if (key == kClose) {
            closeApp();
        } else if (key == kCurrReader) {
            // After a success the application closes on its reader: the monitor hands the
            // next card to the next start.
            if (propagationTimer.isActive() || closingAfterSuccess) continue;
            // The other keys of the same message complete this report, which is why they appear
            // below as companions with no action of their own.
            const bool canRequired = msg.value(kCanRequired) == kTrue;
            loadedReader(QString::fromUtf8(value), msg.value(kIsr) == kOne, canRequired, msg.value(kCertLoad) == kTrue);
            QByteArray env;
            if (canRequired && isDevEnvCan(env)) {
                qDebug() << "can env: ";
                submitCan(env);
            }
        } else if (key == kCheckForUpdate) {
            // The update control lives in a box that is never shown.
        } else if (key == kWindowFocus) {
            if (view->isShown()) view->activate();
        } else if (key == kSetSaveCan) {
            // notify is false: a change that arrived as a message is not sent on to the manager.
            setSaveCan(value == kOne, false);
        } else if (key == kSetLanguage) {
            qDebug().noquote() << "set language to: " + QString::fromUtf8(value);
            // The manager stored the language before it told us.
            Settings::instance()->sync();
            App::instance()->loadQtTranslator();
            GuiLanguage::applySetting();
            view->retranslate();
        } else if (key == kSetTheme) {
            view->reloadTheme();
        } else if (key == kIsr || key == kRid || key == kCtkActive || key == kCanRequired || key == kCertLoad) {
            // companions
        } else {
            qDebug().noquote() << "unknown ipc " + QString::fromUtf8(key);
        }
    }
    // Only startPropagation puts data in the answer, so the other messages get no reply even when
    // one is expected.
    if (answer.hasData() && msg.isReplyExpected()) ipc->sendReply(msg, answer);
}

bool CanFlow::isDevEnvCan(QByteArray& can) const
{
    // Outside development builds the variable is not read and can stays as the caller passed it.
    if (!Common::isDev()) return false;
    can = qgetenv("MW_CAN_NUMBER");
    if (RememberedCan::isCan(can)) return true;
    RememberedCan::wipe(can);
    return false;
}

void CanFlow::loadedReader(QString reader, bool readerConnected, bool canRequired, bool certLoad)
{
    qDebug() << "loadedReaders";
    // The monitor's routine report of the card being read changes nothing; stopped, the
    // wait would leave a card that needs no CAN without an end.
    const bool sameCard = reader.size() > 1 && reader == readerName && !canRequired;
    // While "A1" is awaited, a report of "A1" without a CAN leaves the timer running. "A1" with a
    // CAN required, another reader or an empty name ends the wait, and the report is then handled
    // like any other.
    if (waitingForCtk && !sameCard) {
        waitingForCtk = false;
        ctkTimer.stop();
        enableVerify();
    }
    if (waitingForCtk) return;
    const QString before = readerName;
    readerConnected_ = readerConnected;
    // An empty name or one of a single character counts as no reader.
    readerPresent = reader.size() > 1;
    if (!readerPresent) {
        readerName.clear();
        const QString text = readerConnected ? QCoreApplication::translate("Window", "brak karty")
                                             : QCoreApplication::translate("Window", "brak podłączonego czytnika");
        qDebug().noquote() << text;
        view->setReader(QString(), text);
        view->setEnteredCan({});
        qDebug() << "close app because no readers";
        // The close is delayed so that a card reported within noReaderCloseMs can still stop it.
        // Development builds keep the window open.
        if (!Common::isDev()) noReaderTimer.start(noReaderCloseMs);
        return;
    }
    // A card reported before the no-reader close: the window stays for it.
    noReaderTimer.stop();
    readerName = reader;
    view->setReader(reader, reader);
    guiRequired_ = canRequired;
    qDebug() << "_guiRequired" << (guiRequired_ ? "true" : "false");
    // The names are looked up only when a CAN or a certificate read is needed; a report that needs
    // neither just hides the window.
    if (const QByteArray held = (guiRequired_ || certLoad) ? hostTaken() : QByteArray(); !held.isEmpty()) {
        // No CAN asked for that no host could check, no read that cannot start.
        view->guiShow(true);
        view->showPageHostTaken(QString::fromLatin1(held));
        return;
    }
    if (guiRequired_) {
        // Raised only for a new reader, so a repeated report of the same card does not pull the
        // window to the front again.
        view->guiShow(reader != before);
        view->setVerifyEnabled(verifyAllowed_ && view->enteredCan().size() == 6);
        // Settings only in memory (no home): the remember box's state lasts for the session.
        if (!settingsNoteShown && !Settings::instance()->isKept()) {
            settingsNoteShown = true;
            view->log(QCoreApplication::translate(
                "Window", "Ustawienia nie są zapisywane na dysku: obowiązują do końca tej sesji."));
        }
    } else {
        view->guiHide();
        view->setEnteredCan({});
        view->clearError();
        // The empty CAN marks a read that needs none; such a card goes through the same wait for
        // the token host.
        if (certLoad) propagateCerts(reader, {});
    }
}

void CanFlow::submitCanForm()
{
    Common::timerStart();
    qDebug() << "submitCanForm()";
    if (!propagator) {
        qDebug() << "verify can skipped, the canchecker is not created yet";
        return;
    }
    // verifyAllowed_ covers the time from the submit to one second after the result,
    // propagationRunning the verification itself. Both are checked here because the return key
    // submits without the button.
    if (!verifyAllowed_ || propagationRunning) {
        qDebug() << "verify can skipped, can checking is already running";
        return;
    }
    QByteArray can = view->enteredCan();
    if (!RememberedCan::isCan(can)) {
        RememberedCan::wipe(can);
        view->showPageError(QCoreApplication::translate("Window", "Niepoprawny CAN. Popraw numer CAN"));
        return;
    }
    // The input is emptied only now that a valid CAN is held locally; an invalid one stays in the
    // field for the user to correct.
    view->clearEnteredCan();
    view->setVerifyEnabled(false);
    verifyAllowed_ = false;
    propagateCerts(readerName, can);
    RememberedCan::wipe(can);
}

void CanFlow::submitCan(QByteArray can)
{
    Common::timerStart();
    qDebug() << "submitCanVar()";
    if (!propagator) {
        qDebug() << "verify can skipped, the canchecker is not created yet";
        return;
    }
    // Neither verifyAllowed_ nor the six-digit rule is checked here: recvIpcMsg passes only a CAN
    // that isDevEnvCan has accepted.
    verifyAllowed_ = false;
    view->setEnteredCan(can);
    propagateCerts(readerName, can);
    RememberedCan::wipe(can);
}

void CanFlow::propagateCerts(QString reader, QByteArray can)
{
    ipc->msgToMonitor(IpcMsg{{kPropagationStarted, kTrue}});
    qDebug() << "propagateCerts()";
    // A refusal has already reached the window through busyRefused. Returning here leaves
    // submittedCan and the wait state to the verification that is still running.
    if (!propagator->setCan(reader, can)) return;
    RememberedCan::wipe(submittedCan);
    // A deep copy with its own buffer, because the callers wipe theirs right after this call while
    // this one is needed until propagationFin may store it.
    submittedCan = QByteArray(can.constData(), can.size());
    qDebug() << "hide window when establishing pace";
    view->guiHide();
    ctkCheckCount = 0;
    ctkPid = -1;
    // Must be set before ctkCheckLoop, which returns at once when no wait is on.
    waitingForCtk = true;
    if (!hostTaken().isEmpty()) return ctkGiveUp();
    ipc->msgToMonitor(IpcMsg{{kMsgWaitingForCtk, kOne}});
    ctkCheckLoop();
}

QByteArray CanFlow::hostTaken() const
{
    // The host takes its channel's bus name first, then the one it serves under: a holder of
    // either makes it end at once. Named as the user would look it up: the channel, or the
    // bus name itself.
    QByteArray held = kChannelCtk;
    QByteArray owner = IpcObjc::foreignOwner(kChannelCtk);
    if (owner.isEmpty()) {
        held = kelvanor::ctk::kTokenHostBusName;
        owner = App::foreignOwner(kelvanor::ctk::kTokenHostBusName);
    }
    if (owner.isEmpty()) return {};
    qDebug().noquote() << "the token host's name is held (" + QString::fromLatin1(held) + ") by " +
                              QString::fromUtf8(owner) + ", which is no program of the suite";
    return held;
}

void CanFlow::ctkGiveUp()
{
    // The wait ends before anything is sent, so a poll that is already due returns at its first
    // check.
    waitingForCtk = false;
    ctkTimer.stop();
    // The monitor marked a propagation running at "propagationStarted": it hears how this
    // one ended, as it would from the propagator.
    ipc->msgToMonitor(IpcMsg{{kPropagationFin, kErrCtkNotResponding}, {kRid, readerName.toUtf8()}});
    propagationFin(kErrCtkNotResponding);
}

void CanFlow::ctkCheckLoop()
{
    if (!waitingForCtk) return;
    ++ctkCheckCount;
    // The count goes up before the check, so the last count gives up instead of asking. With a
    // limit of 5 and an interval of 3000 ms, requests go out at 0, 3, 6 and 9 s and the wait ends
    // at 12 s. The names are checked each time because a program can take one during the wait.
    if (ctkCheckCount >= ctkCheckLimit || !hostTaken().isEmpty()) return ctkGiveUp();
    qDebug().noquote() << QString("ctkCheck: %1/%2").arg(ctkCheckCount).arg(ctkCheckLimit);
    // The request's limit is never longer than the interval: 2000 ms for an interval of 3000, 500
    // ms for one of 500.
    ipc->sendReceive("Ctk", IpcMsg{{kGetVersion, kOne}}, this, SLOT(ctkCheckFin(IpcMsg)),
                     qMin(2000, ctkCheckIntervalMs));
    ctkTimer.start(ctkCheckIntervalMs);
}

void CanFlow::ctkCheckFin(IpcMsg reply)
{
    // Nothing to do: ctkTimer is still running and brings the next attempt.
    if (reply.isTimeout() || reply.isBusy()) return;
    if (reply.value("tokens") == kZero) {
        // Not ready yet. The attempt counts against the limit and the next one comes at the
        // poll's interval (the timer runs): an attempt at once would spend the whole limit
        // in a few round trips while the extension is still making the card's token.
        qDebug() << "The Ctk has no tokens";
        return;
    }
    if (reply.contains("pid")) ctkPid = reply.value("pid").toInt();
    qDebug() << "Ctk started, pid=" << ctkPid;
    // Kept before the flag is cleared. A second ready answer, arriving when the wait is over and
    // the propagator runs, must not call run() again.
    const bool wasWaiting = waitingForCtk;
    waitingForCtk = false;
    ctkTimer.stop();
    if (!wasWaiting && propagator->isRunning()) return;
    ipc->msgToMonitor(IpcMsg{{kMsgCtkWorking, kOne}});
    propagator->run();
}

void CanFlow::propagationFin(QString result)
{
    propagationTimer.stop();
    propagationRunning = false;
    view->clearEnteredCan();
    // Submitting stays blocked for one more second after a result.
    QTimer::singleShot(1000, this, &CanFlow::enableVerify);
    if (result.startsWith(kSuccessWord)) {
        // Stored only after a success, and only for a card that asked for its CAN. A read without
        // one leaves submittedCan empty, which isCan is there to refuse.
        if (guiRequired_ && saveCan && remembered && view->rememberChecked() && RememberedCan::isCan(submittedCan))
            remembered->store(cardKey(), submittedCan);
        RememberedCan::wipe(submittedCan);
        view->log(QCoreApplication::translate("Window", "Dane z karty odczytane poprawnie"));
        // From here on reader reports are ignored, so a new card cannot bring the window back
        // during the delay before closing.
        closingAfterSuccess = true;
        QTimer::singleShot(successCloseMs, this, &CanFlow::closeApp);
        return;
    }
    RememberedCan::wipe(submittedCan);
    if (result == kErrCtkNotResponding) {
        // Shown: the window does not stay hidden behind a propagation that ended.
        view->guiShow(true);
        if (const QByteArray held = hostTaken(); !held.isEmpty()) {
            view->showPageHostTaken(QString::fromLatin1(held));
        } else {
            view->showPageCtkError();
        }
        return;
    }
    view->showPageError(resultText(result));
    // With a CAN required the window returns for another try. Otherwise there is nothing the user
    // could enter, so the application closes.
    if (guiRequired_) {
        view->guiShow(true);
        view->showPageError(resultText(result));
    } else {
        closeApp();
    }
}

void CanFlow::enableVerify()
{
    if (view->enteredCan().size() >= 6 && readerPresent) view->setVerifyEnabled(true);
    // Set even when the button stays off for a short CAN or a missing reader; otherwise
    // submitCanForm would go on refusing after the input is complete.
    verifyAllowed_ = true;
}

void CanFlow::sendClosed()
{
    // quitClicked reports the close and then calls closeApp, which comes here again; the flag
    // keeps it to one message.
    if (closedSent) return;
    closedSent = true;
    // A running propagation is reported with the reader it started on, since readerName may have
    // changed since then.
    if (propagationTimer.isActive() || propagationRunning)
        ipc->msgToMonitor(IpcMsg{{kCanClosedPaceInprogress, kOne}, {kRid, currentRid_.toUtf8()}});
    else
        ipc->msgToMonitor(IpcMsg{{kCanClosed, kOne}, {kRid, readerName.toUtf8()}});
}

void CanFlow::quitClicked()
{
    // Sent before the progress page, so the monitor hears of the close first.
    sendClosed();
    view->showProgressPage(
        QCoreApplication::translate("Window", "Zamykanie aplikacji"),
        readerPresent ? QCoreApplication::translate("Window", "Zdejmij kartę z czytnika") : QString());
    closeApp();
}

void CanFlow::closeApp()
{
    sendClosed();
    qDebug() << "app close";
    emit closing();
    view->quitApp();
}

void CanFlow::setSaveCan(bool save, bool notify)
{
    Settings* s = Settings::instance();
    saveCan = save;
    s->setValue("hideCheckboxCANRemember", !save);
    s->remove("e-code:");
    s->sync();
    // Turning the option off also deletes the CANs already stored, not just the saving of new
    // ones.
    if (!save && remembered) remembered->forgetAll();
    const bool available = remembered && remembered->isAvailable();
    // Switched off, the box stays in view (unchecked) until the next start.
    view->setRemember(true, save && available, available);
    if (notify) ipc->msgToManager(IpcMsg{{kSetSaveCan, save ? kOne : kZero}});
}
