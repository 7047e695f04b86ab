#pragma once

#include "accounts/CUser.h"
#include "console/AccountPages.h"

#include <QDialog>
#include <functional>
#include <optional>
#include <vector>

class QDialogButtonBox;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTimer;

namespace tarvik {

class ConsoleController;
class MaskListEditor;

// "User Accounts": the account list copied from the server, edited on eight pages, and handed
// back as a whole when accepted. Each edited account remembers the record it was copied from,
// so the server pairs it with its running account even after a rename and keeps what the
// administrator did not change (statistics, live sessions, credits and quota being spent).
class AccountDialog : public QDialog {
    Q_OBJECT
public:
    AccountDialog(ConsoleController& host, QWidget* parent);

    // The list operations behind the buttons, with the name already asked. A name equal to
    // another account's, ignoring case, is refused with a warning and changes nothing.
    bool addAccount(const QString& name);
    bool renameAccount(const QString& name);
    bool copyAccount(const QString& name);
    void removeAccount();
    // Shows the account at row (the pages' fields go to the account shown before; false,
    // with a warning, when one of them cannot be used).
    bool selectAccount(int row);

    // The accounts as edited so far (the shown account's fields included when usable).
    std::vector<CUser> editedAccounts();

    // Replaceable in tests: warnings, and the name prompt (nothing when cancelled).
    std::function<void(const QString&)> warn;
    std::function<std::optional<QString>(const QString& title, const QString& name)> askName;

    QListWidget* accountList() const { return list_; }
    QTabWidget* pages() const { return tabs_; }
    GeneralAccountPage* generalPage() const { return general_; }
    LimitAccountPage* limitPage() const { return limit_; }
    MaskListEditor* ipAccessPage() const { return ipMasks_; }
    MaskListEditor* bannedFilesPage() const { return fileMasks_; }
    RatioAccountPage* ratioPage() const { return ratio_; }
    QuotaAccountPage* quotaPage() const { return quota_; }
    InformationAccountPage* informationPage() const { return information_; }
    StatisticsAccountPage* statisticsPage() const { return statistics_; }

    void accept() override;

private:
    struct Row {
        CUser edited;
        std::optional<CUser> original; // as copied from the server; none when added here
    };

    bool nameTaken(const QString& name, int except) const;
    // A name that is usable and no other row's (except that row); says why not otherwise.
    bool acceptableName(const QString& name, int except) const;
    bool commitShown();
    void showRow(int row);
    void pollStatistics();
    void resetStatistics();
    void updateButtons();

    ConsoleController& host_;
    std::vector<Row> rows_;
    int shown_ = -1;
    bool saving_ = false;
    bool polling_ = false;

    QListWidget* list_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* remove_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    GeneralAccountPage* general_ = nullptr;
    LimitAccountPage* limit_ = nullptr;
    MaskListEditor* ipMasks_ = nullptr;
    MaskListEditor* fileMasks_ = nullptr;
    RatioAccountPage* ratio_ = nullptr;
    QuotaAccountPage* quota_ = nullptr;
    InformationAccountPage* information_ = nullptr;
    StatisticsAccountPage* statistics_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QTimer* poll_ = nullptr;
};

} // namespace tarvik
