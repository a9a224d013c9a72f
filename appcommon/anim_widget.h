#pragma once
// AnimWidget: shows a picture file on a label. A ".gif" file plays as a movie inside
// the label; any other file (SVG icons, the animated loader) is drawn by an SVG widget
// laid over the label.
//
// An animation runs only while it is shown: the SVG's frames come from the
// AnimWidget's own clock (kFramesPerSecond), which ticks only while the picture is
// animated and the SVG widget is visible in a window that is not minimised (a page of
// a stack that is not current, a hidden window or a stop() stops it; showing it again
// starts it, at the picture's present time). The SVG renderer has no timer of its own.
// A GIF movie is paused while its label is not shown. So a picture that is not on the
// screen costs no wake-up.
//
// The AnimWidget is never shown; it only carries the slots and watches the label and
// the SVG widget. Its SVG widget is a child of the label, so it also goes when the label
// goes first; the AnimWidget then only forgets it. GUI thread only.
#include <QMovie>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QSvgWidget>
#include <QTimer>
#include <QWidget>

#include <memory>

class QLabel;

class AnimWidget : public QWidget {
    Q_OBJECT
public:
    // The frame rate of an animated SVG (QSvgRenderer's own default).
    static constexpr int kFramesPerSecond = 30;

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
    // Whether the animation runs now: the SVG's frame clock ticks, or the movie plays.
    bool isRunning() const;

public slots:
    void resize(const QSize& size);
    void start();
    void stop();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Starts or stops the clock (or pauses the movie) as what is shown asks.
    void updateClock();
    // Watches the window the picture is in (minimised and restored).
    void watchWindow();
    static bool onScreen(const QWidget* widget);

    bool isGif = false;
    bool moviePlaying = false;  // started and not stopped (it may be paused while not shown)
    QString fileName;
    QPointer<QLabel> label;
    QSize requestedSize{0, 0};
    QPointer<QSvgWidget> svgWidget;
    QPointer<QWidget> watchedWindow;
    std::unique_ptr<QMovie> movie;
    QTimer frames;
};
