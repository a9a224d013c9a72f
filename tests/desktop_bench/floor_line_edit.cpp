// The CAN window's floor: a plain widget window of the CAN window's size with one line
// edit that has the focus, so its cursor blinks as the CAN window's does, and nothing
// else. The benchmark runs it on an X display of its own (no window manager): the
// window takes the input focus itself and says "ready" once it is active and the line
// edit has the focus.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("floor");
    window.resize(537, 396);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel("floor"));
    auto* edit = new QLineEdit;
    column->addWidget(edit);
    column->addStretch();
    window.show();
    window.activateWindow();
    edit->setFocus();
    // The focus comes back from the X server: said once it is there.
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, &app, [&] {
        if (!window.isActiveWindow() || !edit->hasFocus()) {
            window.activateWindow();
            return;
        }
        ready.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    ready.start(100);
    return app.exec();
}
