#pragma once
// AnimWidget: shows a picture file on a label. A ".gif" file plays as a movie inside
// the label; any other file (SVG icons, the animated loader) is drawn by an SVG widget
// laid over the label, which animates by itself while it is visible.
//
// The AnimWidget is never shown; it only carries the slots. Its SVG widget is a child
// of the label, so it also goes when the label goes first; the AnimWidget then only
// forgets it. GUI thread only.
#include <QMovie>
#include <QPointer>
#include <QSvgWidget>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;

class AnimWidget : public QWidget {
    Q_OBJECT
public:
    AnimWidget(QLabel* label, const QString& file);
    ~AnimWidget() override;

    // Loads the file; an empty path changes nothing. A name ending in ".gif" (case
    // matters) plays as a movie; anything else goes to the SVG widget, sized to the
    // label.
    void setFile(const QString& file);
    // The file given at construction.
    QString file() const { return fileName; }
    bool gif() const { return isGif; }
    QSize lastSize() const { return requestedSize; }
    QSvgWidget* svg() const { return svgWidget; }
    QMovie* gifMovie() const { return movie.get(); }

public slots:
    void resize(const QSize& size);
    void start();
    void stop();

private:
    bool isGif = false;
    QString fileName;
    QPointer<QLabel> label;
    QSize requestedSize{0, 0};
    QPointer<QSvgWidget> svgWidget;
    std::unique_ptr<QMovie> movie;
};
