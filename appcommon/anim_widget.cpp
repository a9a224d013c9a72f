#include "anim_widget.h"

#include <QLabel>
#include <QPixmap>
#include <QSvgWidget>

AnimWidget::AnimWidget(QLabel* target, const QString& file) : QWidget(nullptr), fileName(file), label(target)
{
    svgWidget = new QSvgWidget(label);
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
        return;
    }
    if (label != nullptr) label->setPixmap(QPixmap());
    if (svgWidget != nullptr) {
        svgWidget->load(file);
        if (label != nullptr) svgWidget->setFixedSize(label->size());
    }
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
    } else if (svgWidget != nullptr) {
        svgWidget->show();
    }
}

void AnimWidget::stop()
{
    if (isGif && movie != nullptr) {
        movie->stop();
    } else if (svgWidget != nullptr) {
        svgWidget->hide();
    }
}
