/*
 * Sets up what the QML interface needs in the process: first the compiled resources, then the
 * types, then the context properties. Static flags let the first call of each registration step do
 * the work and later calls return. setContext belongs to one engine and has to run before that
 * engine loads the root document, which reads the properties.
 */
#include "manager_ui.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml>

#include "animated_svg.h"
#include "backend.h"
#include "blurred_view.h"
#include "borderless_helper.h"
#include "pictures.h"

// Stands outside the namespace because Q_INIT_RESOURCE declares a global function and does not
// link when used inside one.
static void initManagerResources()
{
    Q_INIT_RESOURCE(manager);
    Q_INIT_RESOURCE(manager_cards);
    Q_INIT_RESOURCE(manager_i18n);
}

namespace ManagerUi {

void initResources()
{
    static bool done = false;
    if (done) return;
    done = true;
    initManagerResources();
}

QString qmlDir()
{
    return QStringLiteral("qrc:/qml/");
}

void registerTypes(const QString& dir)
{
    // A second call ends here, so the dir of the first call stays in force for the Theme
    // singleton.
    static bool done = false;
    if (done) return;
    done = true;
    initResources();
    qmlRegisterType<Backend>("com.backend", 1, 0, "Backend");
    qmlRegisterSingletonType(QUrl(dir + "Styles.qml"), "Style", 1, 0, "Theme");
    registerHelpers();
}

void registerHelpers()
{
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterType<AnimatedSvg>("QtAnimatedSvg", 1, 0, "AnimatedSvg");
    qmlRegisterType<BlurredView>("Pictures", 1, 0, "BlurredView");
}

BorderLessHelper* borderLessHelper()
{
    static BorderLessHelper* helper = new BorderLessHelper;
    return helper;
}

void setContext(QQmlApplicationEngine& engine, const QString& startView, const QString& theme)
{
    QQmlContext* context = engine.rootContext();
    context->setContextProperty("borderLessHelper", borderLessHelper());
    context->setContextProperty("startView", startView);
    context->setContextProperty("currentTheme", theme);
    Pictures::addTo(engine);
}

}  // namespace ManagerUi
