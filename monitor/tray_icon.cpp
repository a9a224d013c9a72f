#include "tray_icon.h"

#include <QDebug>
#include <QMap>
#include <QTimer>

namespace {

constexpr char kStyleOpen[] = "<style>";
constexpr char kStyleClose[] = "</style>";
constexpr char kEmptyStyle[] = "<style></style>";
constexpr char kUpdateNoPace[] = "frame-isupdate-nopace";
constexpr char kUpdateIsPace[] = "frame-isupdate-ispace";

}  // namespace

QByteArray TrayIcon::styleFreeTemplate(const QByteArray& svg)
{
    const int open = svg.indexOf(kStyleOpen);
    const int close = svg.lastIndexOf(kStyleClose);
    if (open < 0 || close < open) return QByteArray();
    const int from = open + int(sizeof(kStyleOpen)) - 1;
    return svg.left(from) + svg.mid(close);
}

TrayIcon::Frames TrayIcon::parseFrames(const QByteArray& svgTemplate, const QByteArray& animationText,
                                       const QString& fontColor)
{
    Frames out;
    QMap<QByteArray, QByteArray> variables{{"trayFontColor", fontColor.toLatin1()}, {"ispaceUpdateOpacity", "0"}};
    QByteArray style;
    QByteArray section;
    bool open = false;
    const auto closeSection = [&] {
        if (!open || section.isEmpty()) return;
        for (auto v = variables.cbegin(); v != variables.cend(); ++v) style.replace(v.key(), v.value());
        QByteArray frame = svgTemplate;
        frame.replace(kEmptyStyle, QByteArray(kStyleOpen) + "\n" + style + "\n" + kStyleClose + "\n");
        if (section == kUpdateNoPace) {
            out.updateNoPace = frame;
        } else if (section == kUpdateIsPace) {
            out.updateIsPace = frame;
        } else {
            out.frames.append(frame);
            style.clear();
        }
    };
    for (const QByteArray& raw : animationText.split('\n')) {
        const QByteArray line = raw.trimmed();
        const int eq = line.indexOf('=');
        if (eq >= 0) {
            const QByteArray name = line.left(eq).trimmed();
            if (!name.isEmpty()) variables.insert(name, line.mid(eq + 1).trimmed());
        } else if (line.startsWith("--")) {
            closeSection();
            section = line.mid(2).trimmed();
            open = true;
        } else if (line.size() >= 3) {
            style += line + "\n";
        }
    }
    // The section still open at the end is not made: the file closes its last one.
    return out;
}

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {}

void TrayIcon::setPeriods(int balloonMs, int animationMs)
{
    balloonPeriodMs = balloonMs;
    animationPeriodMs = animationMs;
}

void TrayIcon::setArtwork(const QByteArray& svg, const QByteArray& text)
{
    svgTemplate = styleFreeTemplate(svg);
    animationText = text;
    loadTheme();
}

void TrayIcon::loadTheme()
{
    const QString colour = fontColor ? fontColor() : QStringLiteral("#272321");
    qDebug().noquote() << "taskbar font color" << colour;
    frames_ = parseFrames(svgTemplate, animationText, colour);
    if (!frames_.frames.isEmpty()) showFrame(0);
}

void TrayIcon::themeChanged()
{
    qDebug() << "theme changed";
    loadTheme();
}

void TrayIcon::setReady()
{
    qDebug() << "Tray is ready";
    ready_ = true;
    if (!looping_) {
        looping_ = true;
        balloonLoop();
    }
}

void TrayIcon::setUpdateAvailable(bool available)
{
    updateAvailable_ = available;
    setFrame();
}

QByteArray TrayIcon::currentSvg() const
{
    const QVector<QByteArray>& f = frames_.frames;
    if (f.isEmpty() || frameIndex_ < 0 || frameIndex_ >= f.size()) return QByteArray();
    if (updateAvailable_ && !animating_) {
        if (frameIndex_ == 0) return frames_.updateNoPace;
        if (frameIndex_ == f.size() - 1) return frames_.updateIsPace;
    }
    return f.at(frameIndex_);
}

void TrayIcon::showFrame(int index)
{
    if (frames_.frames.isEmpty()) return;
    frameIndex_ = index;
    setFrame();
}

void TrayIcon::setFrame()
{
    const QByteArray svg = currentSvg();
    if (!svg.isEmpty() && frameSink) frameSink(svg);
}

void TrayIcon::update(const QString& title, const QString& text)
{
    if (!title.isEmpty()) showMessage(title, text, kBalloonMs);
    if (frames_.frames.isEmpty()) return;
    const bool read = cardsRead && cardsRead() > 0;
    const int resting = read ? frames_.frames.size() - 1 : 0;
    if (resting != frameIndex_ || animating_) qDebug().noquote() << (read ? "Tray icon: card read" : "Tray icon: idle");
    showFrame(resting);
}

void TrayIcon::animStart()
{
    qDebug() << "Start animation";
    animating_ = true;
    // An icon nobody sees is not animated: no step, no tick.
    if (!shown()) return;
    animStep();
    // A tick still pending from an earlier run carries this one on: one chain only.
    if (tickPending_) return;
    tickPending_ = true;
    QTimer::singleShot(animationPeriodMs, this, &TrayIcon::animTick);
}

void TrayIcon::animTick()
{
    tickPending_ = false;
    if (!animating_) {
        counter_ = 1;
        return;
    }
    if (!shown()) return;  // the chain ends; the next start runs it again
    animStep();
    tickPending_ = true;
    QTimer::singleShot(animationPeriodMs, this, &TrayIcon::animTick);
}

void TrayIcon::animStep()
{
    const int n = frames_.frames.size();
    if (counter_ < n) showFrame(counter_);
    counter_ = counter_ < n - 2 ? counter_ + 1 : 1;
}

void TrayIcon::animStop()
{
    qDebug() << "Stop animation";
    animating_ = false;
    // With no tick pending (the icon was not shown) none will set the counter back.
    if (!tickPending_) counter_ = 1;
    update();
}

void TrayIcon::showMessage(const QString& title, const QString& text, int timeoutMs)
{
    queue_.append(Message{title, text, timeoutMs});
    // The loop sleeps while nothing waits. A balloon after a quiet spell wakes it after
    // a short gathering pause (what follows within it replaces the balloon, as within
    // a period); the ones that follow come a period apart.
    if (ready_ && !looping_) {
        looping_ = true;
        QTimer::singleShot(kBalloonGatherMs, this, &TrayIcon::balloonLoop);
    }
}

void TrayIcon::balloonStep()
{
    if (queue_.isEmpty()) return;
    const Message last = queue_.last();
    queue_.clear();
    showMessageNow(last);
}

void TrayIcon::balloonLoop()
{
    // A step that showed a balloon keeps the next one a period away; a step with
    // nothing to show ends the loop until the next balloon, so the idle tray wakes
    // no one.
    const bool showed = !queue_.isEmpty();
    balloonStep();
    if (!showed) {
        looping_ = false;
        return;
    }
    QTimer::singleShot(balloonPeriodMs, this, &TrayIcon::balloonLoop);
}

void TrayIcon::setNotice(const QString& key, const QString& text)
{
    if (notices_.value(key) == text) return;
    if (text.isEmpty()) {
        notices_.remove(key);
        qDebug().noquote() << "Tray notice removed: " + key;
    } else {
        notices_.insert(key, text);
        qDebug().noquote() << "Tray notice: " + text;
    }
    if (noticeSink) noticeSink(notices());
}

void TrayIcon::showMessageNow(const Message& m)
{
    lastText_ = m.text;
    if (ready_ && balloonSink) balloonSink(m);
    qDebug().noquote() << "Show message: " + m.title;
}
