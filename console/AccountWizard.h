#pragma once

#include <QWizard>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace tarvik {

class ConsoleController;
class CUser;

// The account wizard: name and password, home folder with its permissions, limits; the account
// is added (or, once the administrator agreed, replaces the account of that name) and written
// to the users data file at once. The last page offers to start the server.
class AccountWizard : public QWizard {
    Q_OBJECT
public:
    enum PageId { NamePage, HomePage, LimitsPage, FinishPage };
    // The eight permissions of the home folder, in the order of the page.
    enum Permission {
        ReadFiles,
        WriteFiles,
        DeleteFiles,
        AppendFiles,
        ListDirs,
        MakeDirs,
        RemoveDirs,
        RenameDirs,
        PermissionCount
    };

    AccountWizard(ConsoleController& host, QWidget* parent);

    // Asked before an account of the same name (compared ignoring case) is replaced; true
    // replaces it. The default asks with a message box; tests replace it.
    using ConfirmReplace = std::function<bool(const QString& question)>;
    void setConfirmReplace(ConfirmReplace confirm) { confirmReplace_ = std::move(confirm); }

    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* passwordEdit() const { return password_; }
    QCheckBox* anonymousBox() const { return anonymous_; }
    QLineEdit* homeEdit() const { return home_; }
    QCheckBox* permissionBox(Permission permission) const { return permissions_[permission]; }
    QSpinBox* downloadLimitBox() const { return downloadLimit_; }
    QSpinBox* uploadLimitBox() const { return uploadLimit_; }
    QSpinBox* maxConnectionsBox() const { return maxConnections_; }
    QSpinBox* maxPerIpBox() const { return maxPerIp_; }
    QCheckBox* startServerBox() const { return startServer_; }
    // What a page says at its fields (empty while there is nothing to say).
    QString pageMessage(PageId page) const;

    // The account the pages describe.
    CUser account() const;

    void accept() override;

signals:
    // The administrator asked on the last page for the server to go on-line.
    void startServerRequested();
    // The account was handed to the server (and its data file written).
    void accountAdded(const QString& name);

private:
    bool checkName();
    bool checkHome();
    void showMessage(PageId page, const QString& text);
    void fillSummary();

    ConsoleController& host_;
    ConfirmReplace confirmReplace_;
    QLineEdit* name_;
    QLineEdit* password_;
    QCheckBox* anonymous_;
    QLineEdit* home_;
    QCheckBox* permissions_[PermissionCount];
    QSpinBox* downloadLimit_;
    QSpinBox* uploadLimit_;
    QSpinBox* maxConnections_;
    QSpinBox* maxPerIp_;
    QLabel* summary_;
    QCheckBox* startServer_;
    QLabel* messages_[FinishPage + 1];
    // The named account's password, kept while "Create an anonymous account" is checked.
    QString namedUser_;
    QString namedPassword_;
};

} // namespace tarvik
