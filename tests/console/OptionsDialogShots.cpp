#include "tests/console/DialogScreenshots.h"

namespace tarvik {

void shootOptionsDialog(ConsoleController&, QWidget*, const SaveShot&) {}

} // namespace tarvik
