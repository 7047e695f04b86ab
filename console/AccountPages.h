#pragma once

#include "accounts/CUser.h"
#include "console/DirectoryDialog.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;

namespace tarvik {

// The pages of the account dialog that edit fields of one account. Each page shows an account
// with load() and writes its fields back with store(), which returns the message for a field
// that cannot be used (and leaves that field's value alone), or an empty text.

// "General": password, the switches of the account and its directory entries.
class GeneralAccountPage : public QWidget {
    Q_OBJECT
public:
    explicit GeneralAccountPage(QWidget* parent = nullptr);
    void load(const CUser& user);
    QString store(CUser& user) const;

    // Directory entries, as the buttons edit them (the dialogs are opened non-modally; the
    // entry changes once a dialog is accepted).
    void addDirectory();
    void editDirectory();
    void removeDirectory();
    void setHomeDirectory();
    const std::vector<CDirectory>& directories() const { return directories_; }
    DirectoryDialog* directoryDialog() const { return directoryDialog_; }

    QLineEdit* password() const { return password_; }
    QCheckBox* disabled() const { return disabled_; }
    QCheckBox* hideHidden() const { return hideHidden_; }
    QCheckBox* changePassword() const { return changePassword_; }
    QCheckBox* sendMessage() const { return sendMessage_; }
    QTreeWidget* directoryList() const { return list_; }
    QPushButton* homeButton() const { return home_; }

private:
    void showDirectories(int select);
    void openDirectoryDialog(const CDirectory& entry, int index);

    QLineEdit* password_ = nullptr;
    QCheckBox* disabled_ = nullptr;
    QCheckBox* hideHidden_ = nullptr;
    QCheckBox* changePassword_ = nullptr;
    QCheckBox* sendMessage_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* home_ = nullptr;
    std::vector<CDirectory> directories_;
    QPointer<DirectoryDialog> directoryDialog_;
};

// "Limit": speed limits, connection limits and the minimum password length.
class LimitAccountPage : public QWidget {
    Q_OBJECT
public:
    explicit LimitAccountPage(QWidget* parent = nullptr);
    void load(const CUser& user);
    QString store(CUser& user) const;

    QSpinBox* downloadSpeed() const { return download_; }
    QSpinBox* uploadSpeed() const { return upload_; }
    QSpinBox* maxConnections() const { return connections_; }
    QSpinBox* maxPerIp() const { return perIp_; }
    QSpinBox* minPasswordLength() const { return minPassword_; }

private:
    QSpinBox* download_ = nullptr;
    QSpinBox* upload_ = nullptr;
    QSpinBox* connections_ = nullptr;
    QSpinBox* perIp_ = nullptr;
    QSpinBox* minPassword_ = nullptr;
};

// "UL/DL Ratios": the ratio, its counting mode and the credit. The credit field edits the
// preset in the per-session modes and the running credit in the over-all modes, in whole
// files or in KBytes. A value is written back only when the administrator changed its text,
// so a credit the server is spending meanwhile is not overwritten with a rounded copy.
class RatioAccountPage : public QWidget {
    Q_OBJECT
public:
    explicit RatioAccountPage(QWidget* parent = nullptr);
    void load(const CUser& user);
    QString store(CUser& user) const;

    QCheckBox* enabled() const { return enabled_; }
    QLineEdit* uploads() const { return uploads_; }
    QLineEdit* downloads() const { return downloads_; }
    QRadioButton* mode(int index) const;
    QLineEdit* credit() const { return credit_; }
    QLabel* creditUnit() const { return unit_; }

private:
    void modeChosen(int mode);
    void showCredit();
    // Writes the credit text into credits_ for shownMode_; the message when it is unusable.
    QString takeCredit(CUser& credits) const;

    QCheckBox* enabled_ = nullptr;
    QLineEdit* uploads_ = nullptr;
    QLineEdit* downloads_ = nullptr;
    QButtonGroup* modes_ = nullptr;
    QLineEdit* credit_ = nullptr;
    QLabel* unit_ = nullptr;
    CUser credits_; // the four credit fields as edited so far
    int shownMode_ = 0;
    QString shownCredit_;
    QString shownUploads_;
    QString shownDownloads_;
};

// "Disk Quota": the switch, the maximum and the bytes counted so far, both in KBytes.
class QuotaAccountPage : public QWidget {
    Q_OBJECT
public:
    explicit QuotaAccountPage(QWidget* parent = nullptr);
    void load(const CUser& user);
    QString store(CUser& user) const;

    QCheckBox* enabled() const { return enabled_; }
    QLineEdit* maxQuota() const { return max_; }
    QLineEdit* currentQuota() const { return used_; }

private:
    QCheckBox* enabled_ = nullptr;
    QLineEdit* max_ = nullptr;
    QLineEdit* used_ = nullptr;
    QString shownMax_;
    QString shownUsed_;
};

// "Information": the ten information texts.
class InformationAccountPage : public QWidget {
    Q_OBJECT
public:
    explicit InformationAccountPage(QWidget* parent = nullptr);
    void load(const CUser& user);
    QString store(CUser& user) const;
    QLineEdit* field(int index) const { return fields_[index]; }

private:
    QLineEdit* fields_[10] = {};
};

// "User Statistics": the account's counters as the server holds them now.
struct AccountStatistics {
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::int32_t loginCount = 0;
    std::int32_t downloaded = 0;
    std::int32_t uploaded = 0;
    std::int32_t failedDownloads = 0;
    std::int32_t failedUploads = 0;
    std::string lastLoginIp;
    std::string lastLoginTime;
};

class StatisticsAccountPage : public QWidget {
    Q_OBJECT
public:
    explicit StatisticsAccountPage(QWidget* parent = nullptr);
    void showValues(const AccountStatistics& values);
    QPushButton* resetButton() const { return reset_; }
    // In the order Received, Sent, Login Count, File Downloaded, File Uploaded, Fail
    // Downloads, Fail Uploads, Last Login Ip, Last Login Time.
    QLabel* value(int index) const { return values_[index]; }

signals:
    void resetRequested();

private:
    QLabel* values_[9] = {};
    QPushButton* reset_ = nullptr;
};

} // namespace tarvik
