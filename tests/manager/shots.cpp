// Renders the manager's window on scripted cards in each theme: the home page (with
// its settings open), the page of each own-card model, the identity page with the
// ICAO fixtures, the five PIN and PUK forms, result pop-ups, the pop-up of a card
// that needs its CAN and a certificate's details, in Polish and in English; the reader
// tile with its tool tip and the open side menu for a reader whose name holds controls
// and markup ("reader_names", light theme, both languages); then, in a
// process of its own on Qt Quick's software renderer (the one of a machine without
// GL), the pop-ups again in each theme ("manager_software_<theme>_..."). One manifest
// line per picture ("file width height exact").
#include <QApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QScopeGuard>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cstdio>

#include "gui_language.h"
#include "paths/paths.h"
#include "popup.h"
#include "sysinfo.h"
#include "ui_rig.h"
#include "window_driver.h"

namespace {

bool saved(const QImage& picture, const QString& out, const QString& file)
{
    if (!picture.save(out + "/" + file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s %d %d exact\n", qPrintable(file), picture.width(), picture.height());
    std::fflush(stdout);
    return true;
}

bool save(QQuickWindow* w, const QString& out, const QString& file)
{
    uiwin::waitFor([] { return false; }, 400);  // the page drawn, its animations ended
    return saved(w->grabWindow(), out, file);
}

Popup* shownPopup()
{
    for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<Popup*>(t); p && p->isVisible()) return p;
    return nullptr;
}

// The pop-ups over the page of the ZARN card: the PIN change's results, the card that
// needs its CAN, the theme chooser and a certificate's details.
bool shootPopups(QQuickWindow* w, const QString& out, const QString& prefix)
{
    QObject* popup = w->findChild<QObject*>("popup");
    bool ok = true;
    // The results as the PIN button shows them, in the window's language.
    auto pinButton = [](const char* text) { return QCoreApplication::translate("PinButton", text); };
    QVariantMap result{{"msgType", "warning"},
                       {"title", pinButton("Nieudana zmiana PIN.")},
                       {"description", pinButton("Błędnie podano <b>Aktualny PIN</b>.<br>Pozostało prób: %1").arg(2)},
                       {"r_btnText", pinButton("Wróć")}};
    QMetaObject::invokeMethod(popup, "load", Q_ARG(QVariant, 476), Q_ARG(QVariant, 293),
                              Q_ARG(QVariant, "Components/InfoPopup.qml"), Q_ARG(QVariant, result));
    ok = ok && save(w, out, prefix + "result_wrong_pin.png");
    QVariantMap success{{"msgType", "success"}, {"title", pinButton("PIN został zmieniony.")}, {"r_btnText", "OK"}};
    QMetaObject::invokeMethod(popup, "load", Q_ARG(QVariant, 476), Q_ARG(QVariant, 293),
                              Q_ARG(QVariant, "Components/InfoPopup.qml"), Q_ARG(QVariant, success));
    ok = ok && save(w, out, prefix + "result_changed.png");
    // A contactless card with no CAN given yet, as the window tells it.
    auto window = [](const char* text) { return QCoreApplication::translate("main", text); };
    QVariantMap canNeeded{
        {"msgType", "info"},
        {"title", window("Karta wymaga numeru CAN.")},
        {"description",
         window(
             "Wpisz numer CAN karty w oknie, które się otworzyło. Gdy karta zostanie odczytana, wybierz ją ponownie.")},
        {"r_btnText", "OK"}};
    QMetaObject::invokeMethod(popup, "load", Q_ARG(QVariant, 476), Q_ARG(QVariant, 293),
                              Q_ARG(QVariant, "Components/InfoPopup.qml"), Q_ARG(QVariant, canNeeded));
    ok = ok && save(w, out, prefix + "can_required.png");
    QMetaObject::invokeMethod(popup, "load", Q_ARG(QVariant, 476), Q_ARG(QVariant, 283),
                              Q_ARG(QVariant, "Components/SetContrast/SetContrast.qml"),
                              Q_ARG(QVariant, QVariantMap()));
    ok = ok && save(w, out, prefix + "theme_chooser.png");
    QMetaObject::invokeMethod(popup, "closeAndClear");
    ok = ok && uiwin::click(w, "detailsLink") && uiwin::waitFor([] { return shownPopup() != nullptr; });
    if (Popup* details = ok ? shownPopup() : nullptr) {
        uiwin::waitFor([] { return false; }, 400);
        ok = saved(details->grab().toImage(), out, prefix + "certificate_details.png");
        details->closePopup();
        uiwin::waitFor([] { return shownPopup() == nullptr; });
    }
    return ok;
}

// A reader whose name holds an override, an isolate, a zero-width space and markup: its
// tile, the tile's tool tip under the mouse, and its entry in the open side menu under
// the mouse.
bool shootReaderNames(const QString& out, const QString& prefix)
{
    QQmlApplicationEngine engine;
    uirig::setContext(engine, "light");
    engine.load(QUrl("qrc:/qml/main.qml"));
    QQuickWindow* w = uiwin::window(engine);
    if (!w || !QTest::qWaitForWindowExposed(w)) return false;
    QObject* backend = w->findChild<QObject*>("backend");
    const QString reader = QString::fromUtf8("Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth 00 00");
    uirig::Rig().report(backend, "KELVANOR_TOVU_CL:" + reader + "||KELVANOR_TOVU:Virtual PCD 00 01||");
    QQuickItem* tile = nullptr;
    QQuickItem* name = nullptr;
    if (!uiwin::waitFor([&] { return (tile = uiwin::item(w, "readerTile_" + reader)) != nullptr; }) ||
        !(name = uiwin::findVisible(tile, "readerTileName")))
        return false;
    w->requestActivate();
    QTest::qWaitForWindowActive(w);
    QTest::mouseMove(w, name->mapToScene(QPointF(20, name->height() / 2)).toPoint());
    QObject* tip = nullptr;
    if (!uiwin::waitFor(
            [&] { return (tip = tile->findChild<QObject*>("fullTextTip")) && tip->property("visible").toBool(); }))
        std::fprintf(stderr, "no tool tip over the reader's tile\n");
    bool ok = save(w, out, prefix + "tile.png");
    QQuickItem* entry = nullptr;
    ok = ok && uiwin::click(w, "menuArrow") &&
         uiwin::waitFor([&] { return (entry = uiwin::item(w, "sideMenuCard_" + reader)) != nullptr; });
    if (!ok) return false;
    QTest::mouseMove(w, entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
    return save(w, out, prefix + "side_menu.png");
}

// The System information report with a folder on the logs folder's way refused (the home's
// ~/.local open to all): logging off, with the step and why, in the window's language, and no
// link to make the folder.
bool shootRefusedLogs(const QString& out, const QString& file)
{
    const QByteArray local = QFile::encodeName(QString::fromStdString(kelvanor::paths::homeDir()) + "/.local");
    if (!QDir().mkpath(QFile::decodeName(local)) || ::chmod(local.constData(), 0777) != 0) return false;
    const auto restore = qScopeGuard([&] { ::chmod(local.constData(), 0700); });
    QQmlApplicationEngine engine;
    uirig::setContext(engine, "light");
    engine.load(QUrl("qrc:/qml/main.qml"));
    QQuickWindow* w = uiwin::window(engine);
    if (!w || !QTest::qWaitForWindowExposed(w)) return false;
    QQuickItem* section = uiwin::item(w, "helpSection");
    const QString refused = SysInfo::logsState(false) + " (";
    const auto report = [&] {
        QQuickItem* text = uiwin::item(w, "sysInfoText");
        return text ? text->property("text").toString() : QString();
    };
    if (!section || !uiwin::click(w, section->findChild<QQuickItem*>("toggle")) ||
        !uiwin::waitFor([&] { return report().contains(refused); })) {
        std::fprintf(stderr, "no refused logs folder in the report: %s\n", qPrintable(report()));
        return false;
    }
    uiwin::click(w, "moreToggle");
    return save(w, out, file);
}

bool shootTheme(const QString& out, const QString& theme, const QString& folder, bool popupsOnly)
{
    QQmlApplicationEngine engine;
    uirig::setContext(engine, theme);
    engine.load(QUrl("qrc:/qml/main.qml"));
    QQuickWindow* w = uiwin::window(engine);
    if (!w || !QTest::qWaitForWindowExposed(w)) return false;
    QObject* root = w;
    QObject* backend = w->findChild<QObject*>("backend");
    QObject* popup = w->findChild<QObject*>("popup");
    QObject* stack = w->findChild<QObject*>("stackView");
    // Stored as the window stores a theme chosen in it: the widget pop-ups read it there.
    QMetaObject::invokeMethod(backend, "setTheme", Q_ARG(QString, theme));
    uirig::Rig().report(backend, uirig::readersValue({"KELVANOR_TOVU", "KELVANOR_SARV", "KELVANOR_SARV_II",
                                                      "KELVANOR_TOVU_CL", "TRAVIK"}));
    const QString prefix = folder + "_";
    const auto open = [&](const QString& type, const QString& reader) {
        const QString file = type == "travik" ? "PageTravik.qml" : "PageKelvanor.qml";
        QMetaObject::invokeMethod(root, "loadPage", Q_ARG(QVariant, file), Q_ARG(QVariant, type),
                                  Q_ARG(QVariant, reader), Q_ARG(QVariant, "readersView"));
        uiwin::waitFor([&] { return uiwin::currentPage(w) == type && !stack->property("busy").toBool(); }, 20000);
    };
    const auto home = [&] {
        QMetaObject::invokeMethod(popup, "closeAndClear");
        QMetaObject::invokeMethod(root, "loadPageHome", Q_ARG(QVariant, true), Q_ARG(QVariant, ""));
        uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome" && !stack->property("busy").toBool(); });
    };
    if (popupsOnly) {
        open("kelvanor_tovu", "KELVANOR_TOVU reader");
        return shootPopups(w, out, prefix);
    }
    bool ok = save(w, out, prefix + "home.png");
    QMetaObject::invokeMethod(root, "loadPageHome", Q_ARG(QVariant, false), Q_ARG(QVariant, "settingsView"));
    ok = ok && save(w, out, prefix + "home_settings.png");
    for (const QString model : {"kelvanor_tovu", "kelvanor_sarv", "kelvanor_sarv_ii", "kelvanor_tovu_cl"}) {
        open(model, model.toUpper() + " reader");
        ok = ok && save(w, out, prefix + "card_" + model + ".png");
        home();
    }
    open("travik", "TRAVIK reader");
    ok = ok && save(w, out, prefix + "travik.png");
    home();

    // The forms, on the ZARN card's page.
    open("kelvanor_tovu", "KELVANOR_TOVU reader");
    struct Form {
        const char* file;
        const char* cont;
        const char* name;
    };
    for (const Form& f : {Form{"PinChange", "pin auth", "form_pin_change"}, Form{"PinSet", "pin auth", "form_pin_set"},
                          Form{"PinUnblock", "pin auth", "form_pin_unblock"},
                          Form{"PukChange", "puk", "form_puk_change"}, Form{"PukSet", "puk", "form_puk_set"}}) {
        QVariantMap params{{"cont", f.cont}, {"pinState", 3}, {"pukState", 3}};
        if (QString(f.file).endsWith("Change") || QString(f.file).endsWith("Unblock")) params = {{"cont", f.cont}};
        QMetaObject::invokeMethod(popup, "load", Q_ARG(QVariant, 476), Q_ARG(QVariant, 399),
                                  Q_ARG(QVariant, QString("Components/ChangePin/") + f.file + ".qml"),
                                  Q_ARG(QVariant, params));
        ok = ok && save(w, out, prefix + f.name + ".png");
    }
    return shootPopups(w, out, prefix) && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    uirig::init();
    const bool software = qEnvironmentVariable("QT_QUICK_BACKEND") == "software";
    const QString folder = software ? "manager_software_" : "manager_";
    for (const auto& run : {std::pair<const char*, const char*>{"light", "light"}, {"dark", "dark"},
                            {"highContrast", "hc"}})
        if (!shootTheme(out, run.first, folder + run.second, software)) return 1;
    if (software) return 0;
    if (!shootReaderNames(out, "manager_light_reader_names_") ||
        !shootRefusedLogs(out, "manager_light_sysinfo_logs_refused.png"))
        return 1;
    GuiLanguage::apply("en");
    if (!shootTheme(out, "light", "manager_light_en", false) || !shootTheme(out, "dark", "manager_dark_en", false) ||
        !shootReaderNames(out, "manager_light_en_reader_names_") ||
        !shootRefusedLogs(out, "manager_light_en_sysinfo_logs_refused.png"))
        return 1;
    // The pop-ups once more on the software renderer, which a process chooses once.
    QProcess again;
    again.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QUICK_BACKEND", "software");
    again.setProcessEnvironment(env);
    again.start(QCoreApplication::applicationFilePath(), {out});
    return again.waitForFinished(240000) && again.exitStatus() == QProcess::NormalExit && again.exitCode() == 0 ? 0 : 1;
}
