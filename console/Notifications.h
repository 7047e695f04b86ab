#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <memory>

class QLabel;
class QSystemTrayIcon;
class QTimer;

namespace tarvik {

// Plays a sound file asynchronously; a file that cannot be played is not reported.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const QString& file) = 0;
};

// The tip window: a title line and one text, shown near the tray.
class TipPresenter {
public:
    virtual ~TipPresenter() = default;
    virtual void show(const QString& title, const QString& text) = 0;
    virtual void hide() = 0;
};

// Sounds through QSoundEffect where the build has Qt Multimedia; silent where there is no
// audio device (or no Qt Multimedia).
class QtSoundPlayer : public QObject, public SoundPlayer {
    Q_OBJECT
public:
    using QObject::QObject;
    void play(const QString& file) override;
};

// A small frameless pop-up in the bottom-right corner of the screen, for hosts without a
// tray; it hides itself after a few seconds or on a click.
class TipPopup : public QWidget {
    Q_OBJECT
public:
    TipPopup();
    void present(const QString& title, const QString& text);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* title_;
    QLabel* text_;
    QTimer* hideTimer_;
};

// The tip window as this host offers it: the tray's own message where a tray exists,
// otherwise the pop-up.
class DesktopTipPresenter : public TipPresenter {
public:
    explicit DesktopTipPresenter(QSystemTrayIcon* tray);
    ~DesktopTipPresenter() override;
    void show(const QString& title, const QString& text) override;
    void hide() override;

private:
    QSystemTrayIcon* tray_;
    std::unique_ptr<TipPopup> popup_;
};

} // namespace tarvik
