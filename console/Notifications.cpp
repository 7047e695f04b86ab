/*
 * Supplies the console's sound and tip-window output. QtSoundPlayer plays each file through its
 * own QSoundEffect, and plays nothing in builds without Qt Multimedia. DesktopTipPresenter shows
 * tips as tray balloons when a visible tray supports them. Otherwise it uses a single TipPopup
 * that it creates on first use and reuses.
 */
#include "console/Notifications.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#ifdef TARVIK_HAVE_MULTIMEDIA
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#endif

namespace tarvik {

void QtSoundPlayer::play(const QString& file) {
#ifdef TARVIK_HAVE_MULTIMEDIA
    // A missing file, or a host with no audio output, returns at once with nothing reported.
    if (!QFileInfo(file).isFile() || QMediaDevices::audioOutputs().isEmpty()) {
        return;
    }
    // Parented to the player, so an effect that is still alive when the player goes is deleted
    // with it.
    auto* effect = new QSoundEffect(this);
    effect->setSource(QUrl::fromLocalFile(file));
    // One effect per sound; it removes itself when it stops or cannot play.
    connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
        if (!effect->isPlaying()) {
            effect->deleteLater();
        }
    });
    connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        // The source loads asynchronously, so play waits for the Ready status; an Error status
        // drops the effect instead.
        if (effect->status() == QSoundEffect::Ready) {
            effect->play();
        } else if (effect->status() == QSoundEffect::Error) {
            effect->deleteLater();
        }
    });
#else
    (void)file;
#endif
}

TipPopup::TipPopup()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      title_(new QLabel(this)), text_(new QLabel(this)), hideTimer_(new QTimer(this)) {
    setObjectName(QStringLiteral("tipWindow"));
    setAttribute(Qt::WA_StyledBackground); // the style sheet draws the frame
    auto* layout = new QVBoxLayout(this);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    layout->addWidget(title_);
    layout->addWidget(text_);
    setStyleSheet(
        QStringLiteral("QWidget#tipWindow { background: #ffffe1; border: 1px solid #808080; }"));
    hideTimer_->setSingleShot(true);
    // Six seconds, the same as the tray balloon's timeout in DesktopTipPresenter::show.
    hideTimer_->setInterval(6000);
    connect(hideTimer_, &QTimer::timeout, this, &QWidget::hide);
}

void TipPopup::present(const QString& title, const QString& text) {
    title_->setText(title);
    text_->setText(text);
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Places the popup 8 pixels in from the bottom-right corner of the primary screen's free
        // area; this needs the size from adjustSize first.
        move(area.right() - width() - 8, area.bottom() - height() - 8);
    }
    QWidget::show();
    // Restarting the single-shot timer gives each new tip its full six seconds, even if an earlier
    // one is still showing.
    hideTimer_->start();
}

void TipPopup::mousePressEvent(QMouseEvent*) {
    hide();
}

DesktopTipPresenter::DesktopTipPresenter(QSystemTrayIcon* tray) : tray_(tray) {}

DesktopTipPresenter::~DesktopTipPresenter() = default;

void DesktopTipPresenter::show(const QString& title, const QString& text) {
    if (tray_ && QSystemTrayIcon::isSystemTrayAvailable() && tray_->isVisible() &&
        QSystemTrayIcon::supportsMessages()) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information, 6000);
        return;
    }
    if (!popup_) {
        popup_ = std::make_unique<TipPopup>();
    }
    popup_->present(title, text);
}

// Only the popup is hidden here; a tray balloon is left to its own timeout.
void DesktopTipPresenter::hide() {
    if (popup_) {
        popup_->hide();
    }
}

} // namespace tarvik
