#pragma once

#include "console/GlobalMaskListPage.h"

namespace tarvik {

// The "Banned Files" page of the options dialog: the global file masks.
class BannedFilesPage : public GlobalMaskListPage {
    Q_OBJECT
public:
    BannedFilesPage(ConsoleController& host, QWidget* parent);
};

} // namespace tarvik
