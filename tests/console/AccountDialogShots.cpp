#include "tests/console/DialogScreenshots.h"

namespace tarvik {

void shootAccountDialog(ConsoleController&, QWidget*, const SaveShot&) {}

} // namespace tarvik
