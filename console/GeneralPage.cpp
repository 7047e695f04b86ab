/*
 * Options page for general server settings: port, user limit, connection time-out, startup
 * switches, desktop autostart, security mode and protocol extensions. load() reads the stored
 * values and asks the controller thread which port the server is currently serving, which it waits
 * for. validate() checks the port number and probes whether another socket holds it. apply() posts
 * every setting except the port in one closure. It then asks the controller to take the new limits
 * and move its listener, and stores the port only if the move succeeded. Any failure comes back on
 * the GUI thread as a message and the applyFailed signal. The autostart entry is written last.
 */
#include "console/GeneralPage.h"

#include "app/HostIntegration.h"
#include "config/SettingsStore.h"
#include "console/ConsoleController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tarvik {

namespace {

constexpr int kImplicitTlsPort = 990;
constexpr int kPlainPort = 21;

// The port typed in the field, or nothing when it is not a number from 1 to 65535.
std::optional<int> parsePort(const QString& text) {
    // Surrounding spaces are trimmed, so " 8021 " gives 8021. Empty text, "0" or "70000" gives
    // nothing.
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// True when another socket already holds the port (the listener binds every IPv4 address,
// with the same options). A port that merely needs privileges is not "in use": the server may
// have them. The probe's socket is closed before this returns.
bool portInUse(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If no probe socket can be created, the port is treated as free and validation is not
    // blocked.
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool inUse = false;
    // Only EADDRINUSE counts as in use. For example, EACCES when binding port 80 without
    // privileges leaves inUse false. errno is read right after the failing call, before close()
    // can change it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        inUse = errno == EADDRINUSE;
    }
    ::close(fd);
    return inUse;
}

QCheckBox* checkBox(const char* text, QWidget* parent) {
    return new QCheckBox(QString::fromUtf8(text), parent);
}

} // namespace

GeneralPage::GeneralPage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {
    port_ = new QLineEdit(this);
    port_->setObjectName(QStringLiteral("port"));
    port_->setMaxLength(5);
    // The field is sized for seven digits plus a margin, although only five can be typed.
    port_->setMaximumWidth(port_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 16);
    portMessage_ = new QLabel(this);
    portMessage_->setObjectName(QStringLiteral("portMessage"));
    portMessage_->setWordWrap(true);
    portMessage_->setStyleSheet(QStringLiteral("color: #b00000;"));
    portMessage_->hide();
    auto* portHint = new QLabel(
        QStringLiteral("Ports below 1024 can only be opened with administrator privileges on "
                       "this host (root, or the CAP_NET_BIND_SERVICE capability)."),
        this);
    portHint->setWordWrap(true);
    maxUsers_ = new QSpinBox(this);
    // 0 is allowed, and the upper limit is the full int range.
    maxUsers_->setRange(0, INT_MAX);
    timeout_ = new QSpinBox(this);
    timeout_->setRange(0, 9999);
    timeout_->setSuffix(QStringLiteral(" minutes"));

    auto* port = new QLabel(QStringLiteral("FTP &Port:"), this);
    port->setBuddy(port_);
    auto* users = new QLabel(QStringLiteral("&Max. users:"), this);
    users->setBuddy(maxUsers_);
    auto* time = new QLabel(QStringLiteral("&Connection Timeout:"), this);
    time->setBuddy(timeout_);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->addRow(port, port_);
    form->addRow(QString(), portMessage_);
    form->addRow(QString(), portHint);
    // The hint wraps within the page instead of staying at its one-line width.
    portHint->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    form->addRow(users, maxUsers_);
    form->addRow(time, timeout_);

    multiInstance_ = checkBox("Allo&w Multiple Instance", this);
    systemInfo_ = checkBox("S&how System Information at startup", this);
    confirmExit_ = checkBox("C&onfirm Exit", this);

    auto* autoRunBox = new QGroupBox(QStringLiteral("Automatic start"), this);
    autoRun_ = new QButtonGroup(this);
    auto* autoRunOff = new QRadioButton(QStringLiteral("Do not start with the desktop session"));
    auto* autoRunOn = new QRadioButton(
        QStringLiteral("Start this console with the desktop session (XDG autostart entry)"));
    autoRun_->addButton(autoRunOff, AutoRunOff);
    autoRun_->addButton(autoRunOn, AutoRunSession);
    auto* autoRunNote =
        new QLabel(QStringLiteral("Until a choice has been stored, starting with the session is "
                                  "preselected. The entry is written or removed when you press "
                                  "OK."));
    autoRunNote->setWordWrap(true);
    auto* autoRunLayout = new QVBoxLayout(autoRunBox);
    autoRunLayout->addWidget(autoRunOff);
    autoRunLayout->addWidget(autoRunOn);
    autoRunLayout->addWidget(autoRunNote);
    // A choice stores 0 or 1; until one is made the value shown (also the default -1) stays.
    connect(autoRun_, &QButtonGroup::idClicked, this,
            [this](int id) { autoRunValue_ = id == AutoRunSession ? 1 : 0; });

    auto* securityBox = new QGroupBox(QStringLiteral("Security:"), this);
    security_ = new QButtonGroup(this);
    const char* securityLabels[] = {"Regular FTP only, no SSL sessions",
                                    "Allow SSL and regular sessions(AUTH SSL- Explicit)",
                                    "Allow only SSL sessions(Port 990 - Implicit)"};
    auto* securityLayout = new QVBoxLayout(securityBox);
    for (int value = 0; value < 3; ++value) {
        auto* button = new QRadioButton(QString::fromUtf8(securityLabels[value]));
        security_->addButton(button, value);
        securityLayout->addWidget(button);
    }
    // Changing the mode proposes its usual port: 990 for TLS from the first byte, 21 else.
    connect(security_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // filling_ suppresses the proposal while setSecurity() shows a stored mode. Otherwise,
        // loading a stored port of 2121 with mode 2 would turn the field into 990.
        if (checked && !filling_) {
            port_->setText(QString::number(id == 2 ? kImplicitTlsPort : kPlainPort));
        }
    });

    auto* clientsBox = new QGroupBox(QStringLiteral("Clients:"), this);
    protocolExtensions_ = checkBox("Speak the protocol &extensions of today's clients", clientsBox);
    auto* extensionsNote = new QLabel(
        QStringLiteral("AUTH TLS, EPSV/EPRT and IPv6, MLSD/MLST, MDTM/MFMT, names-only NLST. "
                       "Off, every reply is exactly the classic one that scripts written for "
                       "this server expect. The server follows the switch at once; the port "
                       "is opened anew to take IPv6 clients too."),
        clientsBox);
    extensionsNote->setWordWrap(true);
    auto* clientsLayout = new QVBoxLayout(clientsBox);
    clientsLayout->addWidget(protocolExtensions_);
    clientsLayout->addWidget(extensionsNote);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(multiInstance_);
    layout->addWidget(systemInfo_);
    layout->addWidget(confirmExit_);
    layout->addWidget(autoRunBox);
    layout->addWidget(securityBox);
    layout->addWidget(clientsBox);
    layout->addStretch(1);
}

QString GeneralPage::portMessage() const {
    return portMessage_->isHidden() ? QString() : portMessage_->text();
}

void GeneralPage::showPortMessage(const QString& text) {
    portMessage_->setText(text);
    portMessage_->setVisible(!text.isEmpty());
}

// For an unknown value such as 5, button() returns null. Exclusive mode is turned off so that
// every button can be unchecked, which makes checkedId() -1 so that apply() keeps storedSecurity_.
void GeneralPage::setSecurity(int value) {
    filling_ = true;
    if (QAbstractButton* button = security_->button(value)) {
        button->setChecked(true);
    } else {
        // An unknown stored mode shows no choice; it is kept unless one is chosen.
        security_->setExclusive(false);
        for (QAbstractButton* each : security_->buttons()) {
            each->setChecked(false);
        }
        security_->setExclusive(true);
    }
    filling_ = false;
}

void GeneralPage::setAutoRun(int value) {
    autoRunValue_ = value;
    // Any nonzero value, including the default -1, selects the session button. setChecked() does
    // not emit idClicked, so the value is stored here directly.
    autoRun_->button(value != 0 ? AutoRunSession : AutoRunOff)->setChecked(true);
}

void GeneralPage::load() {
    port_->setText(QString::number(host_.number(SettingKey::Serverport)));
    maxUsers_->setValue(host_.number(SettingKey::MaxUsers));
    timeout_->setValue(host_.number(SettingKey::Timeout));
    multiInstance_->setChecked(host_.number(SettingKey::MultiInstance) != 0);
    systemInfo_->setChecked(host_.number(SettingKey::ShowSystemInfo) == 1);
    confirmExit_->setChecked(host_.number(SettingKey::ConfirmExit) == 1);
    protocolExtensions_->setChecked(host_.number(SettingKey::ProtocolExtensions) == 1);
    setAutoRun(host_.number(SettingKey::AutoRun));
    storedSecurity_ = host_.number(SettingKey::Security);
    setSecurity(storedSecurity_);
    // This blocks the GUI thread until the controller thread answers. The result is 0 when
    // off-line, so validate() then probes any port typed.
    ownPort_ = host_.call([](ServerController& c) { return c.isOnline() ? c.port() : 0; }).get();
    showPortMessage(QString());
}

bool GeneralPage::validate() {
    const std::optional<int> port = parsePort(port_->text());
    QString problem;
    if (!port) {
        problem = QStringLiteral("The port must be a number from 1 to 65535.");
    } else if (*port != ownPort_ && portInUse(*port)) {
        problem = QStringLiteral("Port %1 is already in use by another program.").arg(*port);
    }
    showPortMessage(problem);
    if (!problem.isEmpty()) {
        // The bad port is selected so that typing replaces it at once.
        port_->setFocus();
        port_->selectAll();
        return false;
    }
    return true;
}

void GeneralPage::apply() {
    // This relies on validate() having passed. apply() does not check the port again.
    const int port = *parsePort(port_->text());
    const int maxUsers = maxUsers_->value();
    const int timeout = timeout_->value();
    const int multiInstance = multiInstance_->isChecked() ? 1 : 0;
    const int systemInfo = systemInfo_->isChecked() ? 1 : 0;
    const int confirmExit = confirmExit_->isChecked() ? 1 : 0;
    const int extensions = protocolExtensions_->isChecked() ? 1 : 0;
    const int autoRun = autoRunValue_;
    // checkedId() is -1 when setSecurity() left no button checked. The stored mode is then written
    // back unchanged.
    const int security = security_->checkedId() >= 0 ? security_->checkedId() : storedSecurity_;
    host_.post([=](ServerController& c) {
        SettingsStore& s = c.settings();
        s.setNumber(SettingKey::MaxUsers, maxUsers);
        s.setNumber(SettingKey::Timeout, timeout);
        s.setNumber(SettingKey::MultiInstance, multiInstance);
        s.setNumber(SettingKey::ShowSystemInfo, systemInfo);
        s.setNumber(SettingKey::ConfirmExit, confirmExit);
        s.setNumber(SettingKey::ProtocolExtensions, extensions);
        s.setNumber(SettingKey::AutoRun, autoRun);
        s.setNumber(SettingKey::Security, security);
    });
    // The running server takes the limits at once; the port is stored only once the listener
    // could move to it, so that the stored port is the one served.
    struct Moved {
        bool ok = false;
        int ownPort = 0;
        std::string text;
    };
    host_.callThen(
        [=](ServerController& c) {
            c.setMaxUsers(maxUsers);
            c.setTimeoutMinutes(timeout);
            const int oldPort = c.port();
            // On failure Serverport is not written. For example: "Port 80 cannot be opened (...);
            // the server keeps serving on port 21."
            if (!c.changePort(port)) {
                return Moved{false, oldPort,
                             "Port " + std::to_string(port) + " cannot be opened (" +
                                 c.listenErrorText() + "); the server keeps serving on port " +
                                 std::to_string(oldPort) + "."};
            }
            c.settings().setNumber(SettingKey::Serverport, port);
            // ownPort follows the new port only while on-line, matching the value load() would
            // read.
            return Moved{true, c.isOnline() ? port : 0, std::string()};
        },
        this,
        [this](Moved moved) {
            // ownPort_ is updated on success and failure alike, so a later validate() skips the
            // probe for the port actually served.
            ownPort_ = moved.ownPort;
            if (moved.ok) {
                return;
            }
            const QString text = QString::fromStdString(moved.text);
            showPortMessage(text);
            port_->setFocus();
            // The same text is shown under the port field and emitted to listeners outside the
            // page.
            emit applyFailed(text);
        });
    // This runs on the GUI thread right after posting, whatever the port outcome. Its argument is
    // true for 1 and also for an untouched -1.
    ApplyAutoRun(autoRun != 0);
}

// Only the fields change here. Nothing is stored until apply().
void GeneralPage::resetToDefault() {
    port_->setText(QString::number(SettingsStore::defaultNumber(SettingKey::Serverport)));
    maxUsers_->setValue(SettingsStore::defaultNumber(SettingKey::MaxUsers));
    timeout_->setValue(SettingsStore::defaultNumber(SettingKey::Timeout));
    multiInstance_->setChecked(SettingsStore::defaultNumber(SettingKey::MultiInstance) != 0);
    systemInfo_->setChecked(SettingsStore::defaultNumber(SettingKey::ShowSystemInfo) == 1);
    confirmExit_->setChecked(SettingsStore::defaultNumber(SettingKey::ConfirmExit) == 1);
    protocolExtensions_->setChecked(SettingsStore::defaultNumber(SettingKey::ProtocolExtensions) ==
                                    1);
    setAutoRun(SettingsStore::defaultNumber(SettingKey::AutoRun));
    // setSecurity() sets filling_, so the default port set above is not replaced by the mode's
    // usual port.
    setSecurity(SettingsStore::defaultNumber(SettingKey::Security));
    showPortMessage(QString());
}

} // namespace tarvik
