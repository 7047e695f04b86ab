/*
 * Shows the server's state in the system tray. stateIcon() draws one of four icons, and setState()
 * swaps the icon only when the state changes. The constructor puts a show/hide item at the top of
 * the main window's menu and turns clicks on the icon into activated().
 */
#include "console/TrayIcon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tarvik {

QIcon TrayIcon::stateIcon(State state) {
    // A disc in the state's colour with a dot while files move.
    QColor fill;
    // Every State value has a case, so fill always gets a colour.
    switch (state) {
    case State::Offline:
        fill = QColor(150, 150, 150);
        break;
    case State::Online:
        fill = QColor(40, 150, 60);
        break;
    case State::OnlineWithClients:
        fill = QColor(30, 100, 200);
        break;
    case State::Transfer:
        fill = QColor(230, 140, 20);
        break;
    }
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(fill.darker(160), 2));
    painter.setBrush(fill);
    painter.drawEllipse(3, 3, 26, 26);
    painter.setPen(QPen(Qt::white, 3));
    painter.drawLine(10, 12, 22, 12); // a stylised "T"
    painter.drawLine(16, 12, 16, 23);
    if (state == State::Transfer) {
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(22, 20, 7, 7);
    }
    return QIcon(pixmap);
}

TrayIcon::TrayIcon(QMenu* menu, QObject* parent)
    : QObject(parent), icon_(new QSystemTrayIcon(this)), showHide_(new QAction(this)) {
    showHide_->setText(QStringLiteral("Hide Window"));
    connect(showHide_, &QAction::triggered, this, &TrayIcon::showHideRequested);
    if (!menu->actions().isEmpty()) {
        // The item goes before the first existing action. After the insert, that old first action
        // sits at index 1, so the separator falls between the new item and the window's own
        // actions.
        menu->insertAction(menu->actions().constFirst(), showHide_);
        menu->insertSeparator(menu->actions().at(1));
    } else {
        menu->addAction(showHide_);
    }
    icon_->setContextMenu(menu);
    // Draws the Offline icon; stateSet_ makes this first call draw it even though state_ already
    // starts as Offline.
    setState(State::Offline);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Only a click or double-click emits activated(); other reasons, such as a context-menu
        // request, are ignored here.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) {
            emit activated();
        }
    });
    if (available()) {
        icon_->show();
    }
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::setState(State state) {
    // An unchanged state keeps the current icon without redrawing it.
    if (stateSet_ && state == state_) {
        return;
    }
    stateSet_ = true;
    state_ = state;
    icon_->setIcon(stateIcon(state));
}

void TrayIcon::setToolTip(const QString& text) {
    if (icon_->toolTip() != text) {
        icon_->setToolTip(text);
    }
}

QString TrayIcon::toolTip() const {
    return icon_->toolTip();
}

void TrayIcon::setWindowShown(bool shown) {
    showHide_->setText(shown ? QStringLiteral("Hide Window") : QStringLiteral("Show Window"));
}

} // namespace tarvik
