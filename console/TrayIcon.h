#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <array>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tarvik {

// The tray icon: one of four states, the tooltip with clients and traffic, and the menu.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    enum class State { Offline, Online, OnlineWithClients, Transfer };

    // The menu's actions belong to the main window; the tray adds its own show/hide item.
    TrayIcon(QMenu* menu, QObject* parent);
    ~TrayIcon() override;

    static bool available();
    void setState(State state);
    State state() const { return state_; }
    void setToolTip(const QString& text);
    QString toolTip() const;
    // The show/hide item's text follows the window: "Hide Window" while it is shown.
    void setWindowShown(bool shown);
    QAction* showHideAction() const { return showHide_; }
    QSystemTrayIcon* icon() const { return icon_; }
    static QIcon stateIcon(State state);

signals:
    void showHideRequested();
    void activated();

private:
    QSystemTrayIcon* icon_;
    QAction* showHide_;
    State state_ = State::Offline;
    bool stateSet_ = false;
};

} // namespace tarvik
