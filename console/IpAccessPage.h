#pragma once

#include "console/GlobalMaskListPage.h"

namespace tarvik {

// The "Ip Access" page of the options dialog: the global IP access list.
class IpAccessPage : public GlobalMaskListPage {
    Q_OBJECT
public:
    IpAccessPage(ConsoleController& host, QWidget* parent);
};

} // namespace tarvik
