#pragma once

// The editing dialogs' screenshots for review (scripts/console-screenshots.sh): each function
// opens its dialog over host, shows every page in turn and saves each as
// OUTPUT_DIR/<name>.png through save.

#include <QString>
#include <functional>

class QWidget;

namespace tarvik {

class ConsoleController;

using SaveShot = std::function<void(QWidget* widget, const QString& name)>;

void shootAccountDialog(ConsoleController& host, QWidget* parent, const SaveShot& save);
void shootAccountWizard(ConsoleController& host, QWidget* parent, const SaveShot& save);
void shootOptionsDialog(ConsoleController& host, QWidget* parent, const SaveShot& save);

} // namespace tarvik
