// The integrator and the browser prompt as the scripts with the real browsers drive
// them, in the home $HOME names (Qt's offscreen platform; nothing is shown):
//
//   browsers_tool list                  the JSON list of the installed browsers
//   browsers_tool integrate NAME...     attach the module to every profile of each
//   browsers_tool disintegrate NAME...  detach it
//   browsers_tool prompt                the prompt, every box ticked, "Ustaw" pressed
//
// Result texts go to standard output, one a line; profile warnings to standard error.
// Exit code 0, 2 for a wrong command line, 3 when a profile warned, 4 when the prompt
// showed nothing.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <cstdio>

#include "app.h"
#include "browser_dialog.h"
#include "integrator.h"
#include "paths/paths.h"
#include "settings.h"
#include "shared.h"

namespace {

void print(const QString& text)
{
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt's own log lines would mix with the results.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication qapp(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: browsers_tool list | integrate NAME... | disintegrate NAME... | prompt\n");
        return 2;
    }
    // The suite's own per-user files (settings, logs) stay in this home too.
    kelvanor::paths::setRoot(QFile::encodeName(QDir::homePath()).toStdString());
    Shared::loadResources();
    int warnings = 0;
    Integrator integrator(App::instance());
    integrator.setWarningSink([&warnings](const QString& text) {
        ++warnings;
        std::fprintf(stderr, "warning: %s\n", text.toUtf8().constData());
    });
    const QString command = args.first();
    if (command == "list") {
        print(QString::fromUtf8(QJsonDocument(integrator.getAppsToJson()).toJson(QJsonDocument::Compact)));
    } else if ((command == "integrate" || command == "disintegrate") && args.size() > 1) {
        integrator.getAppsToJson();
        for (const QString& name : args.mid(1))
            print(command == "integrate" ? integrator.integrate(name) : integrator.disintegrate(name));
    } else if (command == "prompt" && args.size() == 1) {
        BrowserDialog dialog;
        dialog.attach(&integrator, Settings::instance());
        if (!dialog.run()) return 4;
        for (QCheckBox* box : dialog.form().pager->findChildren<QCheckBox*>()) box->setChecked(true);
        dialog.form().bUstaw->click();
        print(dialog.form().lCloseDesc->text());
    } else {
        std::fprintf(stderr, "browsers_tool: unknown command line\n");
        return 2;
    }
    return warnings == 0 ? 0 : 3;
}
