#pragma once
// TrayIcon: what the monitor's tray icon shows and which balloons it gives, without
// the tray itself. The tray window hands the frames (SVG texts) and the balloons to
// its QSystemTrayIcon through the two sinks; tests record them.
//
// Artwork: an SVG template whose style element is cut out, and a small text file that
// describes the frames as style sheets for it (parseFrames). Frame 0 is the idle icon,
// the last one the card-read icon, the ones between are the animation. Two further
// frames are the update variants of the idle and the card-read icon.
//
// Animation: while a propagation runs, one step every 200 ms shows the next of the
// frames 1 .. n-2 and wraps to 1; after the stop the pending tick sets the counter back
// to 1, so the next animation starts at frame 1 again. It runs only while the icon is
// shown (the shown check: a desktop without a tray shows none): a tick that finds the
// icon not shown ends the chain, and a start while it is not shown makes no step; the
// next start runs it again.
//
// Balloons: showMessage() only queues. A balloon after a quiet spell shows within
// kBalloonGatherMs, so the messages of one piece of work (a CAN submitted: the wait
// for the token host, the host at work, the result) give one balloon, its newest;
// after a balloon, the next step comes 1500 ms later and shows the newest queued one
// and drops the rest, so a burst shows only its last balloon and no two balloons come
// closer than a period. A step with nothing to show ends the loop until the next
// balloon. Balloons queued before the tray is ready wait for the first step after it.
//
// Notices: a state that lasts until it is mended (a program outside the suite holding one
// of the suite's bus names), kept where a tray program's user looks for its state: the
// icon's tool tip and its menu (the tray window shows them through the notice sink). A
// balloon says it at the moment it matters and goes; the notice stays until its cause
// has gone.
//
// GUI thread only; every timer is a single shot on this object's thread.
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstddef>
#include <functional>

class TrayIcon : public QObject {
    Q_OBJECT
public:
    static constexpr int kBalloonPeriodMs = 1500;
    static constexpr int kBalloonGatherMs = 150;
    static constexpr int kAnimationPeriodMs = 200;
    static constexpr int kBalloonMs = 2000;
    // A balloon that says why a card cannot be read stays up longer.
    static constexpr int kNoticeBalloonMs = 10000;

    struct Message {
        QString title;
        QString text;
        int timeoutMs = kBalloonMs;
    };
    struct Frames {
        QVector<QByteArray> frames;
        QByteArray updateNoPace;
        QByteArray updateIsPace;
    };

    // The template with everything between the first "<style>" and the last "</style>"
    // cut out; empty when it has no style element.
    static QByteArray styleFreeTemplate(const QByteArray& svg);
    // The frames the animation text describes over the template; fontColor is the
    // value of the variable "trayFontColor".
    static Frames parseFrames(const QByteArray& svgTemplate, const QByteArray& animationText, const QString& fontColor);

    explicit TrayIcon(QObject* parent = nullptr);

    // Sinks: a frame to show (SVG text) and a balloon to show now.
    void setFrameSink(std::function<void(const QByteArray&)> sink) { frameSink = std::move(sink); }
    void setBalloonSink(std::function<void(const Message&)> sink) { balloonSink = std::move(sink); }
    // The notices' texts (in the order of their keys) at each change.
    void setNoticeSink(std::function<void(const QStringList&)> sink) { noticeSink = std::move(sink); }
    // Whether the monitor has read at least one card (the resting frame is then the last).
    void setCardsRead(std::function<size_t()> count) { cardsRead = std::move(count); }
    // The colour of the tray's text ("trayFontColor"), asked at every theme load.
    void setFontColor(std::function<QString()> colour) { fontColor = std::move(colour); }
    // Whether the icon is on the screen now; without a check it is taken as shown.
    void setShownCheck(std::function<bool()> shown) { iconShown = std::move(shown); }
    // Periods of the balloon steps and the animation (tests shorten them).
    void setPeriods(int balloonMs, int animationMs);

    // Takes the artwork (template as read, animation text) and loads the frames.
    void setArtwork(const QByteArray& svg, const QByteArray& animationText);
    void loadTheme();
    // Balloons may be shown from now on; starts the balloon steps.
    void setReady();
    void setUpdateAvailable(bool available);

    const QVector<QByteArray>& frames() const { return frames_.frames; }
    const Frames& allFrames() const { return frames_; }
    int frameIndex() const { return frameIndex_; }
    int animationCounter() const { return counter_; }
    bool isAnimating() const { return animating_; }
    // True while the animation's chain of ticks runs (a tick is pending).
    bool isTicking() const { return tickPending_; }
    bool isReady() const { return ready_; }
    int queued() const { return queue_.size(); }
    QString lastMessageText() const { return lastText_; }
    // The notice under that key (empty: none); an empty text removes it.
    void setNotice(const QString& key, const QString& text);
    QString notice(const QString& key) const { return notices_.value(key); }
    QStringList notices() const { return notices_.values(); }
    // The SVG text the icon shows now (empty when there are no frames).
    QByteArray currentSvg() const;

public slots:
    // Queues the balloon (when the title is not empty), then shows the resting frame.
    void update(const QString& title = QString(), const QString& text = QString());
    void showMessage(const QString& title, const QString& text, int timeoutMs = kBalloonMs);
    void animStart();
    void animStop();
    void animTick();
    void animStep();
    // One balloon step (the loop calls it a balloon period after each balloon it showed).
    void balloonStep();
    // True while the balloon loop has a step to come.
    bool balloonLoopRunning() const { return looping_; }
    void showFrame(int index);
    void themeChanged();

private:
    void balloonLoop();
    void showMessageNow(const Message& m);
    void setFrame();
    bool shown() const { return !iconShown || iconShown(); }

    std::function<void(const QByteArray&)> frameSink;
    std::function<void(const Message&)> balloonSink;
    std::function<void(const QStringList&)> noticeSink;
    std::function<size_t()> cardsRead;
    std::function<QString()> fontColor;
    std::function<bool()> iconShown;
    QByteArray svgTemplate;
    QByteArray animationText;
    Frames frames_;
    QVector<Message> queue_;
    QMap<QString, QString> notices_;
    QString lastText_;
    int frameIndex_ = -1;
    int counter_ = 1;
    int balloonPeriodMs = kBalloonPeriodMs;
    int animationPeriodMs = kAnimationPeriodMs;
    bool animating_ = false;
    bool ready_ = false;
    bool looping_ = false;
    bool tickPending_ = false;
    bool updateAvailable_ = false;
};
