#pragma once

#include "config/SettingKey.h"

#include <QString>
#include <QWidget>
#include <vector>

namespace tarvik {

class ConsoleController;

// One page of the options dialog. The dialog fills every page from the settings store when it
// opens, checks every page before it stores anything, and then applies every page; "&Reset to
// Default" acts on the page shown.
class OptionsPage : public QWidget {
    Q_OBJECT
public:
    OptionsPage(ConsoleController& host, QWidget* parent) : QWidget(parent), host_(host) {}

    // The page's name in the dialog's tree.
    virtual QString title() const = 0;
    // Fills the fields from the settings store (and the lists from the running server).
    virtual void load() = 0;
    // Checks the fields; on bad input says so at the field, focuses it and returns false.
    // Nothing is stored by a check.
    virtual bool validate() = 0;
    // Stores the values and hands them to the running server.
    virtual void apply() = 0;
    // Puts the page's fields back to their default values (lists stay as they are); nothing
    // is stored until the dialog is accepted.
    virtual void resetToDefault() = 0;
    // The settings the page edits (and puts back to their defaults on "&Reset to Default").
    virtual std::vector<SettingKey> settingKeys() const { return {}; }

signals:
    // The page has told the administrator something at a field after apply (for example a
    // port that could not be bound); the dialog stays open to show it.
    void applyFailed(const QString& text);

protected:
    ConsoleController& host_;
};

} // namespace tarvik
