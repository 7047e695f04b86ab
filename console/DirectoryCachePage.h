#pragma once

#include "config/DirectoryCache.h"
#include "console/OptionsPage.h"

#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;
class QTreeWidget;

namespace tarvik {

// The "Directory Cache" page of the options dialog: the cache settings and the cached
// listings of the running server, refreshed every second while the page is shown.
class DirectoryCachePage : public OptionsPage {
    Q_OBJECT
public:
    DirectoryCachePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Directory Cache"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {SettingKey::EnableDirCache, SettingKey::MaxCachedDir, SettingKey::CachedTimeOut};
    }

    QCheckBox* enableBox() const { return enable_; }
    QLineEdit* maxCachedField() const { return maxCached_; }
    QLineEdit* timeOutField() const { return timeOut_; }
    QTreeWidget* table() const { return table_; }
    // Asks the server for the cached listings; the table shows them when they come.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fillTable(const std::vector<CacheEntry>& entries);
    bool checkField(QLineEdit* field, int minimum, int maximum);

    QCheckBox* enable_;
    QLineEdit* maxCached_;
    QLineEdit* timeOut_;
    QLabel* problem_;
    QTreeWidget* table_;
    QTimer* timer_;
    bool refreshing_ = false;
};

} // namespace tarvik
