// Renders the manager's window on scripted cards in each theme: the home page (with
// its settings open), the page of each own-card model, the identity page with the
// ICAO fixtures, the five PIN and PUK forms, result pop-ups and the pop-up of a card
// that needs its CAN, in Polish and in English; one manifest line
// per picture ("file width height exact").
#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>

#include <cstdio>

#include "gui_language.h"
#include "ui_rig.h"
#include "window_driver.h"

namespace {

bool save(QQuickWindow* w, const QString& out, const QString& file)
{
    uiwin::waitFor([] { return false; }, 400);  // the page drawn, its animations ended
    if (!w->grabWindow().save(out + "/" + file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s %d %d exact\n", qPrintable(file), w->width(), w->height());
    std::fflush(stdout);
    return true;
}

bool shootTheme(const QString& out, const QString& theme, const QString& folder)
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
    uirig::Rig().report(backend, uirig::readersValue({"KELVANOR_TOVU", "KELVANOR_SARV", "KELVANOR_SARV_II",
                                                      "KELVANOR_TOVU_CL", "TRAVIK"}));
    const QString prefix = folder + "_";
    bool ok = save(w, out, prefix + "home.png");
    QMetaObject::invokeMethod(root, "loadPageHome", Q_ARG(QVariant, false), Q_ARG(QVariant, "settingsView"));
    ok = ok && save(w, out, prefix + "home_settings.png");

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
    return ok;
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
    for (const auto& run : {std::pair<const char*, const char*>{"light", "manager_light"},
                            {"dark", "manager_dark"},
                            {"highContrast", "manager_hc"}})
        if (!shootTheme(out, run.first, run.second)) return 1;
    GuiLanguage::apply("en");
    return shootTheme(out, "light", "manager_light_en") && shootTheme(out, "dark", "manager_dark_en") ? 0 : 1;
}
