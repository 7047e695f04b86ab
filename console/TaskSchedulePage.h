#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Task Schedule" page of the options dialog.
class TaskSchedulePage : public OptionsPage {
    Q_OBJECT
public:
    TaskSchedulePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Task Schedule"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
