/*
 * Login protection page: the automatic ban (failures, window, duration), the caps on connections
 * not logged in yet, the login time-out and a live list of bans with a Lift button. load and
 * resetToDefault fill the six boxes, and apply stores them on the server in one posted task that
 * also hands the caps to the running server. The ban list is fetched asynchronously and rebuilt by
 * refreshBans, driven by a one-second timer that runs only while the page is shown. Lifting a ban
 * also ends with refreshBans.
 */
#include "console/LoginProtectionPage.h"

#include "config/SettingsStore.h"
#include "console/ConsoleController.h"
#include "engine/LoginFailures.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <climits>
#include <string>
#include <vector>

namespace tarvik {

namespace {

QSpinBox* numberBox(QWidget* parent, int minimum, const QString& suffix, const QString& zero) {
    // The range is minimum to INT_MAX; when zero is given, the spin box shows that text instead of
    // its minimum, e.g. "Off" for 0.
    auto* box = new QSpinBox(parent);
    box->setRange(minimum, INT_MAX);
    box->setSuffix(suffix);
    if (!zero.isEmpty()) {
        box->setSpecialValueText(zero);
    }
    return box;
}

QString remainingText(std::chrono::seconds remaining) {
    const long long total = remaining.count();
    // Minutes are not wrapped into hours: 125 seconds gives "2:05", 3725 gives "62:05".
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

LoginProtectionPage::LoginProtectionPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {
    const QString off = QStringLiteral("Off");
    banFailures_ = numberBox(this, 0, QStringLiteral(" failed logins"), off);
    banWindow_ = numberBox(this, 0, QStringLiteral(" seconds"), off);
    banSeconds_ = numberBox(this, 0, QStringLiteral(" seconds"), off);
    auto* banBox = new QGroupBox(QStringLiteral("Automatic ban"), this);
    auto* banForm = new QFormLayout;
    banForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    banForm->addRow(QStringLiteral("Ban an address after:"), banFailures_);
    banForm->addRow(QStringLiteral("Within:"), banWindow_);
    banForm->addRow(QStringLiteral("For:"), banSeconds_);
    auto* banNote = new QLabel(QStringLiteral("The ban is off while any of the three is 0. A "
                                              "wrong password is always answered late, longer "
                                              "after each recent failure."),
                               banBox);
    banNote->setWordWrap(true);
    auto* banLayout = new QVBoxLayout(banBox);
    banLayout->addLayout(banForm);
    banLayout->addWidget(banNote);

    // The minimum of 1 keeps either cap from being 0.
    pendingPerIp_ = numberBox(this, 1, QStringLiteral(" connections"), QString());
    pending_ = numberBox(this, 1, QStringLiteral(" connections"), QString());
    // 0 shows "Idle time-out only".
    loginTimeout_ =
        numberBox(this, 0, QStringLiteral(" seconds"), QStringLiteral("Idle time-out only"));
    auto* waitingBox = new QGroupBox(QStringLiteral("Connections not logged in yet"), this);
    auto* waitingForm = new QFormLayout(waitingBox);
    waitingForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    waitingForm->addRow(QStringLiteral("At most, from one address:"), pendingPerIp_);
    waitingForm->addRow(QStringLiteral("At most, in all:"), pending_);
    waitingForm->addRow(QStringLiteral("Time to log in:"), loginTimeout_);

    bans_ = new QTreeWidget(this);
    bans_->setObjectName(QStringLiteral("bans"));
    bans_->setRootIsDecorated(false);
    bans_->setHeaderLabels({QStringLiteral("Banned address"), QStringLiteral("Time left")});
    bans_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    bans_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    lift_ = new QPushButton(QStringLiteral("&Lift Ban"), this);
    // Enabled only while a row is current; refreshBans sets it again after each rebuild.
    lift_->setEnabled(false);
    connect(bans_, &QTreeWidget::itemSelectionChanged, this,
            [this] { lift_->setEnabled(bans_->currentItem() != nullptr); });
    connect(lift_, &QPushButton::clicked, this, &LoginProtectionPage::liftSelected);
    auto* bansRow = new QHBoxLayout;
    bansRow->addWidget(bans_, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(lift_);
    buttons->addStretch(1);
    bansRow->addLayout(buttons);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(banBox);
    layout->addWidget(waitingBox);
    layout->addWidget(new QLabel(QStringLiteral("Bans in force (checked once a second):"), this));
    layout->addLayout(bansRow, 1);

    poll_ = new QTimer(this);
    // Not started here; showEvent starts it and hideEvent stops it.
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, &LoginProtectionPage::refreshBans);
}

void LoginProtectionPage::setValue(QSpinBox* field, SettingKey key, bool defaults) {
    // defaults picks the SettingsStore default over the value the host holds now.
    field->setValue(defaults ? SettingsStore::defaultNumber(key) : host_.number(key));
}

void LoginProtectionPage::load() {
    setValue(banFailures_, SettingKey::AutoBanFailures, false);
    setValue(banWindow_, SettingKey::AutoBanWindow, false);
    setValue(banSeconds_, SettingKey::AutoBanSeconds, false);
    setValue(pendingPerIp_, SettingKey::MaxPendingLoginsPerIp, false);
    setValue(pending_, SettingKey::MaxPendingLogins, false);
    setValue(loginTimeout_, SettingKey::LoginTimeout, false);
    // Loading also shows the bans in force at once.
    refreshBans();
}

// Only the six boxes go back to defaults; the ban list is not a setting and is left alone.
void LoginProtectionPage::resetToDefault() {
    setValue(banFailures_, SettingKey::AutoBanFailures, true);
    setValue(banWindow_, SettingKey::AutoBanWindow, true);
    setValue(banSeconds_, SettingKey::AutoBanSeconds, true);
    setValue(pendingPerIp_, SettingKey::MaxPendingLoginsPerIp, true);
    setValue(pending_, SettingKey::MaxPendingLogins, true);
    setValue(loginTimeout_, SettingKey::LoginTimeout, true);
}

void LoginProtectionPage::apply() {
    // Read on this side and captured by value, so the posted task never touches the widgets.
    const int failures = banFailures_->value();
    const int window = banWindow_->value();
    const int seconds = banSeconds_->value();
    const int perIp = pendingPerIp_->value();
    const int total = pending_->value();
    const int loginTimeout = loginTimeout_->value();
    // The ban and the login time-out are read at each failure and connection; the caps are
    // handed to the running server at once.
    host_.post([=](ServerController& c) {
        SettingsStore& s = c.settings();
        s.setNumber(SettingKey::AutoBanFailures, failures);
        s.setNumber(SettingKey::AutoBanWindow, window);
        s.setNumber(SettingKey::AutoBanSeconds, seconds);
        s.setNumber(SettingKey::MaxPendingLoginsPerIp, perIp);
        s.setNumber(SettingKey::MaxPendingLogins, total);
        s.setNumber(SettingKey::LoginTimeout, loginTimeout);
        // Called after the new caps are stored.
        c.applyPendingLoginCaps();
    });
}

void LoginProtectionPage::refreshBans() {
    host_.callThen([](ServerController& c) { return c.addressBans(); }, this,
                   [this](std::vector<LoginFailures::Ban> bans) {
                       // Remembered by address text, because clear() deletes the current item.
                       const QString selected =
                           bans_->currentItem() ? bans_->currentItem()->text(0) : QString();
                       bans_->clear();
                       for (const LoginFailures::Ban& ban : bans) {
                           auto* item =
                               new QTreeWidgetItem(bans_, {QString::fromStdString(ban.address),
                                                           remainingText(ban.remaining)});
                           // An address no longer banned leaves nothing selected, and Lift is then
                           // disabled.
                           if (item->text(0) == selected) {
                               bans_->setCurrentItem(item);
                           }
                       }
                       lift_->setEnabled(bans_->currentItem() != nullptr);
                   });
}

void LoginProtectionPage::liftSelected() {
    QTreeWidgetItem* item = bans_->currentItem();
    if (item == nullptr) {
        return;
    }
    // Copied into the task because the item may be deleted by a refresh before it runs.
    const std::string address = item->text(0).toStdString();
    host_.callThen([address](ServerController& c) { return c.liftBan(address); }, this,
                   [this](bool) { refreshBans(); });
}

void LoginProtectionPage::showEvent(QShowEvent* event) {
    OptionsPage::showEvent(event);
    // Refreshes at once instead of waiting for the first tick.
    refreshBans();
    poll_->start();
}

void LoginProtectionPage::hideEvent(QHideEvent* event) {
    // No polling while another page is shown.
    poll_->stop();
    OptionsPage::hideEvent(event);
}

} // namespace tarvik
