#include "anim_widget.h"

#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSvgWidget>

AnimWidget::AnimWidget(QLabel* target, const QString& file) : QWidget(nullptr), fileName(file), label(target)
{
    svgWidget = new QSvgWidget(label);
    // No frame rate: the renderer starts no timer of its own, which would run whether
    // the picture is shown or not (see frames).
    svgWidget->renderer()->setFramesPerSecond(0);
    svgWidget->installEventFilter(this);
    if (label != nullptr) label->installEventFilter(this);
    watchWindow();
    frames.setInterval(1000 / kFramesPerSecond);
    connect(&frames, &QTimer::timeout, this, [this] {
        if (svgWidget != nullptr) svgWidget->update();
    });
    setFile(file);
}

AnimWidget::~AnimWidget()
{
    // The movie may still be set on the label: take it off before it goes.
    if (movie != nullptr && label != nullptr && label->movie() == movie.get()) label->setMovie(nullptr);
    delete svgWidget.data();
}

void AnimWidget::setFile(const QString& file)
{
    if (file.isEmpty()) return;
    isGif = file.endsWith(".gif");
    if (isGif) {
        auto next = std::make_unique<QMovie>(file, QByteArray());
        if (label != nullptr) label->setMovie(next.get());
        movie = std::move(next);
        movie->start();
        moviePlaying = true;
        updateClock();
        return;
    }
    if (label != nullptr) label->setPixmap(QPixmap());
    // A movie taken off the label is no longer shown: it stops (the object stays until a
    // later GIF replaces it).
    if (movie != nullptr) movie->stop();
    moviePlaying = false;
    if (svgWidget != nullptr) {
        svgWidget->load(file);
        if (label != nullptr) svgWidget->setFixedSize(label->size());
    }
    updateClock();
}

void AnimWidget::resize(const QSize& size)
{
    requestedSize = size;
    if (isGif && movie != nullptr) {
        movie->setScaledSize(size);
    } else if (svgWidget != nullptr) {
        svgWidget->setFixedSize(size);
    }
}

void AnimWidget::start()
{
    if (isGif && movie != nullptr) {
        movie->stop();
        movie->start();
        moviePlaying = true;
        updateClock();
    } else if (svgWidget != nullptr) {
        svgWidget->show();  // the clock follows through the show event
    }
}

void AnimWidget::stop()
{
    if (isGif && movie != nullptr) {
        movie->stop();
        moviePlaying = false;
    } else if (svgWidget != nullptr) {
        svgWidget->hide();
    }
}

bool AnimWidget::isRunning() const
{
    if (isGif) return movie != nullptr && movie->state() == QMovie::Running;
    return frames.isActive();
}

bool AnimWidget::onScreen(const QWidget* widget)
{
    // A minimised window keeps its widgets "visible"; they get a (spontaneous) hide.
    return widget != nullptr && widget->isVisible() && !widget->window()->isMinimized();
}

void AnimWidget::updateClock()
{
    const bool svgRuns = !isGif && svgWidget != nullptr && svgWidget->renderer()->animated() && onScreen(svgWidget);
    if (svgRuns && !frames.isActive()) {
        frames.start();
        svgWidget->update();  // the picture's present frame at once
    } else if (!svgRuns) {
        frames.stop();
    }
    if (movie != nullptr && isGif) {
        const bool shown = moviePlaying && onScreen(label);
        if (movie->state() == QMovie::Running && !shown) movie->setPaused(true);
        if (movie->state() == QMovie::Paused && shown) movie->setPaused(false);
    }
}

void AnimWidget::watchWindow()
{
    QWidget* window = label != nullptr ? label->window() : nullptr;
    if (window == watchedWindow) return;
    if (watchedWindow != nullptr) watchedWindow->removeEventFilter(this);
    watchedWindow = window;
    if (window != nullptr) window->installEventFilter(this);
}

bool AnimWidget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
            // Shown or hidden: by its own show()/hide(), its page or its window; the window
            // minimised and restored sends spontaneous ones (not always on a restore, which
            // the window's state change below then covers).
            if (watched != watchedWindow) watchWindow();  // the label may have moved to another window
            updateClock();
            break;
        case QEvent::WindowStateChange:
            if (watched == watchedWindow) updateClock();
            break;
        default: break;
    }
    return QWidget::eventFilter(watched, event);
}
